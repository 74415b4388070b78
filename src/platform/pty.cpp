#include "platform/pty.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/child_signals.hpp"
#include "platform/keeper.hpp"
#include "platform/os_error.hpp"
#include "platform/spawn_thread.hpp"

namespace kestrune::platform::pty {

namespace {

// What the keeper and the program tell the application while the program starts.
struct PtyLaunchMessage {
    int32_t kind;
    int32_t value;
};
constexpr int32_t kPtyShellStarted = 1;  // value: the program's process id
constexpr int32_t kPtyStartFailed = 2;   // value: the errno of the failed step

// A start that neither succeeds nor fails within this long (an exec stuck on a dead network
// mount) is given up.
constexpr std::chrono::milliseconds kPtyLaunchLimit{10000};
// After the last SIGKILL, how long the session gets to disappear.
constexpr std::chrono::milliseconds kPtyKillLimit{3000};

core::Error pty_os_error(int err) {
    return core::Error(os_error_text(err), err);
}

// Keepers that were still busy when their terminal finished; reaped whenever a terminal starts or
// finishes, so none stays a zombie of ours.
std::mutex g_pty_stray_mutex;
std::vector<pid_t> g_pty_stray_keepers;

void pty_reap_strays() {
    std::lock_guard lock(g_pty_stray_mutex);
    std::erase_if(g_pty_stray_keepers, [](pid_t pid) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    });
}

int pty_pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pty_pidfd_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

int pty_decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Milliseconds until the deadline, for poll().
int pty_ms_left(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60 * 60 * 1000));
}

// The fields of /proc/<pid>/stat after the command name: state, parent, group and session.
struct PtyStat {
    char state = '?';
    long parent = 0;
    long group = 0;
    long session = 0;
};

std::optional<PtyStat> pty_read_stat(const char* pid_text) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name may hold spaces and parentheses; the fields start after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    PtyStat stat;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld %ld", &stat.state, &stat.parent, &stat.group,
                    &stat.session) != 4)
        return std::nullopt;
    return stat;
}

// Waits until the session has no process left (zombies count: they are not reaped yet) or the
// deadline passed. With `live_only` a zombie no longer counts.
bool pty_wait_session_gone(pid_t session, std::chrono::steady_clock::time_point deadline, bool live_only) {
    for (;;) {
        auto members = session_members(session);
        if (live_only)
            std::erase_if(members, [](const Member& m) { return m.state == 'Z' || m.state == 'X'; });
        if (members.empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// ---- After fork: only async-signal-safe calls from here to the exec or _exit. ----

void pty_child_report(int fd, int32_t kind, int32_t value) {
    PtyLaunchMessage message{kind, value};
    [[maybe_unused]] auto n = ::write(fd, &message, sizeof message);
}

// Closes every descriptor except the three given ones.
void pty_child_close_others(int a, int b, int c) {
    int keep[3] = {a, b, c};
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j)
            if (keep[j] < keep[i]) std::swap(keep[i], keep[j]);
    unsigned next = 0;
    for (int fd : keep) {
        if (static_cast<unsigned>(fd) > next) ::close_range(next, static_cast<unsigned>(fd) - 1, 0);
        next = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(next, ~0U, 0);
}

// The program: its own session with the pty as controlling terminal, the pty as its standard
// streams, its folder, then the exec.
[[noreturn]] void pty_program_main(int terminal, int report, int exit_pipe, const char* program, char* const* argv,
                                   char* const* envp, const char* cwd) {
    reset_signals_for_exec();
    ::close(exit_pipe);
    if (::setsid() < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) {
        pty_child_report(report, kPtyStartFailed, errno);
        ::_exit(127);
    }
    for (int target = 0; target < 3; ++target) {
        if (::dup2(terminal, target) < 0) {
            pty_child_report(report, kPtyStartFailed, errno);
            ::_exit(127);
        }
    }
    // `terminal`, `report` are close-on-exec: the exec releases them.
    if (::chdir(cwd) != 0) {
        pty_child_report(report, kPtyStartFailed, errno);
        ::_exit(127);
    }
    ::execve(program, argv, envp);
    pty_child_report(report, kPtyStartFailed, errno);
    ::_exit(127);
}

// The signal the kernel sends the keeper when the application dies (PR_SET_PDEATHSIG); kept
// blocked and waited for, with SIGCHLD.
constexpr int kPtyParentGoneSignal = SIGUSR1;

// The application is gone, and nobody will end the terminal: the keeper ends everything below it.
// A hang-up first (what a closed terminal says), then SIGKILL to every child, again and again: what
// a killed process leaves is adopted by the keeper (the subreaper) and killed in the next pass.
[[noreturn]] void pty_keeper_end_everything() {
    const pid_t self = ::getpid();
    if (keeper::signal_children(self, SIGHUP)) {
        keeper::signal_children(self, SIGCONT);
        for (int i = 0; i < 30 && keeper::reap_ended(); ++i) keeper::pause_ms(10);
    }
    keeper::kill_everything();
    ::_exit(0);
}

// The keeper: adopts whatever the program's processes leave behind (child subreaper), starts the
// program, tells the application its process id, reports its exit status on `exit_pipe` and
// reaps until nothing is left. When the application dies without ending the terminal (killed, or
// crashed), the kernel tells the keeper, which then ends everything below it.
[[noreturn]] void pty_keeper_main(pid_t application, int terminal_in, int report_in, int exit_in, const char* program,
                                  char* const* argv, char* const* envp, const char* cwd) {
    reset_signals_for_exec();
    // The keeper outlives signals meant for the application's terminal or group; it ends by
    // itself once the session is gone.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
        ::sigaction(sig, &ignore, nullptr);
    // Both stay pending until the keeper waits for them, so neither can come between its look and
    // its wait unnoticed.
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGCHLD);
    sigaddset(&waited, kPtyParentGoneSignal);
    ::sigprocmask(SIG_BLOCK, &waited, nullptr);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    ::prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("kestrune-pty"), 0, 0, 0);
    ::prctl(PR_SET_PDEATHSIG, kPtyParentGoneSignal, 0, 0, 0);
    // The application died before the keeper asked: there is nobody to start a terminal for.
    if (::getppid() != application) ::_exit(1);

    // Above the standard streams, so the program's dup2 onto 0..2 cannot overwrite them.
    const int terminal = ::fcntl(terminal_in, F_DUPFD_CLOEXEC, 3);
    const int report = ::fcntl(report_in, F_DUPFD_CLOEXEC, 3);
    const int exit_pipe = ::fcntl(exit_in, F_DUPFD_CLOEXEC, 3);
    if (terminal < 0 || report < 0 || exit_pipe < 0) {
        pty_child_report(report >= 0 ? report : report_in, kPtyStartFailed, errno);
        ::_exit(1);
    }
    // Nothing of the application (the bridge's sockets, the store) stays open here.
    pty_child_close_others(terminal, report, exit_pipe);

    const pid_t shell = ::_Fork();
    if (shell < 0) {
        pty_child_report(report, kPtyStartFailed, errno);
        ::_exit(1);
    }
    if (shell == 0) pty_program_main(terminal, report, exit_pipe, program, argv, envp, cwd);

    pty_child_report(report, kPtyShellStarted, shell);
    ::close(report);
    ::close(terminal);
    bool told = false;
    for (;;) {
        bool left = true;
        for (;;) {
            int status = 0;
            const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
            if (reaped > 0) {
                if (reaped == shell && !told) {
                    [[maybe_unused]] auto n = ::write(exit_pipe, &status, sizeof status);
                    told = true;
                }
                continue;
            }
            if (reaped < 0 && errno == EINTR) continue;
            left = !(reaped < 0 && errno == ECHILD);
            break;
        }
        if (!left) break;  // nothing left
        // Adopted by someone else: the application is gone.
        if (::getppid() != application) pty_keeper_end_everything();
        siginfo_t info{};
        ::sigwaitinfo(&waited, &info);
    }
    ::_exit(0);
}

// ---- End of the after-fork code. ----

}  // namespace

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

core::Result<Pair> open_pair(Size size) {
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return core::fail(pty_os_error(errno));
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return core::fail(pty_os_error(errno));
    // The terminal side straight from the master: no path lookup a stranger could race.
    Fd terminal(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!terminal) return core::fail(pty_os_error(errno));
    TRY(resize(master.get(), size));
    // The page draws UTF-8: let the line discipline erase whole characters.
    termios modes{};
    if (::tcgetattr(terminal.get(), &modes) == 0) {
        modes.c_iflag |= IUTF8;
        ::tcsetattr(terminal.get(), TCSANOW, &modes);
    }
    const int flags = ::fcntl(master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) return core::fail(pty_os_error(errno));
    return Pair{std::move(master), std::move(terminal)};
}

core::Status resize(int master, Size size) {
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return core::fail(pty_os_error(errno));
    return core::ok();
}

core::Result<Fd> duplicate(int fd) {
    Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!copy) return core::fail(pty_os_error(errno));
    return copy;
}

std::optional<std::string> read_some(int master, std::size_t max, int wake) {
    std::string buffer(max, '\0');
    for (;;) {
        pollfd fds[2] = {{master, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::string();
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(master, buffer.data(), max);
            if (n > 0) {
                buffer.resize(static_cast<std::size_t>(n));
                return buffer;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // 0, or EIO once every holder of the terminal side has closed it.
            return std::string();
        }
        if (fds[1].revents != 0) return std::nullopt;
    }
}

std::string read_available(int master, std::size_t max) {
    std::string buffer(max, '\0');
    for (;;) {
        const ssize_t n = ::read(master, buffer.data(), max);
        if (n > 0) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        if (n < 0 && errno == EINTR) continue;
        return std::string();
    }
}

core::Status write_all(int master, std::string_view data, int wake) {
    while (!data.empty()) {
        const ssize_t n = ::write(master, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return core::fail(pty_os_error(errno));
        // The terminal's input is full: wait until the program reads, or the terminal ends.
        pollfd fds[2] = {{master, POLLOUT, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return core::fail(pty_os_error(errno));
        if (fds[1].revents != 0) return core::fail(pty_os_error(EIO));
    }
    return core::ok();
}

core::Result<Fd> make_wake() {
    Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) return core::fail(pty_os_error(errno));
    return fd;
}

void signal_wake(int wake) {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
}

Process::Process(pid_t shell, pid_t keeper, Fd keeper_pidfd, Fd exit_pipe)
    : shell_(shell), keeper_(keeper), keeper_pidfd_(std::move(keeper_pidfd)), exit_pipe_(std::move(exit_pipe)) {}

core::Result<std::unique_ptr<Process>> Process::launch(Pair& pair, const Command& command) {
    pty_reap_strays();
    // Everything the children need is made here, before the fork.
    std::vector<std::string> arg_texts;
    arg_texts.reserve(command.args.size() + 1);
    arg_texts.push_back(command.program);
    arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : arg_texts) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_texts = command.env;
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);

    int report[2] = {-1, -1};
    int exit_pipe[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0) return core::fail(pty_os_error(errno));
    Fd report_read(report[0]), report_write(report[1]);
    if (::pipe2(exit_pipe, O_CLOEXEC) != 0) return core::fail(pty_os_error(errno));
    Fd exit_read(exit_pipe[0]), exit_write(exit_pipe[1]);

    // Forked on the spawn thread: the kernel tells the keeper when that thread, the application's
    // longest-lived, is gone, not when the thread that asked for the terminal ends.
    const pid_t application = ::getpid();
    pid_t keeper = -1;
    int fork_error = 0;
    run_on_spawn_thread([&] {
        keeper = ::_Fork();
        if (keeper == 0)
            pty_keeper_main(application, pair.terminal.get(), report_write.get(), exit_write.get(),
                            command.program.c_str(), argv.data(), envp.data(), command.cwd.c_str());
        if (keeper < 0) fork_error = errno;
    });
    if (keeper < 0) return core::fail(pty_os_error(fork_error));

    report_write.reset();
    exit_write.reset();
    pair.terminal.reset();  // the program holds the terminal side now

    // The report pipe ends once the keeper has said its piece and the program has exec'd (the
    // pipe is close-on-exec) or failed.
    std::optional<pid_t> shell;
    std::optional<int> failure;
    const auto deadline = std::chrono::steady_clock::now() + kPtyLaunchLimit;
    bool timed_out = false;
    for (;;) {
        pollfd fd{report_read.get(), POLLIN, 0};
        const int ready = ::poll(&fd, 1, pty_ms_left(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            timed_out = true;
            break;
        }
        PtyLaunchMessage message{};
        const ssize_t n = ::read(report_read.get(), &message, sizeof message);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof message)) break;
        if (message.kind == kPtyShellStarted) shell = static_cast<pid_t>(message.value);
        if (message.kind == kPtyStartFailed && !failure) failure = message.value;
    }
    if (timed_out) {
        if (shell) ::kill(*shell, SIGKILL);
        ::kill(keeper, SIGKILL);
        failure = ETIMEDOUT;
    }
    if (failure || !shell) {
        // The program is gone (or going); the keeper follows it at once.
        int status = 0;
        while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
        }
        return core::fail(pty_os_error(failure.value_or(ECHILD)));
    }
    Fd keeper_pidfd(pty_pidfd_open(keeper));
    return std::unique_ptr<Process>(new Process(*shell, keeper, std::move(keeper_pidfd), std::move(exit_read)));
}

Process::~Process() {
    // Also after the program ended by itself: a job it moved out of the session (setsid) is still
    // the terminal's and goes with it, so the keeper can end too.
    end_session(std::chrono::milliseconds(500));
    finish(std::chrono::milliseconds(1000));
}

std::optional<int> Process::wait_exit(int wake) {
    while (!exit_code_) {
        pollfd fds[2] = {{exit_pipe_.get(), POLLIN, 0}, {wake, POLLIN, 0}};
        const nfds_t count = wake >= 0 ? 2 : 1;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (fds[0].revents != 0) {
            int status = 0;
            const ssize_t n = ::read(exit_pipe_.get(), &status, sizeof status);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // End of the pipe without a status: the keeper is gone, and the program with it.
            exit_code_ = n == static_cast<ssize_t>(sizeof status) ? pty_decode_status(status) : -1;
            break;
        }
        if (count == 2 && fds[1].revents != 0) return std::nullopt;
    }
    return exit_code_;
}

void Process::end_session(std::chrono::milliseconds grace) {
    const auto start = std::chrono::steady_clock::now();
    // What left the session (a job started with setsid) is still below the keeper, which adopts
    // every orphan of the terminal: it is ended with the session.
    const pid_t keeper = keeper_reaped_ ? 0 : keeper_;
    const bool in_session = signal_session(shell_, SIGHUP) > 0;
    const bool below = keeper > 0 && signal_descendants(keeper, SIGTERM) > 0;
    if (in_session || below) {
        signal_session(shell_, SIGCONT);
        if (keeper > 0) signal_descendants(keeper, SIGCONT);
        pty_wait_session_gone(shell_, start + grace, true);
        while (keeper > 0 && signal_descendants(keeper, 0) > 0 && std::chrono::steady_clock::now() < start + grace)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    signal_session(shell_, SIGKILL);
    if (keeper > 0) signal_descendants(keeper, SIGKILL);
    // The keeper reaps what the kill leaves; wait until the session has no entry left at all.
    pty_wait_session_gone(shell_, std::chrono::steady_clock::now() + kPtyKillLimit, false);
    if (!exit_code_) wait_exit(-1);
}

void Process::finish(std::chrono::milliseconds limit) {
    if (keeper_reaped_) return;
    if (keeper_pidfd_) {
        pollfd fd{keeper_pidfd_.get(), POLLIN, 0};
        while (::poll(&fd, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
        }
    }
    int status = 0;
    const pid_t r = ::waitpid(keeper_, &status, WNOHANG);
    if (r == keeper_ || (r < 0 && errno == ECHILD)) {
        keeper_reaped_ = true;
    } else {
        // Something that left the session with setsid still runs under the keeper.
        std::lock_guard lock(g_pty_stray_mutex);
        g_pty_stray_keepers.push_back(keeper_);
        keeper_reaped_ = true;
    }
    pty_reap_strays();
}

std::vector<Member> session_members(pid_t session) {
    std::vector<Member> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        auto stat = pty_read_stat(entry->d_name);
        if (!stat || stat->session != session) continue;
        out.push_back(Member{static_cast<pid_t>(pid), static_cast<pid_t>(stat->parent), stat->state});
    }
    ::closedir(dir);
    return out;
}

std::size_t signal_session(pid_t session, int sig) {
    std::size_t live = 0;
    for (const Member& member : session_members(session)) {
        if (member.state == 'Z' || member.state == 'X') continue;
        ++live;
        Fd pidfd(pty_pidfd_open(member.pid));
        if (!pidfd) continue;
        auto again = pty_read_stat(std::to_string(member.pid).c_str());
        if (!again || again->session != session) continue;
        pty_pidfd_signal(pidfd.get(), sig);
    }
    return live;
}

std::size_t signal_descendants(pid_t ancestor, int sig) {
    // Every process's parent, then the tree below `ancestor`.
    std::vector<std::pair<pid_t, PtyStat>> all;
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (pid <= 0 || *end != '\0') continue;
            if (auto stat = pty_read_stat(entry->d_name)) all.emplace_back(static_cast<pid_t>(pid), *stat);
        }
        ::closedir(dir);
    }
    std::vector<pid_t> below{ancestor};
    std::size_t live = 0;
    for (std::size_t i = 0; i < below.size(); ++i) {
        for (const auto& [pid, stat] : all) {
            if (stat.parent != below[i]) continue;
            below.push_back(pid);
            if (stat.state == 'Z' || stat.state == 'X') continue;
            ++live;
            Fd pidfd(pty_pidfd_open(pid));
            if (!pidfd) continue;
            auto again = pty_read_stat(std::to_string(pid).c_str());
            if (!again || again->parent != below[i]) continue;
            pty_pidfd_signal(pidfd.get(), sig);
        }
    }
    return live;
}

bool wait_session_gone(pid_t session, std::chrono::milliseconds limit) {
    return pty_wait_session_gone(session, std::chrono::steady_clock::now() + limit, false);
}

}  // namespace kestrune::platform::pty
