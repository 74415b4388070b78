#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/uuid.hpp"
#include "provider/chat_request.hpp"
#include "provider/event_stream.hpp"
#include "provider/provider_client.hpp"
#include "support/scripted_provider.hpp"

namespace kp = kestrune::provider;
namespace kc = kestrune::core;
using kestrune::test::ScriptedCompletion;
using kestrune::test::ScriptedProvider;
using kestrune::test::ScriptedStream;
using kestrune::test::StreamStep;
using namespace std::chrono_literals;

namespace {

constexpr auto kPcLimit = 10s;  // generous: only reached when something is broken

// Drains a stream to its end (with a limit per event so a broken stream fails instead of hanging).
std::vector<kp::StreamEvent> pc_drain(kp::StreamReceiver& rx) {
    std::vector<kp::StreamEvent> out;
    while (true) {
        auto ev = rx.recv_for(kPcLimit);
        if (!ev) break;
        out.push_back(std::move(*ev));
    }
    EXPECT_TRUE(rx.is_finished()) << "stream did not end within the limit";
    return out;
}

// Polls a condition that another thread makes true, with a generous limit.
template <class Pred>
bool pc_eventually(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + kPcLimit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

kp::ChatRequest pc_request(std::string model = "m") {
    kp::ChatRequest r;
    r.model = std::move(model);
    r.messages.push_back(kp::ModelMessage{kp::MessageRole::User, {kp::part::Text{"hi"}}});
    return r;
}

bool pc_is_cancelled_error(const kp::StreamEvent& ev) {
    auto* e = std::get_if<kp::event::Error>(&ev);
    return e && e->error.kind == kp::ProviderErrorKind::Cancelled && e->error.message == "cancelled" &&
           !e->error.status_code && !e->error.retry_after_ms;
}

}  // namespace

TEST(EventStream, StartsWithAFreshStartEvent) {
    auto before = kp::utc_now();
    auto a = kp::open_event_stream();
    auto b = kp::open_event_stream();
    auto first = a.receiver.try_recv();
    auto second = b.receiver.try_recv();
    ASSERT_TRUE(first && second);
    auto* sa = std::get_if<kp::event::Start>(&*first);
    auto* sb = std::get_if<kp::event::Start>(&*second);
    ASSERT_TRUE(sa && sb);
    auto parsed = kc::parse_uuid(sa->model_call_id);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, sa->model_call_id);  // already lower-case hyphenated
    EXPECT_EQ(sa->model_call_id[14], '7');  // version 7
    EXPECT_NE(sa->model_call_id, sb->model_call_id);
    EXPECT_GE(sa->started_at, before);
    EXPECT_LE(sa->started_at, kp::utc_now());
}

TEST(EventStream, StartTakesItsIdFromTheGivenGenerator) {
    kc::SequentialIds ids(0, 1);
    kc::SequentialIds expected_ids(0, 1);
    auto opened = kp::open_event_stream(ids);
    auto first = opened.receiver.try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::get<kp::event::Start>(*first).model_call_id, expected_ids.next_id());
}

TEST(EventStream, HoldsAtMost128EventsAndKeepsOrder) {
    auto opened = kp::open_event_stream();
    std::atomic<int> sent{0};
    std::atomic<bool> done{false};
    constexpr int kEvents = 300;
    kp::spawn_decoding_task(std::move(opened.sender), [&](kp::StreamSender& tx) {
        for (int i = 0; i < kEvents; ++i) {
            if (tx.send(kp::event::TextDelta{std::to_string(i)}) != kp::StreamSender::Outcome::sent) break;
            sent.fetch_add(1);
        }
        done = true;
    });
    // Start plus 127 deltas fill the channel; the task then waits for the consumer.
    ASSERT_TRUE(pc_eventually([&] { return sent.load() == 127; }));
    EXPECT_EQ(opened.receiver.queued(), kp::kStreamChannelCapacity);
    EXPECT_FALSE(done.load());

    auto events = pc_drain(opened.receiver);
    ASSERT_EQ(events.size(), static_cast<size_t>(kEvents + 1));
    EXPECT_TRUE(std::holds_alternative<kp::event::Start>(events[0]));
    for (int i = 0; i < kEvents; ++i) {
        auto* d = std::get_if<kp::event::TextDelta>(&events[i + 1]);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->text, std::to_string(i));
    }
    EXPECT_TRUE(pc_eventually([&] { return done.load(); }));
}

TEST(EventStream, DroppingTheReceiverReleasesAWaitingTask) {
    std::atomic<int> outcome{-1};
    {
        auto opened = kp::open_event_stream();
        kp::spawn_decoding_task(std::move(opened.sender), [&](kp::StreamSender& tx) {
            kp::StreamSender::Outcome last = kp::StreamSender::Outcome::sent;
            for (int i = 0; i < 1000 && last == kp::StreamSender::Outcome::sent; ++i) {
                last = tx.send(kp::event::TextDelta{"x"});
            }
            outcome = static_cast<int>(last);
        });
        ASSERT_TRUE(pc_eventually([&] { return opened.receiver.queued() == kp::kStreamChannelCapacity; }));
    }  // the receiver goes away with a full channel
    ASSERT_TRUE(pc_eventually([&] { return outcome.load() != -1; }));
    EXPECT_EQ(outcome.load(), static_cast<int>(kp::StreamSender::Outcome::receiver_gone));
}

TEST(ProviderClientStream, DeliversTheScriptedEventsAfterStart) {
    auto client = std::make_shared<ScriptedProvider>("openai");
    client->push_stream(ScriptedStream::text({"Hel", "lo"}, 12, 3));
    client->push_stream(ScriptedStream::tool_call("call_1", "file.read", {{"path", "a.txt"}}));
    EXPECT_EQ(client->name(), "openai");

    auto request = pc_request();
    auto rx = client->stream(request, "sk-test", kc::CancellationToken());
    ASSERT_TRUE(rx.has_value());
    auto events = pc_drain(*rx);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_TRUE(std::holds_alternative<kp::event::Start>(events[0]));
    EXPECT_EQ(std::get<kp::event::TextDelta>(events[1]).text, "Hel");
    EXPECT_EQ(std::get<kp::event::TextDelta>(events[2]).text, "lo");
    EXPECT_EQ(std::get<kp::event::Usage>(events[3]).input_tokens, 12u);
    EXPECT_EQ(std::get<kp::event::Finish>(events[4]).finish_reason, kp::FinishReason::Stop);

    auto rx2 = client->stream(request, "sk-test", kc::CancellationToken());
    ASSERT_TRUE(rx2.has_value());
    auto tool = pc_drain(*rx2);
    ASSERT_EQ(tool.size(), 5u);
    auto& complete = std::get<kp::event::ToolCallComplete>(tool[2]);
    EXPECT_EQ(complete.arguments.get(), nlohmann::json({{"path", "a.txt"}}));
    EXPECT_EQ(std::get<kp::event::Finish>(tool[4]).finish_reason, kp::FinishReason::ToolCalls);

    auto calls = client->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].operation, "stream");
    EXPECT_EQ(calls[0].api_key, "sk-test");
    EXPECT_EQ(calls[0].request.messages, request.messages);
}

TEST(ProviderClientStream, AFailureBeforeTheAnswerGivesNoChannel) {
    auto client = std::make_shared<ScriptedProvider>();
    client->push_stream(ScriptedStream::fails(kp::provider_error_from_status(401, std::nullopt, "bad key")));
    auto rx = client->stream(pc_request(), "k", kc::CancellationToken());
    ASSERT_FALSE(rx.has_value());
    EXPECT_EQ(rx.error().display(), "authentication failed: 401: bad key");

    kc::CancellationToken cancelled;
    cancelled.cancel();
    client->push_stream(ScriptedStream::text({"never"}));
    auto rx2 = client->stream(pc_request(), "k", cancelled);
    ASSERT_FALSE(rx2.has_value());
    EXPECT_EQ(rx2.error().kind(), kp::ProviderCallError::Kind::Cancelled);
}

TEST(ProviderClientStream, CancellingEndsWithTheCancelledErrorThenTheChannelCloses) {
    auto client = std::make_shared<ScriptedProvider>();
    client->push_stream(ScriptedStream::with_steps(
        {StreamStep::send(kp::event::TextDelta{"partial"}), StreamStep::hold_until_cancelled()}));
    kc::CancellationToken token;
    auto rx = client->stream(pc_request(), "k", token);
    ASSERT_TRUE(rx.has_value());
    auto start = rx->recv_for(kPcLimit);
    ASSERT_TRUE(start && std::holds_alternative<kp::event::Start>(*start));
    auto delta = rx->recv_for(kPcLimit);
    ASSERT_TRUE(delta && std::holds_alternative<kp::event::TextDelta>(*delta));

    std::thread canceller([token] { token.cancel(); });
    auto rest = pc_drain(*rx);
    canceller.join();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_TRUE(pc_is_cancelled_error(rest[0])) << kp::describe_event(rest[0]);
    EXPECT_TRUE(client->wait_for_finished_streams(1, kPcLimit));
}

TEST(ProviderClientStream, CancellingWhileTheChannelIsFullStillEndsWithTheError) {
    auto client = std::make_shared<ScriptedProvider>();
    std::vector<StreamStep> steps;
    for (int i = 0; i < 400; ++i) steps.push_back(StreamStep::send(kp::event::TextDelta{std::to_string(i)}));
    client->push_stream(ScriptedStream::with_steps(std::move(steps)));
    kc::CancellationToken token;
    auto rx = client->stream(pc_request(), "k", token);
    ASSERT_TRUE(rx.has_value());
    ASSERT_TRUE(pc_eventually([&] { return rx->queued() == kp::kStreamChannelCapacity; }));
    token.cancel();
    auto events = pc_drain(*rx);
    ASSERT_GE(events.size(), 2u);
    EXPECT_LT(events.size(), 402u);  // the body stopped early
    EXPECT_TRUE(pc_is_cancelled_error(events.back())) << kp::describe_event(events.back());
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        ASSERT_EQ(std::get<kp::event::TextDelta>(events[i]).text, std::to_string(i - 1));
    }
    EXPECT_TRUE(client->wait_for_finished_streams(1, kPcLimit));
}

TEST(ProviderClientStream, ManyStreamsAtOnceOnOneClient) {
    auto client = std::make_shared<ScriptedProvider>();
    constexpr int kThreads = 8;
    constexpr int kPieces = 200;  // more than the channel holds, so every task meets back-pressure
    for (int t = 0; t < kThreads; ++t) {
        std::vector<std::string> pieces;
        for (int i = 0; i < kPieces; ++i) pieces.push_back("p");
        client->push_stream(ScriptedStream::text(pieces));
    }
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            auto rx = client->stream(pc_request(), "k", kc::CancellationToken());
            if (!rx) return;
            auto events = pc_drain(*rx);
            if (events.size() == static_cast<size_t>(kPieces + 3) &&
                std::holds_alternative<kp::event::Start>(events.front()) &&
                std::holds_alternative<kp::event::Finish>(events.back())) {
                good.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), kThreads);
    EXPECT_TRUE(client->wait_for_finished_streams(kThreads, kPcLimit));
}

TEST(CompleteCancellable, WithoutCancellationReturnsWhatCompleteReturns) {
    auto client = std::make_shared<ScriptedProvider>("anthropic");
    client->push_completion(ScriptedCompletion::answer("whole answer", kp::FinishReason::Length));
    client->push_completion(ScriptedCompletion::fails(kp::ProviderCallError::server_error(503, "busy")));

    auto ok = client->complete_cancellable(pc_request(), "k", kc::CancellationToken());
    ASSERT_TRUE(ok.has_value());
    auto& completed = std::get<kp::event::Completed>(*ok);
    EXPECT_EQ(completed.text, "whole answer");
    EXPECT_EQ(completed.finish_reason, kp::FinishReason::Length);

    auto err = client->complete_cancellable(pc_request(), "k", kc::CancellationToken());
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().display(), "server error (503): busy");
    EXPECT_EQ(client->call_count(), 2u);
}

TEST(CompleteCancellable, AnAlreadyCancelledTokenNeverStartsTheCall) {
    auto client = std::make_shared<ScriptedProvider>();
    client->push_completion(ScriptedCompletion::answer("unused"));
    kc::CancellationToken token;
    token.cancel();
    auto r = client->complete_cancellable(pc_request(), "k", token);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "cancelled");
    EXPECT_EQ(client->call_count(), 0u);
}

TEST(CompleteCancellable, CancellingDuringTheCallReturnsCancelledAndAbandonsIt) {
    auto client = std::make_shared<ScriptedProvider>();
    kc::CancellationToken never_released;
    auto slow = ScriptedCompletion::answer("too late");
    slow.release = never_released;
    client->push_completion(slow);

    kc::CancellationToken token;
    std::thread canceller([&] {
        // Cancel once the request is under way.
        if (client->wait_for_calls(1, kPcLimit)) token.cancel();
    });
    auto r = client->complete_cancellable(pc_request(), "k", token);
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), kp::ProviderCallError::Kind::Cancelled);
    EXPECT_EQ(r.error().display(), "cancelled");
    // The completion in flight learns that nobody waits for it any more.
    EXPECT_TRUE(client->wait_for_abandoned(1, kPcLimit));
}

TEST(CompleteCancellable, WorksOnAClientThatIsNotSharedToo) {
    ScriptedProvider client;  // not behind a shared pointer: the call waits for the abandoned completion
    kc::CancellationToken never_released;
    auto slow = ScriptedCompletion::answer("too late");
    slow.release = never_released;
    client.push_completion(slow);
    client.push_completion(ScriptedCompletion::answer("fine"));

    kc::CancellationToken token;
    std::thread canceller([&] {
        if (client.wait_for_calls(1, kPcLimit)) token.cancel();
    });
    auto r = client.complete_cancellable(pc_request(), "k", token);
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), kp::ProviderCallError::Kind::Cancelled);
    EXPECT_EQ(client.abandoned_completions(), 1u);

    auto ok = client.complete_cancellable(pc_request(), "k", kc::CancellationToken());
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(std::get<kp::event::Completed>(*ok).text, "fine");
}

TEST(CompleteCancellable, ACompletionReleasedBeforeTheCancelWins) {
    auto client = std::make_shared<ScriptedProvider>();
    kc::CancellationToken release;
    auto gated = ScriptedCompletion::answer("made it");
    gated.release = release;
    client->push_completion(gated);
    kc::CancellationToken token;
    std::thread releaser([&] {
        if (client->wait_for_calls(1, kPcLimit)) release.cancel();
    });
    auto r = client->complete_cancellable(pc_request(), "k", token);
    releaser.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::get<kp::event::Completed>(*r).text, "made it");
    EXPECT_EQ(client->abandoned_completions(), 0u);
}

TEST(ChatRequest, MaxTokensZeroMeansAbsent) {
    struct Case {
        std::optional<uint32_t> given;
        std::optional<uint32_t> sent;
    };
    for (const auto& c :
         std::vector<Case>{{std::nullopt, std::nullopt}, {0u, std::nullopt}, {1u, 1u}, {4096u, 4096u}}) {
        kp::ChatRequest r;
        r.max_tokens = c.given;
        EXPECT_EQ(r.effective_max_tokens(), c.sent);
    }
}

TEST(ChatRequest, ModelConfigThatIsNoObjectHasNoKeys) {
    using nlohmann::json;
    struct Case {
        json config;
        bool has_mode;
    };
    const std::vector<Case> cases = {
        {json(), false},         {json::array({"endpoint_mode", "responses"}), false}, {json("endpoint_mode"), false},
        {json::object(), false}, {json{{"endpoint_mode", "responses"}}, true},
    };
    for (const auto& c : cases) {
        kp::ChatRequest r;
        r.model_config = c.config;
        EXPECT_EQ(r.config_member("endpoint_mode") != nullptr, c.has_mode) << c.config.dump();
        EXPECT_EQ(r.config_string("endpoint_mode").has_value(), c.has_mode) << c.config.dump();
    }
    kp::ChatRequest numeric;
    numeric.model_config = json{{"endpoint_mode", 5}};
    EXPECT_NE(numeric.config_member("endpoint_mode"), nullptr);
    EXPECT_FALSE(numeric.config_string("endpoint_mode").has_value());
}

TEST(ChatRequest, ModelConfigFromStoredSettingsLeavesOutTextsThatDoNotParse) {
    using nlohmann::json;
    auto config = kp::make_model_config("responses", "/v2/resp", R"({"top_p": 0.5})", "{not json");
    EXPECT_EQ(
        config,
        json({{"endpoint_mode", "responses"}, {"endpoint_path", "/v2/resp"}, {"request_overrides", {{"top_p", 0.5}}}}));
    auto empty = kp::make_model_config(std::nullopt, std::nullopt, std::nullopt, R"({"x-a": "1"})");
    EXPECT_EQ(empty, json({{"request_headers", {{"x-a", "1"}}}}));
    EXPECT_EQ(kp::make_model_config(std::nullopt, std::nullopt, "", ""), json::object());
}
