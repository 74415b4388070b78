#include "core/clock.hpp"

namespace kestrune::core {

int64_t unix_ms(std::chrono::system_clock::time_point at) {
    return std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

int64_t now_ms() {
    return unix_ms(std::chrono::system_clock::now());
}

namespace {

class SystemClockImpl final : public Clock {
public:
    int64_t now_ms() const override { return ::kestrune::core::now_ms(); }
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& system_clock() {
    static SystemClockImpl clock;
    return clock;
}

ManualClock::ManualClock(int64_t start_ms) : wall_ms_(start_ms), steady_(std::chrono::steady_clock::time_point{}) {}

int64_t ManualClock::now_ms() const {
    std::lock_guard lock(mu_);
    return wall_ms_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
    std::lock_guard lock(mu_);
    return steady_;
}

void ManualClock::set_ms(int64_t ms) {
    std::lock_guard lock(mu_);
    if (ms > wall_ms_) steady_ += std::chrono::milliseconds(ms - wall_ms_);
    wall_ms_ = ms;
}

void ManualClock::advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mu_);
    if (by.count() < 0) by = std::chrono::milliseconds(0);
    wall_ms_ += by.count();
    steady_ += by;
}

}  // namespace kestrune::core
