#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_pools.hpp"

namespace kestrune::core::runtime {
namespace {

using namespace std::chrono_literals;

// Waits (with a generous limit) until a condition holds.
template <class F>
bool runtime_test_eventually(F condition, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

TEST(ThreadPoolsTest, SubmitCarriesValuesAndExceptions) {
    TaskPool pool(PoolOptions{"test", 1, 4, 1000ms});
    auto number = pool.submit([] { return 6 * 7; });
    auto text = pool.submit([] { return std::string("done"); });
    auto nothing = pool.submit([] {});
    auto failing = pool.submit([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(number.get(), 42);
    EXPECT_EQ(text.get(), "done");
    nothing.get();
    // Join the workers before touching the exception: libstdc++ counts exception_ptr references
    // outside ThreadSanitizer's view, so a worker releasing its copy looks like a race.
    pool.shutdown();
    try {
        failing.get();
        FAIL() << "expected the task's exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
}

TEST(ThreadPoolsTest, ThrowingTaskDoesNotKillItsWorker) {
    TaskPool pool(PoolOptions{"test", 1, 1, 1000ms});
    EXPECT_TRUE(pool.spawn([] { throw std::runtime_error("ignored"); }));
    EXPECT_TRUE(pool.spawn([] { throw 5; }));
    EXPECT_EQ(pool.submit([] { return 1; }).get(), 1);
    EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(ThreadPoolsTest, LongTasksNeverStarveAShortOne) {
    TaskPool pool(PoolOptions{"test", 1, 16, 1000ms});
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> long_started{0};
    std::vector<std::future<void>> long_tasks;
    for (int i = 0; i < 3; ++i) {
        long_tasks.push_back(pool.submit([&, gate] {
            long_started++;
            gate.wait();
        }));
    }
    ASSERT_TRUE(runtime_test_eventually([&] { return long_started.load() == 3; }));
    auto short_task = pool.submit([] { return 7; });
    ASSERT_EQ(short_task.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(short_task.get(), 7);
    EXPECT_GE(pool.thread_count(), 4u);
    release.set_value();
    for (auto& f : long_tasks) f.get();
}

TEST(ThreadPoolsTest, ThreadCountStaysWithinTheBound) {
    TaskPool pool(PoolOptions{"test", 0, 2, 1000ms});
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> started{0};
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 5; ++i) {
        futures.push_back(pool.submit([&, gate] {
            started++;
            gate.wait();
        }));
    }
    ASSERT_TRUE(runtime_test_eventually([&] { return started.load() == 2; }));
    EXPECT_EQ(pool.thread_count(), 2u);
    EXPECT_EQ(pool.queued_count(), 3u);
    release.set_value();
    for (auto& f : futures) f.get();
    EXPECT_EQ(started.load(), 5);
    EXPECT_EQ(pool.peak_thread_count(), 2u);
}

TEST(ThreadPoolsTest, IdleThreadsRetireDownToTheMinimum) {
    struct Case {
        size_t min_threads;
    };
    for (const Case& c : {Case{0}, Case{2}}) {
        TaskPool pool(PoolOptions{"test", c.min_threads, 8, 20ms});
        std::promise<void> release;
        std::shared_future<void> gate = release.get_future().share();
        std::atomic<int> started{0};
        std::vector<std::future<void>> futures;
        for (int i = 0; i < 6; ++i) {
            futures.push_back(pool.submit([&, gate] {
                started++;
                gate.wait();
            }));
        }
        ASSERT_TRUE(runtime_test_eventually([&] { return started.load() == 6; }));
        EXPECT_EQ(pool.thread_count(), 6u);
        release.set_value();
        for (auto& f : futures) f.get();
        ASSERT_TRUE(runtime_test_eventually([&] { return pool.thread_count() == c.min_threads; }))
            << "min " << c.min_threads << " still " << pool.thread_count();
        // A retired pool still takes work.
        EXPECT_EQ(pool.submit([] { return 3; }).get(), 3);
    }
}

TEST(ThreadPoolsTest, ShutdownRunsQueuedTasksThenRefusesNewOnes) {
    TaskPool pool(PoolOptions{"test", 0, 1, 1000ms});
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> ran{0};
    pool.spawn([gate, &ran] {
        gate.wait();
        ran++;
    });
    for (int i = 0; i < 10; ++i) pool.spawn([&ran] { ran++; });
    std::thread stopper([&] { pool.shutdown(); });
    ASSERT_TRUE(runtime_test_eventually([&] { return pool.is_shut_down(); }));
    EXPECT_FALSE(pool.spawn([&ran] { ran += 100; }));
    auto refused = pool.submit([] { return 1; });
    release.set_value();
    stopper.join();
    EXPECT_EQ(ran.load(), 11);
    EXPECT_EQ(pool.thread_count(), 0u);
    EXPECT_THROW(refused.get(), std::future_error);
    pool.shutdown();  // a second call is harmless
}

TEST(ThreadPoolsTest, SpawnsFromManyThreadsAllRun) {
    TaskPool pool(PoolOptions{"test", 2, 8, 1000ms});
    std::atomic<int> sum{0};
    std::vector<std::thread> spawners;
    for (int t = 0; t < 4; ++t) {
        spawners.emplace_back([&] {
            for (int i = 1; i <= 500; ++i) ASSERT_TRUE(pool.spawn([&sum, i] { sum += i; }));
        });
    }
    for (auto& t : spawners) t.join();
    pool.shutdown();
    EXPECT_EQ(sum.load(), 4 * 500 * 501 / 2);
}

TEST(ThreadPoolsTest, TasksQueuedBeyondTheRingAllRunInOrder) {
    // One thread, held: everything spawned meanwhile queues, far more than the lock-free ring
    // holds, and runs in the order it came once the thread is free.
    TaskPool pool(PoolOptions{"test", 0, 1, 1000ms});
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> holding{false};
    ASSERT_TRUE(pool.spawn([gate, &holding] {
        holding = true;
        gate.wait();
    }));
    ASSERT_TRUE(runtime_test_eventually([&] { return holding.load(); }));
    constexpr int kTasks = 5000;
    std::vector<int> order;  // written by the pool's one thread only
    for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(pool.spawn([&order, i] { order.push_back(i); }));
    EXPECT_EQ(pool.queued_count(), static_cast<size_t>(kTasks));
    release.set_value();
    pool.shutdown();
    ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_EQ(pool.queued_count(), 0u);
}

TEST(ThreadPoolsTest, NoTaskIsLostWhileThreadsGoIdleAndRetire) {
    // Threads retire after a millisecond of idleness, so spawns keep meeting threads that are
    // just going to sleep, waking or retiring; every task must still run, none twice.
    for (size_t min_threads : {size_t{0}, size_t{2}}) {
        TaskPool pool(PoolOptions{"test", min_threads, 6, 1ms});
        constexpr int kSpawners = 4;
        constexpr int kEach = 400;
        std::vector<std::atomic<int>> runs(kSpawners * kEach);
        std::vector<std::thread> spawners;
        for (int t = 0; t < kSpawners; ++t) {
            spawners.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    const int slot = t * kEach + i;
                    ASSERT_TRUE(pool.spawn([&runs, slot] { runs[static_cast<size_t>(slot)]++; }));
                    // Every few tasks, a pause long enough for idle threads to retire.
                    if (i % 50 == 0) std::this_thread::sleep_for(3ms);
                }
            });
        }
        for (auto& t : spawners) t.join();
        ASSERT_TRUE(runtime_test_eventually([&] {
            for (auto& r : runs)
                if (r.load() == 0) return false;
            return true;
        })) << "min "
            << min_threads;
        for (auto& r : runs) EXPECT_EQ(r.load(), 1);
        EXPECT_LE(pool.peak_thread_count(), 6u);
    }
}

TEST(ThreadPoolsTest, TasksMaySpawnFollowUpWorkOnTheOtherPool) {
    auto outer = tasks().submit([] { return blocking().submit([] { return 5; }); });
    auto inner = outer.get();
    ASSERT_EQ(inner.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(inner.get(), 5);
    EXPECT_FALSE(tasks().is_shut_down());
    EXPECT_GE(tasks().options().max_threads, tasks().options().min_threads);
}

TEST(ThreadPoolsTest, UsableCoresFollowsTheThreadsAffinity) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(usable_cores(), static_cast<size_t>(CPU_COUNT(&all)));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    // A thread of its own narrowed to one processor, as `taskset -c N` narrows a process.
    size_t narrowed = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (::sched_setaffinity(0, sizeof one, &one) == 0) narrowed = usable_cores();
    }).join();
    EXPECT_EQ(narrowed, 1u);
}

}  // namespace
}  // namespace kestrune::core::runtime
