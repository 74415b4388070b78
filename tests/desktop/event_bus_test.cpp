#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/event_bus.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;

std::vector<std::string> drain(EventListener& l, std::size_t want) {
    std::vector<std::string> out;
    while (out.size() < want) {
        if (l.next(out, std::chrono::seconds(5)) != EventListener::Next::event) break;
    }
    return out;
}

TEST(EventBus, EveryListenerSeesEveryEventInOrder) {
    EventBus bus;
    auto a = bus.subscribe();
    auto b = bus.subscribe();
    // Two emitters at once: whatever the interleaving, both listeners see the same order.
    std::thread t1([&] {
        for (int i = 0; i < 500; ++i) bus.emit("one", json(i));
    });
    std::thread t2([&] {
        for (int i = 0; i < 500; ++i) bus.emit("two", json(i));
    });
    t1.join();
    t2.join();
    auto got_a = drain(*a, 1000);
    auto got_b = drain(*b, 1000);
    ASSERT_EQ(got_a.size(), 1000u);
    EXPECT_EQ(got_a, got_b);
    int last_one = -1, last_two = -1;
    for (const auto& text : got_a) {
        auto e = json::parse(text);
        int& last = e["event"] == "one" ? last_one : last_two;
        EXPECT_EQ(e["payload"].get<int>(), last + 1);
        last = e["payload"].get<int>();
    }
}

TEST(EventBus, EventTextIsEventAndPayload) {
    EXPECT_EQ(json::parse(event_text("session-event", json{{"type", "x"}})),
              (json{{"event", "session-event"}, {"payload", {{"type", "x"}}}}));
    EventBus bus;
    auto l = bus.subscribe();
    bus.emit_serialized("bridge-reply", R"({"id":"1","ok":true,"value":[1,2]})");
    auto got = drain(*l, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(json::parse(got[0]), json::parse(R"({"event":"bridge-reply","payload":{"id":"1","ok":true,"value":[1,2]}})"));
}

TEST(EventBus, ListenerThatFallsBehindIsClosedOthersKeepGoing) {
    EventBus bus(4);
    auto slow = bus.subscribe();
    auto fast = bus.subscribe();
    std::vector<std::string> fast_got;
    for (int i = 0; i < 10; ++i) {
        bus.emit("e", json(i));
        fast->next(fast_got, std::chrono::milliseconds(0));
    }
    EXPECT_TRUE(slow->closed());
    EXPECT_TRUE(slow->overflowed());
    std::vector<std::string> slow_got;
    EXPECT_EQ(slow->next(slow_got, std::chrono::milliseconds(0)), EventListener::Next::closed);
    EXPECT_EQ(fast_got.size(), 10u);
    EXPECT_EQ(bus.listener_count(), 1u);
}

TEST(EventBus, CloseAllWakesWaitingListenersAndRefusesNewOnes) {
    EventBus bus;
    auto l = bus.subscribe();
    std::thread waiter([&] {
        std::vector<std::string> out;
        EXPECT_EQ(l->next(out, std::chrono::minutes(5)), EventListener::Next::closed);
    });
    bus.close_all();
    waiter.join();
    EXPECT_TRUE(bus.subscribe()->closed());
    EXPECT_EQ(bus.listener_count(), 0u);
}

TEST(EventBus, TimeoutWhenNothingArrives) {
    EventBus bus;
    auto l = bus.subscribe();
    std::vector<std::string> out;
    EXPECT_EQ(l->next(out, std::chrono::milliseconds(20)), EventListener::Next::timeout);
    bus.unsubscribe(l);
    EXPECT_EQ(bus.listener_count(), 0u);
    EXPECT_EQ(l->next(out, std::chrono::milliseconds(20)), EventListener::Next::closed);
}

}  // namespace
}  // namespace kestrune::desktop
