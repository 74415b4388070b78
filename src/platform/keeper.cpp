/*
 * Finds, signals and reaps the calling process's children without a list of them: /proc tells
 * which processes name it as parent, and waitpid tells whether any are left. kill_everything
 * alternates the two until no child remains or its passes run out. The scan works with stack
 * buffers and direct system calls, so it needs no heap.
 */
#include "platform/keeper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>

namespace kestrune::platform::keeper {
namespace {

// The decimal digits of `value` written at `out` (no terminator); how many.
std::size_t keeper_format_pid(long value, char* out) {
    char digits[24];
    std::size_t n = 0;
    do {
        // Digits come out lowest first and are reversed below: 407 is stored as 7, 0, 4. The do
        // loop makes zero yield one digit.
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < sizeof digits);
    for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
}

}  // namespace

bool signal_children(pid_t self, int sig, bool and_groups) {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return false;
    bool any = false;
    alignas(8) char entries[8192];
    for (;;) {
        const ssize_t got = ::getdents64(proc, entries, sizeof entries);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            long pid = 0;
            const char* c = entry->d_name;
            for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
            // Drops entries that are not processes, such as "self" or "..".
            if (*c != '\0' || pid <= 0) continue;
            char path[48] = "/proc/";
            std::size_t len = 6 + keeper_format_pid(pid, path + 6);
            for (const char* tail = "/stat"; *tail != '\0'; ++tail) path[len++] = *tail;
            path[len] = '\0';
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char stat[512];
            const ssize_t n = ::read(fd, stat, sizeof stat - 1);
            ::close(fd);
            if (n <= 0) continue;
            // The fields after the command name (which may hold anything): " S PPID PGRP ...".
            const char* close = nullptr;
            // The last ')' counts, as the name may hold one: in "42 (a) b) S 7 42 " close[2] is
            // 'S' and close + 4 starts the parent, 7.
            for (ssize_t i = 0; i < n; ++i)
                if (stat[i] == ')') close = stat + i;
            if (close == nullptr || close + 4 >= stat + n) continue;
            const char state = close[2];
            long parent = 0;
            const char* p = close + 4;
            for (; p < stat + n && *p >= '0' && *p <= '9'; ++p) parent = parent * 10 + (*p - '0');
            if (parent != self || state == 'Z' || state == 'X') continue;
            long group = 0;
            for (++p; p < stat + n && *p >= '0' && *p <= '9'; ++p) group = group * 10 + (*p - '0');
            // Our child and not reaped: its id, and so the group it leads, cannot belong to anyone
            // else yet.
            ::kill(static_cast<pid_t>(pid), sig);
            // Only a group the child leads is signalled; a child that never changed groups shares
            // its parent's, and the signal would hit the caller too.
            if (and_groups && group == pid) ::kill(static_cast<pid_t>(-pid), sig);
            any = true;
        }
    }
    ::close(proc);
    return any;
}

bool reap_ended(pid_t watched, int* watched_status, bool* watched_done) {
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
        if (reaped > 0) {
            if (reaped == watched && watched_status != nullptr && watched_done != nullptr) {
                *watched_status = status;
                *watched_done = true;
            }
            continue;
        }
        if (reaped < 0 && errno == EINTR) continue;
        // Zero from waitpid means children are still running, so the answer is true; ECHILD means
        // none are left.
        return !(reaped < 0 && errno == ECHILD);
    }
}

void pause_ms(long millis) {
    // Holds for pauses under 1000 ms, because nanosleep refuses a nanosecond part of a full second
    // or more. After an interruption it continues with the time left.
    timespec pause{0, millis * 1'000'000};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void kill_everything(pid_t watched, int* watched_status, bool* watched_done) {
    const pid_t self = ::getpid();
    // Reaping comes first, so the loop ends as soon as no child is left; 1000 passes of 10 ms
    // bound the pauses to about ten seconds.
    for (int pass = 0; pass < 1000 && reap_ended(watched, watched_status, watched_done); ++pass) {
        signal_children(self, SIGKILL);
        pause_ms(10);
    }
}

}  // namespace kestrune::platform::keeper
