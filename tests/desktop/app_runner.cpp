/*
 * Starts the program named by KESTRUNE_BIN as a child process with its own environment and process
 * group, and follows what it prints. The constructor spawns it with stdout and stderr on one pipe,
 * starts a thread on the read end and waits until the address line has been parsed or the pipe
 * ends. That thread and the waiting constructor share output_ and eof_ under mu_, with changed_ as
 * the wake-up. Stopping must end the child before the thread is joined, since the thread leaves
 * its loop only when read reports end of file or an error.
 */
#include "desktop/app_runner.hpp"

#include <csignal>
#include <cstdlib>
#include <regex>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrune::test {

// An unset variable gives an empty path; the spawn then fails and pid_ stays -1.
std::filesystem::path AppRunner::binary() {
    const char* bin = std::getenv("KESTRUNE_BIN");
    return bin ? std::filesystem::path(bin) : std::filesystem::path();
}

AppRunner::AppRunner(AppRunOptions options) {
    std::filesystem::create_directories(options.root / "home");
    std::filesystem::create_directories(options.root / "data");
    std::filesystem::create_directories(options.root / "run");
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        // Splits at the first '=', so A=b=c keeps b=c as its value.
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Headless by our own variable, never by an inherited display.
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    env["HOME"] = (options.root / "home").string();
    env["XDG_DATA_HOME"] = (options.root / "data").string();
    env["XDG_RUNTIME_DIR"] = (options.root / "run").string();
    env["KESTRUNE_HEADLESS"] = "1";
    env["KESTRUNE_PORT"] = "0";
    env["NO_COLOR"] = "1";
    // Applied last, so a caller can replace even HOME; an empty value removes the variable.
    for (const auto& [k, v] : options.env) {
        if (v.empty())
            env.erase(k);
        else
            env[k] = v;
    }
    std::vector<std::string> env_texts;
    for (const auto& [k, v] : env) env_texts.push_back(k + "=" + v);
    // These pointers reach into env_texts, which must not grow or change until the spawn is done.
    std::vector<char*> envp;
    for (auto& s : env_texts) envp.push_back(s.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    // Close-on-exec drops both pipe ends in the child; the copies made by dup2 as 1 and 2 stay
    // open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child lead its own group, which signal() addresses as -pid_. The empty
    // mask keeps signals blocked in the test from staying blocked in the child.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    std::string bin = binary().string();
    char* argv[] = {bin.data(), nullptr};
    if (::posix_spawn(&pid_, bin.c_str(), &actions, &attr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pipe_fds[1]);
    out_fd_ = pipe_fds[0];
    if (pid_ < 0) return;
    reader_ = std::thread([this] { read_output(); });
    if (!options.wait_for_address) return;

    // The closing newline keeps a half-read line from matching with a cut token.
    static const std::regex line(R"(Kestrune is running at (http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))\n)");
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] {
        std::smatch m;
        if (std::regex_search(output_, m, line)) {
            address_ = m[1];
            port_ = static_cast<uint16_t>(std::stoi(m[2]));
            token_ = m[3];
            return true;
        }
        // An early exit ends the wait with port_ still 0, so started() is false.
        return eof_;
    });
}

void AppRunner::read_output() {
    char buf[4096];
    while (true) {
        // Reads without holding mu_, so output() is not blocked while the child is silent.
        ssize_t n = ::read(out_fd_, buf, sizeof buf);
        std::lock_guard lock(mu_);
        if (n <= 0) {
            eof_ = true;
            changed_.notify_all();
            return;
        }
        output_.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
    }
}

std::string AppRunner::output() const {
    std::lock_guard lock(mu_);
    return output_;
}

void AppRunner::signal(int sig) {
    // Once the exit is collected the pid may be reused, so nothing is sent.
    if (pid_ > 0 && !exit_code_) ::kill(-pid_, sig);
}

std::optional<int> AppRunner::wait_exit(std::chrono::milliseconds limit) {
    if (exit_code_ || pid_ <= 0) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Death by signal follows the shell's form: SIGTERM, 15, gives 143.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_code_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // A child's exit has no waitable handle here besides polling waitpid.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

AppRunner::~AppRunner() {
    if (pid_ > 0 && !exit_code_) {
        signal(SIGTERM);
        if (!wait_exit(std::chrono::seconds(10))) {
            signal(SIGKILL);
            wait_exit(std::chrono::seconds(10));
        }
    }
    // Join before closing, because the thread still reads from out_fd_.
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
}

}  // namespace kestrune::test
