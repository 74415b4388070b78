// Time sources: now_ms() for Unix time in milliseconds, and an injectable Clock so that code
// stamping times or measuring waits can be pinned in tests (ManualClock).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace kestrune::core {

// Current Unix time in whole milliseconds from the system clock (the sub-millisecond part
// dropped): the clock of every column and field ending in _ms.
int64_t now_ms();
// The same for a given instant; floored, so an instant before the epoch never rounds up.
int64_t unix_ms(std::chrono::system_clock::time_point at);

class Clock {
public:
    virtual ~Clock() = default;
    // Unix time in milliseconds.
    virtual int64_t now_ms() const = 0;
    // A monotonic instant for measuring durations and deadlines.
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

// The process-wide real clock.
Clock& system_clock();

// A clock that moves only when told to; both readings advance together.
class ManualClock final : public Clock {
public:
    explicit ManualClock(int64_t start_ms = 0);

    int64_t now_ms() const override;
    std::chrono::steady_clock::time_point steady_now() const override;

    // Sets the wall time; the monotonic reading does not go back, it moves forward by the same
    // amount when the new time is later.
    void set_ms(int64_t ms);
    void advance(std::chrono::milliseconds by);

private:
    mutable std::mutex mu_;
    int64_t wall_ms_;
    std::chrono::steady_clock::time_point steady_;
};

}  // namespace kestrune::core
