// The call's event channel with batches: what one read brings is handed over together, in order,
// also past the channel's capacity and with a reader taking events as they come; a reader that
// went away or a token that fired while a batch waits for room is reported as with single sends.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/uuid.hpp"
#include "provider/event_stream.hpp"

namespace kp = kestrune::provider;
namespace ev = kestrune::provider::event;
using namespace std::chrono_literals;

namespace {

TEST(EventStreamBatch, EventsOfABatchArriveTogetherAndInOrder) {
    auto opened = kp::open_event_stream();
    {
        kp::StreamSender::Batch batch(opened.sender);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(opened.sender.send(ev::TextDelta{std::to_string(i)}), kp::StreamSender::Outcome::sent);
        // Only the Start event is in the channel until the batch ends.
        EXPECT_EQ(opened.receiver.queued(), 1u);
    }
    EXPECT_EQ(opened.receiver.queued(), 6u);
    ASSERT_TRUE(opened.receiver.recv());  // Start
    for (int i = 0; i < 5; ++i) {
        auto e = opened.receiver.recv();
        ASSERT_TRUE(e);
        EXPECT_EQ(std::get<ev::TextDelta>(*e).text, std::to_string(i));
        EXPECT_EQ(opened.receiver.queued(), static_cast<size_t>(4 - i));
    }
    opened.sender.close();
    EXPECT_FALSE(opened.receiver.recv());
    EXPECT_TRUE(opened.receiver.is_finished());
}

TEST(EventStreamBatch, ManyBatchesPastTheCapacityReachAConcurrentReaderInOrder) {
    auto opened = kp::open_event_stream();
    constexpr int kBatches = 200;
    constexpr int kPerBatch = 97;  // several batches fill the channel; one batch of 300 too
    std::thread producer([sender = std::move(opened.sender)]() mutable {
        int n = 0;
        for (int b = 0; b < kBatches; ++b) {
            kp::StreamSender::Batch batch(sender);
            const int count = b == 7 ? 300 : kPerBatch;
            for (int i = 0; i < count; ++i) sender.send(ev::TextDelta{std::to_string(n++)});
        }
        sender.send(ev::Finish{kp::FinishReason::Stop, {}});
        sender.close();
    });
    ASSERT_TRUE(opened.receiver.recv());  // Start
    int expected = 0;
    bool finished = false;
    while (auto e = opened.receiver.recv_for(10s)) {
        if (auto* t = std::get_if<ev::TextDelta>(&*e)) {
            ASSERT_EQ(t->text, std::to_string(expected));
            ++expected;
        } else {
            finished = std::holds_alternative<ev::Finish>(*e);
        }
    }
    producer.join();
    EXPECT_EQ(expected, (kBatches - 1) * kPerBatch + 300);
    EXPECT_TRUE(finished);
}

TEST(EventStreamBatch, AReaderThatLeftIsReportedWhenTheBatchIsHandedOver) {
    auto opened = kp::open_event_stream();
    { auto gone = std::move(opened.receiver); }
    kp::StreamSender::Batch batch(opened.sender);
    // Up to a channel's worth is kept; handing it over finds nobody.
    for (size_t i = 0; i + 1 < kp::kStreamChannelCapacity; ++i) opened.sender.send(ev::TextDelta{"x"});
    EXPECT_EQ(opened.sender.send(ev::TextDelta{"x"}), kp::StreamSender::Outcome::receiver_gone);
    EXPECT_EQ(opened.sender.send(ev::TextDelta{"y"}), kp::StreamSender::Outcome::receiver_gone);
}

TEST(EventStreamBatch, ATokenThatFiresWhileABatchWaitsForRoomStopsIt) {
    auto opened = kp::open_event_stream();
    kestrune::core::CancellationToken token;
    // Fill the channel so the next hand-over waits.
    for (size_t i = 1; i < kp::kStreamChannelCapacity; ++i) opened.sender.send(ev::TextDelta{"x"});
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        token.cancel();
    });
    kp::StreamSender::Outcome last = kp::StreamSender::Outcome::sent;
    {
        kp::StreamSender::Batch batch(opened.sender, &token);
        for (size_t i = 0; i < kp::kStreamChannelCapacity && last == kp::StreamSender::Outcome::sent; ++i)
            last = opened.sender.send(ev::TextDelta{"y"}, &token);
    }
    canceller.join();
    EXPECT_EQ(last, kp::StreamSender::Outcome::cancelled);
    EXPECT_EQ(opened.receiver.queued(), kp::kStreamChannelCapacity);
}

}  // namespace
