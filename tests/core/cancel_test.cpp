#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.hpp"

namespace kestrune::core {
namespace {

using namespace std::chrono_literals;

TEST(CancelTest, CallbacksRunOnceInRegistrationOrder) {
    CancellationToken token;
    std::vector<int> order;
    token.on_cancel([&] { order.push_back(1); });
    uint64_t removed = token.on_cancel([&] { order.push_back(2); });
    token.on_cancel([&] { order.push_back(3); });
    token.remove_callback(removed);
    EXPECT_FALSE(token.is_cancelled());
    EXPECT_TRUE(order.empty());

    token.cancel();
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_EQ(order, (std::vector<int>{1, 3}));

    token.cancel();  // idempotent: nothing runs twice
    EXPECT_EQ(order, (std::vector<int>{1, 3}));

    // Late registration runs at once and needs no removal.
    uint64_t late = token.on_cancel([&] { order.push_back(4); });
    EXPECT_EQ(late, 0u);
    EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
    token.remove_callback(late);
}

TEST(CancelTest, CopiesShareStateAndDefaultTokensAreIndependent) {
    CancellationToken a;
    CancellationToken copy = a;
    CancellationToken other;
    EXPECT_TRUE(copy.same_as(a));
    EXPECT_FALSE(other.same_as(a));
    copy.cancel();
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_FALSE(other.is_cancelled());
}

TEST(CancelTest, ChildTokensFollowTheirParentOnly) {
    struct Case {
        std::string name;
        int cancel_level;  // 0 root, 1 child, 2 grandchild
        bool want[3];
    };
    const std::vector<Case> cases = {
        {"root cancels all", 0, {true, true, true}},
        {"child cancels itself and below", 1, {false, true, true}},
        {"grandchild cancels only itself", 2, {false, false, true}},
    };
    for (const auto& c : cases) {
        CancellationToken root;
        CancellationToken child = root.child();
        CancellationToken grandchild = child.child();
        CancellationToken* levels[3] = {&root, &child, &grandchild};
        std::atomic<int> fired[3] = {0, 0, 0};
        for (int i = 0; i < 3; ++i) levels[i]->on_cancel([&fired, i] { fired[i]++; });
        levels[c.cancel_level]->cancel();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(levels[i]->is_cancelled(), c.want[i]) << c.name << " level " << i;
            EXPECT_EQ(fired[i].load(), c.want[i] ? 1 : 0) << c.name << " level " << i;
        }
    }
}

TEST(CancelTest, ChildOfCancelledParentStartsCancelled) {
    CancellationToken root;
    root.cancel();
    CancellationToken child = root.child();
    EXPECT_TRUE(child.is_cancelled());
    int ran = 0;
    child.on_cancel([&] { ++ran; });
    EXPECT_EQ(ran, 1);
}

TEST(CancelTest, DroppedChildrenReleaseWhatTheyHeld) {
    CancellationToken root;
    auto witness = std::make_shared<int>(7);
    std::weak_ptr<int> weak = witness;
    for (int i = 0; i < 1000; ++i) {
        CancellationToken child = root.child();
        child.on_cancel([keep = witness] { (void)keep; });
    }
    witness.reset();
    // Each child's callbacks went with the child; the parent holds nothing of them.
    EXPECT_TRUE(weak.expired());
    root.cancel();
}

TEST(CancelTest, SleepEndsAtTheLimitOrAtCancel) {
    CancellationToken idle;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(idle.sleep_for(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

    CancellationToken token;
    std::promise<void> sleeping;
    auto waiter = std::async(std::launch::async, [&] {
        sleeping.set_value();
        return token.sleep_for(std::chrono::hours(1));
    });
    sleeping.get_future().wait();
    token.cancel();
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());

    // Already cancelled: returns at once; an absurd duration must not overflow.
    EXPECT_TRUE(token.sleep_for(std::chrono::milliseconds::max()));
}

TEST(CancelTest, RemoveWaitsForACallbackRunningOnAnotherThread) {
    CancellationToken token;
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> release_future = release.get_future().share();
    std::atomic<bool> callback_done{false};
    uint64_t id = token.on_cancel([&] {
        started.set_value();
        release_future.wait();
        callback_done = true;
    });
    std::thread canceller([&] { token.cancel(); });
    started.get_future().wait();

    std::atomic<bool> seen_done_after_remove{false};
    std::thread remover([&] {
        token.remove_callback(id);
        seen_done_after_remove = callback_done.load();
    });
    // Give a wrong implementation the chance to return early; a right one blocks until release.
    std::this_thread::sleep_for(20ms);
    release.set_value();
    remover.join();
    canceller.join();
    EXPECT_TRUE(seen_done_after_remove.load());
}

TEST(CancelTest, RemovingItselfInsideTheCallbackDoesNotDeadlock) {
    CancellationToken token;
    uint64_t id = 0;
    int ran = 0;
    id = token.on_cancel([&] {
        ++ran;
        token.remove_callback(id);
    });
    token.cancel();
    EXPECT_EQ(ran, 1);
}

TEST(CancelTest, ConcurrentRegistrationRemovalAndCancel) {
    constexpr int kThreads = 6;
    constexpr int kPerThread = 500;
    for (int round = 0; round < 4; ++round) {
        CancellationToken token;
        std::vector<std::atomic<int>> runs(kThreads * kPerThread);
        std::vector<char> removed(kThreads * kPerThread, 0);
        std::atomic<int> registered{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    int slot = t * kPerThread + i;
                    uint64_t id = token.on_cancel([&runs, slot] { runs[slot]++; });
                    registered++;
                    if (i % 3 == 0) {
                        token.remove_callback(id);
                        removed[slot] = 1;
                    }
                }
            });
        }
        std::thread canceller([&] {
            while (registered.load() < kThreads * kPerThread / 2) std::this_thread::yield();
            token.cancel();
        });
        for (auto& t : threads) t.join();
        canceller.join();
        for (int slot = 0; slot < kThreads * kPerThread; ++slot) {
            int n = runs[slot].load();
            ASSERT_LE(n, 1) << "slot " << slot;
            if (!removed[slot]) {
                ASSERT_EQ(n, 1) << "slot " << slot;
            }
        }
    }
}

TEST(CancelTest, ScopedCallbackUnregistersOnExit) {
    CancellationToken token;
    int ran = 0;
    {
        ScopedCancelCallback guard(token, [&] { ++ran; });
    }
    {
        ScopedCancelCallback guard(token, [&] { ran += 10; });
        token.cancel();
    }
    EXPECT_EQ(ran, 10);
}

}  // namespace
}  // namespace kestrune::core
