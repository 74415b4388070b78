#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/wake_pacer.hpp"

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

TEST(WakePacerTest, GathersOnlyWhileTakesFollowEachOtherWithinTheWindow) {
    using Clock = WakePacer::Clock;
    const Clock::time_point t0{};
    struct Step {
        int take_at_ms;  // -1: a gathering sleep that found nothing
        bool gathers_after;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a lone take", {{0, false}}},
        {"sparse takes", {{0, false}, {5, false}, {10, false}, {100, false}}},
        {"a stream", {{0, false}, {1, true}, {6, true}, {30, true}}},
        {"a stream that pauses", {{0, false}, {1, true}, {-1, false}, {50, false}, {52, true}}},
    };
    for (const auto& c : cases) {
        WakePacer pacer(4ms);
        for (const auto& step : c.steps) {
            if (step.take_at_ms < 0) {
                pacer.found_nothing();
            } else {
                pacer.took(t0 + std::chrono::milliseconds(step.take_at_ms));
            }
            EXPECT_EQ(pacer.gather_until().has_value(), step.gathers_after) << c.name << " at " << step.take_at_ms;
            if (step.gathers_after && step.take_at_ms >= 0) {
                EXPECT_EQ(*pacer.gather_until(), t0 + std::chrono::milliseconds(step.take_at_ms + 4)) << c.name;
            }
        }
    }
    WakePacer off;
    off.took(t0);
    off.took(t0);
    EXPECT_FALSE(off.gather_until().has_value());
}

// A paced channel whose consumer has taken twice in a row, so it now gathers for a window so long
// that only a close, a token, a limit or a backlog ends its sleep.
std::shared_ptr<BoundedChannel<int>> streaming_channel(std::size_t capacity) {
    auto ch = make_channel<int>(capacity);
    ch->pace(std::chrono::hours(1));
    std::deque<int> out;
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(ch->send(-1));
        EXPECT_TRUE(ch->recv_all(out));
    }
    return ch;
}

TEST(ChannelTest, PacedConsumerSleepsThroughSendsUntilACloseABacklogATokenOrItsLimit) {
    {
        auto ch = streaming_channel(8);
        auto taken = std::async(std::launch::async, [ch] {
            std::deque<int> out;
            ch->recv_all(out);
            return out;
        });
        ASSERT_TRUE(ch->send(1));
        ASSERT_TRUE(ch->send(2));
        EXPECT_EQ(taken.wait_for(50ms), std::future_status::timeout) << "a send woke a gathering consumer";
        ch->close();
        EXPECT_EQ(taken.get(), (std::deque<int>{1, 2}));
    }
    {
        // Half the capacity queued wakes it, so a fast producer is never held back by the window.
        auto ch = streaming_channel(8);
        auto taken = std::async(std::launch::async, [ch] {
            std::deque<int> out;
            ch->recv_all(out);
            return out;
        });
        std::vector<int> burst = {1, 2, 3, 4};
        ASSERT_TRUE(ch->send_all(burst));
        EXPECT_EQ(taken.get(), (std::deque<int>{1, 2, 3, 4}));
    }
    {
        auto ch = streaming_channel(8);
        CancellationToken token;
        auto taken = std::async(std::launch::async, [ch, &token] {
            std::deque<int> out;
            return ch->recv_all(out, &token);
        });
        ASSERT_TRUE(ch->send(1));
        token.cancel();
        EXPECT_FALSE(taken.get());
        EXPECT_EQ(ch->size(), 1u) << "a cancelled take leaves the values queued";
    }
    {
        auto ch = streaming_channel(8);
        ASSERT_TRUE(ch->send(7));
        std::deque<int> out;
        EXPECT_TRUE(ch->recv_all(out, nullptr, 20ms));
        EXPECT_EQ(out, (std::deque<int>{7}));
    }
}

TEST(ChannelTest, PacedChannelHandsEveryValueOverInOrder) {
    // A producer sending one by one, in bursts and with pauses, to a consumer paced as a
    // streamed model call is: nothing lost, nothing reordered, the producer never stuck.
    auto ch = make_channel<int>(128);
    ch->pace(4ms);
    constexpr int kValues = 20000;
    std::thread producer([ch] {
        int next = 0;
        while (next < kValues) {
            if (next % 1000 < 500) {
                ASSERT_TRUE(ch->send(next++));
            } else {
                std::vector<int> burst;
                for (int i = 0; i < 37 && next < kValues; ++i) burst.push_back(next++);
                ASSERT_TRUE(ch->send_all(burst));
            }
            if (next % 2000 == 0) std::this_thread::sleep_for(1ms);
        }
        ch->close();
    });
    std::deque<int> out;
    std::vector<int> got;
    while (ch->recv_all(out)) {
        got.insert(got.end(), out.begin(), out.end());
        out.clear();
    }
    producer.join();
    std::vector<int> want(kValues);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(got, want);
}

TEST(ChannelTest, ADrainingConsumerGetsEveryValueInOrderOnTheSendersThreadsWhileItWaits) {
    // Three producers, each sending its own values one by one and in batches, to a consumer that
    // drains: every value handled once, each producer's in its order, one at a time, and, once
    // the consumer waits, on the senders' own threads rather than its own.
    auto ch = make_channel<std::pair<int, int>>(16);
    constexpr int kProducers = 3;
    constexpr int kValues = 5000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([ch, p] {
            int next = 0;
            while (next < kValues) {
                if (next % 100 < 50) {
                    ASSERT_TRUE(ch->send({p, next++}));
                } else {
                    std::vector<std::pair<int, int>> batch;
                    for (int i = 0; i < 7 && next < kValues; ++i) batch.emplace_back(p, next++);
                    ASSERT_TRUE(ch->send_all(batch));
                }
                if (next % 500 == 0) std::this_thread::sleep_for(1ms);
            }
        });
    }
    std::vector<std::vector<int>> got(kProducers);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    int on_consumer = 0;
    int handled = 0;
    const auto consumer = std::this_thread::get_id();
    std::thread closer([&] {
        for (auto& t : producers) t.join();
        ch->close();
    });
    ch->drain(
        [&](std::pair<int, int>& value) {
            if (inside.fetch_add(1) != 0) overlapped = true;
            got[value.first].push_back(value.second);
            if (std::this_thread::get_id() == consumer) ++on_consumer;
            ++handled;
            inside.fetch_sub(1);
            return true;
        },
        10s, [] { return true; });
    closer.join();
    EXPECT_FALSE(overlapped.load());
    std::vector<int> want(kValues);
    std::iota(want.begin(), want.end(), 0);
    for (const auto& values : got) EXPECT_EQ(values, want);
    // The consumer handled at most what it found queued when it looked; most went by the senders.
    EXPECT_LT(on_consumer, handled / 2);
}

TEST(ChannelTest, ADrainEndsWhereItsHandlerStopsOrItsWatchGivesUpAndNoHandlerRunsAfterIt) {
    {
        // The handler stops at the third value: the drain returns, and a later send runs nothing.
        auto ch = make_channel<int>(8);
        std::vector<int> seen;
        std::thread producer([ch] {
            for (int i = 0; i < 5; ++i) ch->send(i);
        });
        ch->drain(
            [&](int& v) {
                seen.push_back(v);
                return v < 2;
            },
            10s, [] { return true; });
        producer.join();
        EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
        EXPECT_TRUE(ch->send(9));
        EXPECT_EQ(seen.size(), 3u);
    }
    {
        // Nothing comes: the watch asks whether to go on, and a no ends the drain.
        auto ch = make_channel<int>(8);
        int asked = 0;
        ch->drain([](int&) { return true; }, 5ms, [&] { return ++asked < 3; });
        EXPECT_EQ(asked, 3);
    }
    {
        // Values queued before the drain begins are handled by the consumer itself, then the
        // channel's end ends it.
        auto ch = make_channel<int>(8);
        for (int i = 0; i < 3; ++i) ch->send(i);
        ch->close();
        std::vector<int> seen;
        ch->drain(
            [&](int& v) {
                seen.push_back(v);
                return true;
            },
            10s, [] { return true; });
        EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    }
    {
        // A handler still running on a sender's thread when the consumer gives up finishes first.
        auto ch = make_channel<int>(8);
        std::atomic<bool> in_handler{false};
        std::atomic<bool> handler_done{false};
        std::thread producer([&] {
            while (!in_handler.load()) {
                ch->send(1);
                std::this_thread::sleep_for(1ms);
            }
        });
        ch->drain(
            [&](int&) {
                in_handler = true;
                std::this_thread::sleep_for(50ms);
                handler_done = true;
                return true;
            },
            1ms, [&] { return !in_handler.load(); });
        EXPECT_TRUE(handler_done.load());
        producer.join();
    }
}

}  // namespace
}  // namespace kestrune::core
