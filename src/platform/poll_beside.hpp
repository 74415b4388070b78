// A thread that spends its life waiting in poll() for input of its own (a child's output) can
// watch other descriptors in the same wait for the code it runs: a socket whose caller it has just
// answered can then await that caller's next request on this thread, with no other thread woken
// for it.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace kestrune::platform {

class PollBeside {
public:
    using Clock = std::chrono::steady_clock;
    // What ended a watch: input (or the peer's end) came, the time given ran out, or the thread
    // that watched stopped watching (it ends).
    enum class Event { ready, timed_out, ended };
    using Handler = std::function<void(Event)>;

    // The most descriptors watched at once beside a thread's own.
    static constexpr std::size_t kMostWatched = 16;

    PollBeside() = default;
    ~PollBeside();
    PollBeside(const PollBeside&) = delete;
    PollBeside& operator=(const PollBeside&) = delete;

    // The watch offered by the thread this runs on, or null.
    static PollBeside* current();

    // Called on the offering thread only (by code that thread runs): watches `fd` for input until
    // `until`; `handler` is then called once, on this thread, with what came first. False, with
    // nothing watched, when the thread takes no more watches (it is ending) or has no room.
    bool watch(int fd, Clock::time_point until, Handler handler);

    // For the offering thread --------------------------------------------------------------------

    // Offers this watch to the code the calling thread runs, until end().
    void offer();
    // Appends the watched descriptors to `fds` (at most `room`) and returns how many.
    std::size_t add_to(pollfd* fds, std::size_t room) const;
    // A poll's timeout in milliseconds that also ends at the nearest watch's time (-1: none).
    int timeout_ms(int other) const;
    // Whether a watch has something to hand its handler: after a poll given add_to()'s
    // descriptors, with their results (or none, to look only at the times).
    bool due(const pollfd* fds = nullptr, std::size_t count = 0);
    // Calls the handlers of the watches that are due (each watch ends first, so a handler may
    // watch again).
    void run_due();
    // Takes no more watches and hands every one still open `ended`.
    void end();

private:
    struct Watch {
        int fd;
        Clock::time_point until;
        Handler handler;
        bool ready = false;
    };
    std::vector<Watch> watches_;
    bool ending_ = false;
};

}  // namespace kestrune::platform
