// Shared by the display tests: a private Xvfb display with openbox for the whole binary, child
// processes started on it, a wait on a condition, and a reader of the bridge's event stream.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this; spawn() copies the inherited environment from
// it.
extern char** environ;

namespace kestrune::test::xvfb {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1000;

// Empty PATH entries are skipped, and an unset PATH yields no directories, so the result is then
// false.
inline bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    return false;
}

// Returns the child's pid, or -1 if it could not be started. The caller owns the child and has to
// reap it.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    // The given variables replace inherited ones of the same name.
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        // Names are compared up to and including the '=', so an extra "DISPLAY=:5" drops an
        // inherited "DISPLAY=:0" but not "DISPLAY_X=1".
        for (const auto& extra : extra_env)
            if (entry.substr(0, entry.find('=') + 1) == std::string_view(extra).substr(0, extra.find('=') + 1)) replaced = true;
        if (!replaced) env_store.emplace_back(entry);
    }
    for (const auto& e : extra_env) env_store.push_back(e);
    // The pointers refer into env_store, so it must be complete by now: a later push_back could
    // reallocate and leave them dangling.
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Close-on-exec keeps this descriptor out of the child; the copies dup2 makes on 0, 1 and 2 do
    // not inherit the flag.
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, devnull, 0);
    posix_spawn_file_actions_adddup2(&actions, devnull, 1);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    pid_t pid = -1;
    // posix_spawnp reports failure through its return value, and pid is unspecified then, hence
    // the reset.
    if (::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(devnull);
    return pid;
}

// Waits until `check` holds, polling an outside tool's view of the display.
inline bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last try, so a condition that came true during the final sleep still counts, and a zero
    // limit still checks once.
    return check();
}

// A private display with a window manager for the whole suite.
class Display {
public:
    // The servers start on the first call and are shared until static destruction at exit.
    static Display& get() {
        static Display display;
        return display;
    }
    bool ok() const { return !name_.empty() && wm_pid_ > 0; }
    const std::string& name() const { return name_; }
    // The display server's process (a test may hold it, to stand for a window thread that is busy).
    pid_t server_pid() const { return xvfb_pid_; }
    const std::string& skip_reason() const { return reason_; }

    // Runs a tool on this display and returns what it printed (stdout); exit status in *status.
    std::string run(const std::string& command, int* status = nullptr) const {
        // The text goes through the shell, so callers do their own quoting. In a pipeline the
        // DISPLAY prefix reaches just the first command and the stderr redirect just the last.
        std::string full = "DISPLAY=" + name_ + " " + command + " 2>/dev/null";
        FILE* pipe = ::popen(full.c_str(), "r");
        if (!pipe) return {};
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        int rc = ::pclose(pipe);
        // A tool killed by a signal gives -1. If popen failed, *status was left untouched.
        if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        return out;
    }

    // The window manager goes first, while its server still runs. Pids of -1 must be skipped,
    // since kill(-1) signals every process it may. A server held with SIGSTOP has to be resumed
    // before this, or SIGTERM stays pending and waitpid blocks.
    ~Display() {
        for (pid_t pid : {wm_pid_, xvfb_pid_})
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
    }

private:
    Display() {
        for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop", "wmctrl"})
            if (!on_path(tool)) {
                reason_ = std::string(tool) + " is not installed";
                return;
            }
        // Created without close-on-exec, because Xvfb must inherit the write end across exec.
        int fds[2];
        if (::pipe(fds) != 0) {
            reason_ = "pipe failed";
            return;
        }
        // Xvfb writes the display number it picked to the descriptor.
        const std::string fd_text = std::to_string(fds[1]);
        const std::string screen = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
        std::vector<std::string> argv{"Xvfb", "-displayfd", fd_text, "-screen", "0", screen, "-nolisten", "tcp"};
        // Built before the fork, so the child has nothing to allocate between fork and exec.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        xvfb_pid_ = ::fork();
        if (xvfb_pid_ == 0) {
            ::close(fds[0]);
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execvp("Xvfb", args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // With the parent's write end closed, read() sees end of file if Xvfb exits early or fork
        // failed, and number stays empty. Otherwise "99\n" gives "99" and the display name ":99".
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) {
            reason_ = "Xvfb did not start";
            return;
        }
        name_ = ":" + number;
        wm_pid_ = spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + name_});
        // Starts as a failure, so a run() that never sets it is not taken for a ready window
        // manager.
        int status = -1;
        if (!eventually([&] {
                run("wmctrl -m", &status);
                return status == 0;
            })) {
            reason_ = "openbox did not start";
            // Makes ok() false; the pids stay set so the destructor still ends both processes.
            name_.clear();
        }
    }

    std::string name_;
    std::string reason_;
    pid_t xvfb_pid_ = -1;
    pid_t wm_pid_ = -1;
};

// Reads the bridge's event stream in the background.
class EventReader {
public:
    EventReader(uint16_t port, const std::string& token) : client_("127.0.0.1", port) {
        // A stream silent for 60 seconds ends the Get, and with it the thread; there is no
        // reconnect.
        client_.set_read_timeout(60, 0);
        // The token is captured by value because the thread outlives the constructor's argument.
        thread_ = std::thread([this, token] {
            httplib::Headers headers{{"Authorization", "Bearer " + token}};
            client_.Get("/events", headers, [this](const char* data, size_t len) {
                std::lock_guard lock(mu_);
                buffer_.append(data, len);
                // Chunks need not match event boundaries: after "data: 1\n\nda" one block is taken
                // and "da" waits in buffer_ for the next chunk.
                for (auto end = buffer_.find("\n\n"); end != std::string::npos; end = buffer_.find("\n\n")) {
                    std::string block = buffer_.substr(0, end);
                    buffer_.erase(0, end + 2);
                    if (block == ": connected") connected_ = true;
                    if (!block.starts_with("data: ")) continue;
                    // Exceptions are turned off, so malformed JSON comes back as a discarded value
                    // and is dropped below.
                    auto doc = json::parse(block.substr(6), nullptr, false);
                    // Replies are never stored, so waiting for or counting "bridge-reply" finds
                    // nothing.
                    if (!doc.is_discarded() && doc.value("event", "") != "bridge-reply") events_.push_back(doc);
                }
                cv_.notify_all();
                // Returning false makes httplib abandon the request.
                return !stop_.load();
            });
        });
    }
    ~EventReader() {
        // Set before stop(), which unblocks a pending read; the join then ensures the thread is
        // done before the members it uses are destroyed.
        stop_ = true;
        client_.stop();
        thread_.join();
    }
    bool wait_connected() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return connected_; });
    }
    // Waits until an event with this name and payload has arrived; returns how many did.
    std::size_t wait_for(const std::string& name, const json& payload, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mu_);
        // Events that arrived earlier count too, as events_ is never cleared. The wait ends at the
        // first match, so later duplicates may be missed; a timeout returns 0.
        cv_.wait_for(lock, limit, [&] { return count_locked(name, payload) > 0; });
        return count_locked(name, payload);
    }
    std::size_t count(const std::string& name, const json& payload) {
        std::lock_guard lock(mu_);
        return count_locked(name, payload);
    }
    std::vector<json> named(const std::string& name) {
        std::lock_guard lock(mu_);
        std::vector<json> out;
        for (const auto& e : events_)
            if (e.value("event", "") == name) out.push_back(e);
        return out;
    }

private:
    // The caller must hold mu_, which is not recursive. Payloads must be equal as a whole, and an
    // event without one matches a null payload.
    std::size_t count_locked(const std::string& name, const json& payload) const {
        std::size_t n = 0;
        for (const auto& e : events_)
            if (e.value("event", "") == name && e.value("payload", json()) == payload) ++n;
        return n;
    }

    httplib::Client client_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string buffer_;
    bool connected_ = false;
    std::vector<json> events_;
    // Atomic because the destructor sets it without taking mu_.
    std::atomic<bool> stop_{false};
};

}  // namespace kestrune::test::xvfb
