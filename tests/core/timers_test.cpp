// The timer thread: callbacks run in the order of their times, a cancelled one never runs, a
// cancel waits out a callback that is running, a new timer wakes the thread only when it falls due
// before the thread would wake anyway, and nothing runs after shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/timers.hpp"

namespace {

using kestrune::core::runtime::Timers;
using std::chrono::milliseconds;
using Clock = Timers::Clock;

constexpr milliseconds kPatience{30000};

TEST(Timers, CallbacksRunInTheOrderOfTheirTimesAndACancelledOneNever) {
    Timers timers;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> ran;
    auto note = [&](int n) {
        return [&, n] {
            std::lock_guard lock(mu);
            ran.push_back(n);
            cv.notify_all();
        };
    };
    // The timer thread waits in a first callback until every entry is in, so how long scheduling
    // takes (a sanitizer build is slow) cannot let a later entry fall due before an earlier one is in.
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    timers.schedule(Clock::now(), [opened] { opened.wait(); });
    const auto now = Clock::now();
    timers.schedule(now + milliseconds(30), note(3));
    const uint64_t dropped = timers.schedule(now + milliseconds(15), note(99));
    timers.schedule(now + milliseconds(10), note(1));
    timers.schedule(now + milliseconds(20), note(2));
    timers.schedule(now - milliseconds(5), note(0));  // already due
    EXPECT_TRUE(timers.cancel(dropped));
    gate.set_value();
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return ran.size() == 4; }));
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(timers.pending(), 0u);
    EXPECT_FALSE(timers.cancel(dropped));
}

TEST(Timers, ACancelWaitsForTheCallbackRunningNow) {
    Timers timers;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> finished{false};
    const uint64_t id = timers.schedule(Clock::now(), [&, released] {
        entered.set_value();
        released.wait();
        finished = true;
    });
    entered.get_future().wait();
    auto cancelled = std::async(std::launch::async, [&] { return timers.cancel(id); });
    // The cancel cannot return while the callback runs.
    EXPECT_EQ(cancelled.wait_for(milliseconds(50)), std::future_status::timeout);
    release.set_value();
    EXPECT_FALSE(cancelled.get());
    EXPECT_TRUE(finished.load());
}

TEST(Timers, ACallbackMayCancelItselfAndScheduleAnother) {
    Timers timers;
    std::promise<int> second;
    uint64_t first = 0;
    std::mutex mu;
    std::unique_lock hold(mu);
    first = timers.schedule(Clock::now(), [&] {
        std::lock_guard lock(mu);
        EXPECT_FALSE(timers.cancel(first));
        timers.schedule(Clock::now(), [&] { second.set_value(2); });
    });
    hold.unlock();
    auto value = second.get_future();
    ASSERT_EQ(value.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(value.get(), 2);
}

// How often the thread `tid` of this process has gone to sleep and been woken (the kernel's count).
long voluntary_switches(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

TEST(Timers, ATimerEarlierThanTheSleepWakesTheThreadAndALaterOneDoesNot) {
    Timers timers;
    std::promise<pid_t> thread_id;
    timers.schedule(Clock::now(), [&] { thread_id.set_value(gettid()); });
    const pid_t tid = thread_id.get_future().get();

    // The thread sleeps until a far timer; one due sooner is run in its time all the same.
    timers.schedule(Clock::now() + std::chrono::hours(1), [] {});
    std::promise<void> soon;
    timers.schedule(Clock::now() + milliseconds(20), [&] { soon.set_value(); });
    ASSERT_EQ(soon.get_future().wait_for(kPatience), std::future_status::ready);

    // Limits that follow one another (scheduled a minute ahead, then cancelled, as each model call
    // does) all fall due after the time the thread already wakes at: none of them wakes it.
    const long before = voluntary_switches(tid);
    ASSERT_GE(before, 0);
    // A pause between them leaves a woken thread the time to fall asleep again, as turns do.
    for (int i = 0; i < 100; ++i) {
        const uint64_t limit = timers.schedule(Clock::now() + std::chrono::minutes(1), [] {});
        EXPECT_TRUE(timers.cancel(limit));
        std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_LE(voluntary_switches(tid) - before, 5);

    // A timer due before them still runs at its time.
    std::promise<void> next;
    timers.schedule(Clock::now() + milliseconds(20), [&] { next.set_value(); });
    ASSERT_EQ(next.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(Timers, NothingRunsAfterShutdown) {
    Timers timers;
    std::atomic<int> runs{0};
    timers.schedule(Clock::now() + std::chrono::hours(1), [&] { ++runs; });
    EXPECT_EQ(timers.pending(), 1u);
    timers.shutdown();
    EXPECT_EQ(timers.pending(), 0u);
    EXPECT_EQ(timers.schedule(Clock::now(), [&] { ++runs; }), 0u);
    timers.shutdown();
    EXPECT_EQ(runs.load(), 0);
}

}  // namespace
