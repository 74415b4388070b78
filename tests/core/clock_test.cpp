#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/clock.hpp"

namespace kestrune::core {
namespace {

TEST(ClockTest, NowMsFollowsTheSystemClock) {
    auto to_ms = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    };
    int64_t before = to_ms(std::chrono::system_clock::now());
    int64_t value = now_ms();
    int64_t via_interface = system_clock().now_ms();
    int64_t after = to_ms(std::chrono::system_clock::now());
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
    EXPECT_GE(via_interface, value);
    EXPECT_LE(via_interface, after);
    // 2020-01-01 as a sanity floor: the value is Unix milliseconds, not seconds or micros.
    EXPECT_GT(value, int64_t{1577836800000});
    EXPECT_LT(value, int64_t{4102444800000});
}

TEST(ClockTest, MillisecondsDropTheSubMillisecondPart) {
    using namespace std::chrono;
    const struct {
        system_clock::time_point at;
        int64_t expected;
    } cases[] = {
        {system_clock::time_point(microseconds(1'000'900)), 1000},
        {system_clock::time_point(microseconds(999)), 0},
        {system_clock::time_point(milliseconds(1'765'000'000'123)), 1'765'000'000'123},
        {system_clock::time_point(microseconds(-1)), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(unix_ms(c.at), c.expected);
}

TEST(ClockTest, SystemSteadyClockNeverGoesBack) {
    Clock& clock = system_clock();
    auto last = clock.steady_now();
    for (int i = 0; i < 1000; ++i) {
        auto now = clock.steady_now();
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
    struct Step {
        enum { advance, set } op;
        int64_t amount;
        int64_t want_wall;
        int64_t want_steady;  // ms since the clock's steady origin
    };
    // clang-format off
    const std::vector<Step> steps = {
        {Step::advance, 0, 1000, 0},
        {Step::advance, 250, 1250, 250},
        {Step::set, 5000, 5000, 4000},
        {Step::set, 3000, 3000, 4000},   // wall time may go back; the steady reading stays
        {Step::advance, -50, 3000, 4000},  // a negative advance is ignored
        {Step::advance, 10, 3010, 4010},
        {Step::set, 3020, 3020, 4020},
    };
    // clang-format on
    ManualClock clock(1000);
    const auto origin = clock.steady_now();
    EXPECT_EQ(clock.now_ms(), 1000);
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        if (s.op == Step::advance) {
            clock.advance(std::chrono::milliseconds(s.amount));
        } else {
            clock.set_ms(s.amount);
        }
        EXPECT_EQ(clock.now_ms(), s.want_wall) << "step " << i;
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - origin).count(),
                  s.want_steady)
            << "step " << i;
    }
}

TEST(ClockTest, ManualClockIsSafeAcrossThreads) {
    ManualClock clock(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                clock.advance(std::chrono::milliseconds(1));
                (void)clock.now_ms();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(clock.now_ms(), 4000);
}

}  // namespace
}  // namespace kestrune::core
