// A benchmark program stopped from outside (SIGTERM, SIGINT, SIGHUP) still ends what it started.
// Its children run in process groups of their own (the real application, servers, SDK clients),
// so neither a terminal's Ctrl-C nor a signal to the program reaches them, and the destructors
// that would end them never run when the signal ends the program. Called first thing in main,
// before any thread exists, this takes those signals on a thread of its own: each child is asked
// to end (the application then ends its own MCP servers and terminals); as the program is their
// subreaper, what a child leaves behind comes back to it and is asked too; whatever is left after
// the grace period is killed with its group, and the program exits as the signal would have ended it.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "support/proc_stat.hpp"

namespace kestrune::bench {

inline constexpr std::chrono::seconds kStopGrace{10};

// The stop signal taken, 0 while none came.
inline std::atomic<int>& stop_signal() {
    static std::atomic<int> sig{0};
    return sig;
}

// Called where main would return: once a stop came, the benchmarks end early (their children are
// going), and the stop thread, not main, ends the program, with the signal's exit code.
inline void hold_while_stopping() {
    if (stop_signal().load() == 0) return;
    for (;;) ::pause();
}

inline void end_children_when_stopped() {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
    // Blocked here, so in every thread made later; children are spawned with a mask of their own.
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::thread([stops] {
        int sig = 0;
        while (::sigwait(&stops, &sig) != 0) {
        }
        stop_signal().store(sig);
        const pid_t self = ::getpid();
        std::set<pid_t> asked;
        const auto until = std::chrono::steady_clock::now() + kStopGrace;
        for (;;) {
            const auto children = test::live_children(self);
            if (children.empty() || std::chrono::steady_clock::now() >= until) break;
            for (const pid_t child : children)
                if (asked.insert(child).second) ::kill(child, SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (const pid_t child : test::live_children(self)) {
            ::kill(-child, SIGKILL);  // its group, when it leads one
            ::kill(child, SIGKILL);
        }
        ::_exit(128 + sig);
    }).detach();
}

}  // namespace kestrune::bench
