#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"

namespace kestrune::core {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, KeepsOrderAndCapacity) {
    BoundedChannel<std::string> ch(3);
    EXPECT_EQ(ch.capacity(), 3u);
    EXPECT_FALSE(ch.try_recv().has_value());
    using R = BoundedChannel<std::string>::SendResult;
    EXPECT_EQ(ch.try_send("a"), R::sent);
    EXPECT_TRUE(ch.send("b"));
    EXPECT_EQ(ch.try_send("c"), R::sent);
    EXPECT_EQ(ch.try_send("d"), R::full);
    EXPECT_EQ(ch.send_for("d", 10ms), R::timed_out);
    EXPECT_EQ(ch.size(), 3u);
    EXPECT_EQ(ch.recv().value(), "a");
    EXPECT_EQ(ch.try_recv().value(), "b");
    EXPECT_EQ(ch.recv_for(10ms).value(), "c");
    EXPECT_FALSE(ch.recv_for(10ms).has_value());
    EXPECT_FALSE(ch.is_closed());
}

TEST(ChannelTest, HugeLimitsMeanNoLimit) {
    auto ch = make_channel<int>(1);
    auto waiter = std::async(std::launch::async, [ch] { return ch->recv_for(std::chrono::milliseconds::max()); });
    // An overflowed deadline would lie in the past and end the wait before this value arrives.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(ch->send(9));
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 9);
}

TEST(ChannelTest, ZeroCapacityMeansOne) {
    BoundedChannel<int> ch(0);
    EXPECT_EQ(ch.capacity(), 1u);
    EXPECT_EQ(ch.try_send(1), BoundedChannel<int>::SendResult::sent);
    EXPECT_EQ(ch.try_send(2), BoundedChannel<int>::SendResult::full);
}

TEST(ChannelTest, CloseRefusesSendsButDrainsQueuedValues) {
    auto ch = make_channel<int>(4);
    ASSERT_TRUE(ch->send(1));
    ASSERT_TRUE(ch->send(2));
    ch->close();
    EXPECT_TRUE(ch->is_closed());
    EXPECT_FALSE(ch->is_finished());
    EXPECT_FALSE(ch->send(3));
    EXPECT_EQ(ch->try_send(3), BoundedChannel<int>::SendResult::closed);
    EXPECT_EQ(ch->recv().value(), 1);
    EXPECT_EQ(ch->recv().value(), 2);
    EXPECT_FALSE(ch->recv().has_value());
    EXPECT_FALSE(ch->recv_for(1h).has_value());  // closed: returns at once, never waits out the limit
    EXPECT_TRUE(ch->is_finished());
}

TEST(ChannelTest, FullChannelHoldsTheSenderBack) {
    auto ch = make_channel<int>(2);
    std::atomic<int> sent{0};
    std::thread producer([&] {
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(ch->send(i));
            sent++;
        }
    });
    while (sent.load() < 2) std::this_thread::yield();
    // A sender that ignored the capacity would finish now.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sent.load(), 2);
    EXPECT_EQ(ch->size(), 2u);
    EXPECT_EQ(ch->recv().value(), 0);
    producer.join();
    EXPECT_EQ(sent.load(), 3);
    EXPECT_EQ(ch->recv().value(), 1);
    EXPECT_EQ(ch->recv().value(), 2);
}

TEST(ChannelTest, CancelWakesBlockedSendersAndReceivers) {
    struct Case {
        std::string name;
        bool block_in_send;
    };
    for (const Case& c : {Case{"receiver", false}, Case{"sender", true}}) {
        auto ch = make_channel<int>(1);
        if (c.block_in_send) {
            ASSERT_TRUE(ch->send(0));
        }
        CancellationToken token;
        std::promise<void> entering;
        auto blocked = std::async(std::launch::async, [&]() -> bool {
            entering.set_value();
            if (c.block_in_send) return ch->send(1, &token);
            return ch->recv(&token).has_value();
        });
        entering.get_future().wait();
        token.cancel();
        ASSERT_EQ(blocked.wait_for(30s), std::future_status::ready) << c.name;
        EXPECT_FALSE(blocked.get()) << c.name;
        EXPECT_FALSE(ch->is_closed()) << c.name;
    }
}

TEST(ChannelTest, CancelledTokenFailsAtOnceEvenWithValuesOrRoom) {
    BoundedChannel<int> ch(2);
    ASSERT_TRUE(ch.send(5));
    CancellationToken token;
    token.cancel();
    EXPECT_FALSE(ch.send(6, &token));
    EXPECT_EQ(ch.send_for(6, 1h, &token), BoundedChannel<int>::SendResult::cancelled);
    EXPECT_FALSE(ch.recv(&token).has_value());
    EXPECT_FALSE(ch.recv_for(1h, &token).has_value());
    // The value is still there for an uncancelled receiver.
    EXPECT_EQ(ch.recv().value(), 5);
}

TEST(ChannelTest, ReceiverClosingReleasesBlockedProducers) {
    auto ch = make_channel<int>(1);
    ASSERT_TRUE(ch->send(0));
    std::vector<std::future<bool>> producers;
    for (int i = 0; i < 3; ++i) {
        producers.push_back(std::async(std::launch::async, [ch, i] { return ch->send(i + 1); }));
    }
    ch->close();
    for (auto& p : producers) {
        ASSERT_EQ(p.wait_for(30s), std::future_status::ready);
        EXPECT_FALSE(p.get());
    }
}

TEST(ChannelTest, ManyProducersAndConsumersLoseNothing) {
    struct Case {
        int producers;
        int consumers;
        size_t capacity;
        int per_producer;
    };
    const std::vector<Case> cases = {
        {1, 1, 1, 2000},
        {4, 4, 8, 2000},
        {6, 2, 128, 3000},
        {2, 6, 3, 3000},
    };
    for (const Case& c : cases) {
        auto ch = make_channel<int>(c.capacity);
        const int total = c.producers * c.per_producer;
        std::vector<std::atomic<int>> seen(total);
        std::vector<std::thread> producers, consumers;
        std::vector<std::vector<int>> per_consumer(c.consumers);
        for (int p = 0; p < c.producers; ++p) {
            producers.emplace_back([&, p] {
                for (int i = 0; i < c.per_producer; ++i) ASSERT_TRUE(ch->send(p * c.per_producer + i));
            });
        }
        for (int k = 0; k < c.consumers; ++k) {
            consumers.emplace_back([&, k] {
                while (auto v = ch->recv()) {
                    seen[*v]++;
                    per_consumer[k].push_back(*v);
                }
            });
        }
        for (auto& t : producers) t.join();
        ch->close();
        for (auto& t : consumers) t.join();
        for (int v = 0; v < total; ++v) ASSERT_EQ(seen[v].load(), 1) << "value " << v;
        // Each consumer sees each producer's values in the order they were sent.
        for (const auto& got : per_consumer) {
            std::vector<int> last(c.producers, -1);
            for (int v : got) {
                int p = v / c.per_producer;
                ASSERT_GT(v, last[p]);
                last[p] = v;
            }
        }
    }
}

TEST(ChannelTest, CancellingSomeConsumersLosesNoValueForTheOthers) {
    // A cancelled waiter must not swallow the wake-up meant for another one.
    for (int round = 0; round < 20; ++round) {
        auto ch = make_channel<int>(4);
        CancellationToken doomed;
        std::vector<std::future<std::optional<int>>> cancelled_waiters;
        for (int i = 0; i < 3; ++i) {
            cancelled_waiters.push_back(std::async(std::launch::async, [ch, doomed] { return ch->recv(&doomed); }));
        }
        auto survivor = std::async(std::launch::async, [ch] { return ch->recv_for(30s); });
        doomed.cancel();
        ASSERT_TRUE(ch->send(42));
        ASSERT_EQ(survivor.wait_for(30s), std::future_status::ready);
        std::optional<int> got = survivor.get();
        int received_by_cancelled = 0;
        for (auto& w : cancelled_waiters) {
            if (auto v = w.get()) received_by_cancelled += (*v == 42);
        }
        EXPECT_EQ((got == 42 ? 1 : 0) + received_by_cancelled, 1) << "round " << round;
        EXPECT_EQ(got, 42) << "round " << round;
    }
}

}  // namespace
}  // namespace kestrune::core
