#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/session_event.hpp"

namespace kestrune::agent {
namespace {

namespace kc = kestrune::core;

const std::string S = "0190a1b2-0000-7000-8000-000000000001";
const std::string T = "0190a1b2-0000-7000-8000-000000000002";

TEST(SessionEvent, ExactJsonOfEveryKind) {
    const TokenUsage usage{12, 34, 56};
    const TokenUsage no_latency{1, 2, std::nullopt};
    const std::string st = R"("session_id":")" + S + R"(","thread_id":")" + T + R"(")";
    // A failure known only by its text.
    const std::string unclassified = R"({"code":"unclassified","values":{}})";
    struct Case {
        SessionEvent event;
        std::string json;
        bool tray;
    };
    const std::vector<Case> cases = {
        {event::TurnStarted{S, T, "u"}, R"({"type":"turn_started",)" + st + R"(,"turn_id":"u"})", true},
        {event::TextDelta{S, T, "u", "i", "he\"llo\n"},
         R"({"type":"text_delta",)" + st + R"(,"turn_id":"u","item_id":"i","text":"he\"llo\n"})", false},
        {event::ThinkingDelta{S, T, "u", "i", "hm"},
         R"({"type":"thinking_delta",)" + st + R"(,"turn_id":"u","item_id":"i","text":"hm"})", false},
        {event::ThinkingStarted{S, T, "u", "i", "m", -3},
         R"({"type":"thinking_started",)" + st +
             R"(,"turn_id":"u","item_id":"i","model_call_id":"m","started_at_ms":-3})",
         false},
        {event::ThinkingCompleted{S, T, "u", "i", 1500, true},
         R"({"type":"thinking_completed",)" + st +
             R"(,"turn_id":"u","item_id":"i","duration_ms":1500,"truncated":true})",
         false},
        {event::ToolCall{S, T, "u", "call_1", "file.read", nlohmann::json{{"z", 1}, {"a", {1, 2}}}},
         R"({"type":"tool_call",)" + st +
             R"(,"turn_id":"u","tool_call_id":"call_1","tool_name":"file.read","arguments":{"a":[1,2],"z":1}})",
         false},
        {event::ToolResult{S, T, "call_1", nlohmann::json{{"success", false}}, true},
         R"({"type":"tool_result",)" + st +
             R"(,"tool_call_id":"call_1","result":{"success":false},"is_error":true,"failure":null})",
         false},
        {event::TurnCompleted{S, T, "u", std::nullopt},
         R"({"type":"turn_completed",)" + st + R"(,"turn_id":"u","usage":null})", true},
        {event::TurnCompleted{S, T, "u", usage},
         R"({"type":"turn_completed",)" + st +
             R"(,"turn_id":"u","usage":{"input_tokens":12,"output_tokens":34,"latency_ms":56}})",
         true},
        {event::TurnFailed{S, T, "u", "boom", {}},
         R"({"type":"turn_failed",)" + st + R"(,"turn_id":"u","error":"boom","failure":)" + unclassified + "}", true},
        {event::TurnFailed{S, T, "u", "turn timed out after 300000ms",
                           kc::failure<kc::FailureCode::turn_timed_out>(300)},
         R"({"type":"turn_failed",)" + st +
             R"(,"turn_id":"u","error":"turn timed out after 300000ms","failure":{"code":"turn_timed_out","values":{"seconds":300}}})",
         true},
        {event::TurnRetrying{S, T, "u", 2, 4294967295u, "429",
                             kc::failure<kc::FailureCode::provider_rate_limited>("walk", "m", std::nullopt)},
         R"({"type":"turn_retrying",)" + st +
             R"(,"turn_id":"u","attempt":2,"max_attempts":4294967295,"error":"429","failure":{"code":"provider_rate_limited","values":{"model":"m","provider":"walk","seconds":null}}})",
         false},
        {event::SessionUpdated{S}, R"({"type":"session_updated","session_id":")" + S + R"("})", false},
        {event::TaskStarted{S, T, "k", "Fix", "a"},
         R"({"type":"task_started",)" + st + R"(,"task_id":"k","title":"Fix","assignee_agent_id":"a"})", true},
        {event::TaskCompleted{S, T, "k", std::nullopt, std::nullopt},
         R"({"type":"task_completed",)" + st + R"(,"task_id":"k","result_item_id":null,"usage":null})", true},
        {event::TaskCompleted{S, T, "k", "r", no_latency},
         R"({"type":"task_completed",)" + st +
             R"(,"task_id":"k","result_item_id":"r","usage":{"input_tokens":1,"output_tokens":2,"latency_ms":null}})",
         true},
        {event::TaskFailed{S, T, "k", "no", {}},
         R"({"type":"task_failed",)" + st + R"(,"task_id":"k","error":"no","failure":)" + unclassified + "}", true},
        {event::TaskReview{S, T, "k", "reassign", std::nullopt, "b"},
         R"({"type":"task_review",)" + st +
             R"(,"task_id":"k","action":"reassign","feedback":null,"alternative_agent_id":"b"})",
         false},
        {event::ModelCallStarted{S, T, "u", "m", "p", std::nullopt},
         R"({"type":"model_call_started",)" + st +
             R"(,"turn_id":"u","model_call_id":"m","provider_id":"p","model_id":null})",
         false},
        {event::ModelCallCompleted{S, T, "u", "m", "failed", std::nullopt, std::nullopt, "timed out",
                                   kc::failure<kc::FailureCode::provider_timed_out>("walk", "m", 30)},
         R"({"type":"model_call_completed",)" + st +
             R"(,"turn_id":"u","model_call_id":"m","status":"failed","usage":null,"finish_reason":null,"error":"timed out","failure":{"code":"provider_timed_out","values":{"model":"m","provider":"walk","seconds":30}}})",
         false},
        {event::ModelCallCompleted{S, T, "u", "m", "completed", usage, "stop", std::nullopt, std::nullopt},
         R"({"type":"model_call_completed",)" + st +
             R"(,"turn_id":"u","model_call_id":"m","status":"completed","usage":{"input_tokens":12,"output_tokens":34,"latency_ms":56},"finish_reason":"stop","error":null,"failure":null})",
         false},
        {event::UsageReported{S, T, "u", "m", no_latency},
         R"({"type":"usage_reported",)" + st +
             R"(,"turn_id":"u","model_call_id":"m","usage":{"input_tokens":1,"output_tokens":2,"latency_ms":null}})",
         false},
        {event::AgentMessage{S, T, "k", "to_subagent", nlohmann::json("do it")},
         R"({"type":"agent_message",)" + st + R"(,"task_id":"k","direction":"to_subagent","content":"do it"})", false},
        {event::SessionError{S, T, std::nullopt, "provider_stream", "reset",
                             kc::failure<kc::FailureCode::provider_stream_cut>("walk", "m")},
         R"({"type":"session_error",)" + st +
             R"(,"turn_id":null,"scope":"provider_stream","error":"reset","failure":{"code":"provider_stream_cut","values":{"model":"m","provider":"walk"}}})",
         false},
        {event::ApprovalRequested{S, T, "ap", "shell.exec", "high", R"({"command":"ls"})"},
         R"({"type":"approval_requested",)" + st +
             R"(,"approval_id":"ap","tool_name":"shell.exec","risk_level":"high","request_json":"{\"command\":\"ls\"}"})",
         false},
        {event::InterruptedSessionDetected{S, T, "u"},
         R"({"type":"interrupted_session_detected",)" + st + R"(,"turn_id":"u"})", true},
        {event::TurnWaiting{S, T, "u", "agent_slot"},
         R"({"type":"turn_waiting",)" + st + R"(,"turn_id":"u","waiting_for":"agent_slot"})", false},
    };
    std::set<std::string_view> kinds;
    for (const auto& c : cases) {
        EXPECT_EQ(session_event_text(c.event), c.json);
        EXPECT_EQ(requests_tray_refresh(c.event), c.tray) << session_event_type(c.event);
        EXPECT_EQ(session_event_session_id(c.event), S);
        kinds.insert(session_event_type(c.event));
    }
    EXPECT_EQ(kinds.size(), 23u);
}

TEST(SessionEvent, EmitWithoutSinkDropsAndWithSinkDeliversInOrder) {
    emit_session_event(nullptr, event::SessionUpdated{S});  // nothing to see, must not crash

    std::mutex mutex;
    std::vector<std::string> seen;
    auto sink = make_session_event_sink([&](SessionEvent e) {
        std::lock_guard lock(mutex);
        seen.push_back(session_event_text(e));
    });
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> producers;
    for (int p = 0; p < kThreads; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                emit_session_event(sink, event::TextDelta{S, "t" + std::to_string(p), "u", "i", std::to_string(i)});
            }
        });
    }
    for (auto& t : producers) t.join();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
    // Each producer's events arrive in its own order.
    std::vector<int> next(kThreads, 0);
    for (const auto& text : seen) {
        auto j = nlohmann::json::parse(text);
        int p = std::stoi(j["thread_id"].get<std::string>().substr(1));
        EXPECT_EQ(j["text"], std::to_string(next[p]++));
    }
}

}  // namespace
}  // namespace kestrune::agent
