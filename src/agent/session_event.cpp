#include "agent/session_event.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace kestrune::agent {

namespace session_event_detail {

using OJ = nlohmann::ordered_json;

OJ usage_json(const TokenUsage& usage) {
    OJ j = OJ::object();
    j["input_tokens"] = usage.input_tokens;
    j["output_tokens"] = usage.output_tokens;
    j["latency_ms"] = usage.latency_ms ? OJ(*usage.latency_ms) : OJ(nullptr);
    return j;
}

OJ opt_usage(const std::optional<TokenUsage>& usage) { return usage ? usage_json(*usage) : OJ(nullptr); }

OJ opt_text(const std::optional<std::string>& text) { return text ? OJ(*text) : OJ(nullptr); }

// Free-form values (tool arguments, results, message contents) keep their own key order.
OJ embed(const provider::JsonBox& value) { return core::json::to_ordered_value(*value); }

OJ start(std::string_view type, const std::string& session_id, const std::string& thread_id) {
    OJ j = OJ::object();
    j["type"] = type;
    j["session_id"] = session_id;
    j["thread_id"] = thread_id;
    return j;
}

struct Writer {
    OJ operator()(const event::TurnStarted& e) const {
        OJ j = start("turn_started", e.session_id, e.thread_id);
        j["turn_id"] = e.turn_id;
        return j;
    }
    OJ operator()(const event::TextDelta& e) const {
        OJ j = start("text_delta", e.session_id, e.thread_id);
        j["turn_id"] = e.turn_id;
        j["item_id"] = e.item_id;
        j["text"] = e.text;
        return j;
    }
    OJ operator()(const event::ThinkingDelta& e) const {
        OJ j = start("thinking_delta", e.session_id, e.thread_id);
        j["turn_id"] = e.turn_id;
        j["item_id"] = e.item_id;
        j["text"] = e.text;
        return j;
    }
    OJ operator()(const event::ThinkingStarted& e) const {
        OJ j = start("thinking_started", e.session_id, e.thread_id);
        j["turn_id"] = e.turn_id;
        j["item_id"] = e.item_id;
        j["model_call_id"] = e.model_call_id;
        j["started_at_ms"] = e.started_at_ms;
        return j;
    }
    OJ operator()(const event::ThinkingCompleted& e) const {
        OJ j = start("thinking_completed", e.session_id, e.thread_id);
        j["turn_id"] = e.turn_id;
        j["item_id"] = e.item_id;
        j["duration_ms"] = e.duration_ms;
        j["truncated"] = e.truncated;
        return j;
    }
    OJ operator()(const event::ToolCall& e) const {
        OJ j = start("tool_call", e.session_id, e.thread_id);
        j["turn_id"] = e.turn_id;
        j["tool_call_id"] = e.tool_call_id;
        j["tool_name"] = e.tool_name;
        j["arguments"] = embed(e.arguments);
        return j;
    }
    OJ operator()(const event::ToolResult& e) const {
        OJ j = start("tool_result", e.session_id, e.thread_id);
        j["tool_call_id"] = e.tool_call_id;
        j["result"] = embed(e.result);
        j["is_error"] = e.is_error;
        return j;
    }
    OJ operator()(const event::TurnCompleted& e) const {
        OJ j = start("turn_completed", e.session_id, e.thread_id);
        j["turn_id"] = e.turn_id;
        j["usage"] = opt_usage(e.usage);
        return j;
    }
    OJ operator()(const event::TurnFailed& e) const {
        OJ j = start("turn_failed", e.session_id, e.thread_id);
        j["turn_id"] = e.turn_id;
        j["error"] = e.error;
        return j;
    }
    OJ operator()(const event::TurnRetrying& e) const {
        OJ j = start("turn_retrying", e.session_id, e.thread_id);
        j["turn_id"] = e.turn_id;
        j["attempt"] = e.attempt;
        j["max_attempts"] = e.max_attempts;
        j["error"] = e.error;
        return j;
    }
    OJ operator()(const event::SessionUpdated& e) const {
        OJ j = OJ::object();
        j["type"] = "session_updated";
        j["session_id"] = e.session_id;
        return j;
    }
    OJ operator()(const event::TaskStarted& e) const {
        OJ j = start("task_started", e.session_id, e.thread_id);
        j["task_id"] = e.task_id;
        j["title"] = e.title;
        j["assignee_agent_id"] = e.assignee_agent_id;
        return j;
    }
    OJ operator()(const event::TaskCompleted& e) const {
        OJ j = start("task_completed", e.session_id, e.thread_id);
        j["task_id"] = e.task_id;
        j["result_item_id"] = opt_text(e.result_item_id);
        j["usage"] = opt_usage(e.usage);
        return j;
    }
    OJ operator()(const event::TaskFailed& e) const {
        OJ j = start("task_failed", e.session_id, e.thread_id);
        j["task_id"] = e.task_id;
        j["error"] = e.error;
        return j;
    }
    OJ operator()(const event::TaskReview& e) const {
        OJ j = start("task_review", e.session_id, e.thread_id);
        j["task_id"] = e.task_id;
        j["action"] = e.action;
        j["feedback"] = opt_text(e.feedback);
        j["alternative_agent_id"] = opt_text(e.alternative_agent_id);
        return j;
    }
    OJ operator()(const event::ModelCallStarted& e) const {
        OJ j = start("model_call_started", e.session_id, e.thread_id);
        j["turn_id"] = e.turn_id;
        j["model_call_id"] = e.model_call_id;
        j["provider_id"] = opt_text(e.provider_id);
        j["model_id"] = opt_text(e.model_id);
        return j;
    }
    OJ operator()(const event::ModelCallCompleted& e) const {
        OJ j = start("model_call_completed", e.session_id, e.thread_id);
        j["turn_id"] = e.turn_id;
        j["model_call_id"] = e.model_call_id;
        j["status"] = e.status;
        j["usage"] = opt_usage(e.usage);
        j["finish_reason"] = opt_text(e.finish_reason);
        j["error"] = opt_text(e.error);
        return j;
    }
    OJ operator()(const event::UsageReported& e) const {
        OJ j = start("usage_reported", e.session_id, e.thread_id);
        j["turn_id"] = e.turn_id;
        j["model_call_id"] = e.model_call_id;
        j["usage"] = usage_json(e.usage);
        return j;
    }
    OJ operator()(const event::AgentMessage& e) const {
        OJ j = start("agent_message", e.session_id, e.thread_id);
        j["task_id"] = e.task_id;
        j["direction"] = e.direction;
        j["content"] = embed(e.content);
        return j;
    }
    OJ operator()(const event::SessionError& e) const {
        OJ j = start("session_error", e.session_id, e.thread_id);
        j["turn_id"] = opt_text(e.turn_id);
        j["scope"] = e.scope;
        j["error"] = e.error;
        return j;
    }
    OJ operator()(const event::ApprovalRequested& e) const {
        OJ j = start("approval_requested", e.session_id, e.thread_id);
        j["approval_id"] = e.approval_id;
        j["tool_name"] = e.tool_name;
        j["risk_level"] = e.risk_level;
        j["request_json"] = e.request_json;
        return j;
    }
    OJ operator()(const event::InterruptedSessionDetected& e) const {
        OJ j = start("interrupted_session_detected", e.session_id, e.thread_id);
        j["turn_id"] = e.turn_id;
        return j;
    }
    OJ operator()(const event::TurnWaiting& e) const {
        OJ j = start("turn_waiting", e.session_id, e.thread_id);
        j["turn_id"] = e.turn_id;
        j["waiting_for"] = e.waiting_for;
        return j;
    }
};

constexpr std::string_view kTypeNames[] = {
    "turn_started",       "text_delta",         "thinking_delta", "thinking_started",
    "thinking_completed", "tool_call",          "tool_result",    "turn_completed",
    "turn_failed",        "turn_retrying",      "session_updated", "task_started",
    "task_completed",     "task_failed",        "task_review",    "model_call_started",
    "model_call_completed", "usage_reported",   "agent_message",  "session_error",
    "approval_requested", "interrupted_session_detected", "turn_waiting"};
static_assert(std::size(kTypeNames) == std::variant_size_v<SessionEvent>);

}  // namespace session_event_detail

std::string_view session_event_type(const SessionEvent& event) {
    return session_event_detail::kTypeNames[event.index()];
}

const std::string& session_event_session_id(const SessionEvent& event) {
    return std::visit([](const auto& e) -> const std::string& { return e.session_id; }, event);
}

nlohmann::ordered_json session_event_json(const SessionEvent& event) {
    return std::visit(session_event_detail::Writer{}, event);
}

std::string session_event_text(const SessionEvent& event) { return core::json::dump(session_event_json(event)); }

bool requests_tray_refresh(const SessionEvent& event) {
    return std::holds_alternative<event::TurnStarted>(event) || std::holds_alternative<event::TurnCompleted>(event) ||
           std::holds_alternative<event::TurnFailed>(event) || std::holds_alternative<event::TaskStarted>(event) ||
           std::holds_alternative<event::TaskCompleted>(event) || std::holds_alternative<event::TaskFailed>(event) ||
           std::holds_alternative<event::InterruptedSessionDetected>(event);
}

SessionEventSink make_session_event_sink(std::function<void(SessionEvent)> fn) {
    return std::make_shared<const std::function<void(SessionEvent)>>(std::move(fn));
}

void emit_session_event(const SessionEventSink& sink, SessionEvent event) {
    if (sink && *sink) (*sink)(std::move(event));
}

}  // namespace kestrune::agent
