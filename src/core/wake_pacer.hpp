// WakePacer: paces one consumer thread that takes everything its producers have queued, so a
// steady stream of small items (a model's text deltas, the events of a page's stream) wakes it
// once per window instead of once per item. While a stream runs, the consumer sleeps a window
// after each take and producers leave it asleep; an item that comes after a quiet spell is taken
// at once. No item waits longer than one window, and a lone item never waits at all.
#pragma once

#include <chrono>
#include <optional>

namespace kestrune::core {

class WakePacer {
public:
    using Clock = std::chrono::steady_clock;

    explicit WakePacer(std::chrono::milliseconds window = std::chrono::milliseconds(0)) : window_(window) {}

    std::chrono::milliseconds window() const { return window_; }

    // While a stream runs: the time until which the consumer sleeps before its next take (a
    // producer must not wake it before then, unless it must be woken for room or a close).
    // Otherwise nullopt: the consumer waits for the next item as usual and takes it at once.
    std::optional<Clock::time_point> gather_until() const {
        if (!streaming_ || !last_take_) return std::nullopt;
        return *last_take_ + window_;
    }

    // The consumer took at least one item at `now`. A take that follows the previous one within a
    // window means items are streaming: the consumer gathers from now on. A take after a gathering
    // sleep keeps it gathering, however late the sleep ended.
    void took(Clock::time_point now) {
        if (window_.count() > 0 && last_take_ && now - *last_take_ < window_) streaming_ = true;
        last_take_ = now;
    }

    // A gathering sleep found nothing queued: the stream paused, so the next item is taken as it
    // comes.
    void found_nothing() { streaming_ = false; }

private:
    std::chrono::milliseconds window_;
    std::optional<Clock::time_point> last_take_;
    bool streaming_ = false;
};

}  // namespace kestrune::core
