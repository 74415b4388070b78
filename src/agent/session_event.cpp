#include "agent/session_event.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/record_impl.hpp"

namespace kestrune::agent {

KESTRUNE_RECORD_FIELDS(TokenUsage, input_tokens, output_tokens, latency_ms)

namespace event {
KESTRUNE_RECORD_FIELDS(TurnStarted, session_id, thread_id, turn_id)
KESTRUNE_RECORD_FIELDS(TextDelta, session_id, thread_id, turn_id, item_id, text)
KESTRUNE_RECORD_FIELDS(ThinkingDelta, session_id, thread_id, turn_id, item_id, text)
KESTRUNE_RECORD_FIELDS(ThinkingStarted, session_id, thread_id, turn_id, item_id, model_call_id, started_at_ms)
KESTRUNE_RECORD_FIELDS(ThinkingCompleted, session_id, thread_id, turn_id, item_id, duration_ms, truncated)
KESTRUNE_RECORD_FIELDS(ToolCall, session_id, thread_id, turn_id, tool_call_id, tool_name, arguments)
KESTRUNE_RECORD_FIELDS(ToolResult, session_id, thread_id, tool_call_id, result, is_error, failure)
KESTRUNE_RECORD_FIELDS(TurnCompleted, session_id, thread_id, turn_id, usage)
KESTRUNE_RECORD_FIELDS(TurnFailed, session_id, thread_id, turn_id, error, failure)
KESTRUNE_RECORD_FIELDS(TurnRetrying, session_id, thread_id, turn_id, attempt, max_attempts, error, failure)
KESTRUNE_RECORD_FIELDS(SessionUpdated, session_id)
KESTRUNE_RECORD_FIELDS(TaskStarted, session_id, thread_id, task_id, title, assignee_agent_id)
KESTRUNE_RECORD_FIELDS(TaskCompleted, session_id, thread_id, task_id, result_item_id, usage)
KESTRUNE_RECORD_FIELDS(TaskFailed, session_id, thread_id, task_id, error, failure)
KESTRUNE_RECORD_FIELDS(TaskReview, session_id, thread_id, task_id, action, feedback, alternative_agent_id)
KESTRUNE_RECORD_FIELDS(ModelCallStarted, session_id, thread_id, turn_id, model_call_id, provider_id, model_id)
KESTRUNE_RECORD_FIELDS(ModelCallCompleted, session_id, thread_id, turn_id, model_call_id, status, usage, finish_reason,
                       error, failure)
KESTRUNE_RECORD_FIELDS(UsageReported, session_id, thread_id, turn_id, model_call_id, usage)
KESTRUNE_RECORD_FIELDS(AgentMessage, session_id, thread_id, task_id, direction, content)
KESTRUNE_RECORD_FIELDS(SessionError, session_id, thread_id, turn_id, scope, error, failure)
KESTRUNE_RECORD_FIELDS(ApprovalRequested, session_id, thread_id, approval_id, tool_name, risk_level, request_json)
KESTRUNE_RECORD_FIELDS(InterruptedSessionDetected, session_id, thread_id, turn_id)
KESTRUNE_RECORD_FIELDS(TurnWaiting, session_id, thread_id, turn_id, waiting_for)
}  // namespace event

namespace session_event_detail {

using OJ = nlohmann::ordered_json;

// "type" first, then the kind's fields as its record writes them.
template <class E>
OJ write_event(std::string_view type, const E& e) {
    OJ j = OJ::object();
    j["type"] = type;
    OJ fields = core::json::to_ordered(e);
    for (auto it = fields.begin(); it != fields.end(); ++it) j[it.key()] = std::move(it.value());
    return j;
}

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
    const std::string_view type = session_event_type(event);
    return std::visit([type](const auto& e) { return session_event_detail::write_event(type, e); }, event);
}

std::string session_event_text(const SessionEvent& event) { return core::json::dump(session_event_json(event)); }

bool requests_tray_refresh(const SessionEvent& event) {
    return std::holds_alternative<event::TurnStarted>(event) || std::holds_alternative<event::TurnCompleted>(event) ||
           std::holds_alternative<event::TurnFailed>(event) || std::holds_alternative<event::TaskStarted>(event) ||
           std::holds_alternative<event::TaskCompleted>(event) || std::holds_alternative<event::TaskFailed>(event) ||
           std::holds_alternative<event::InterruptedSessionDetected>(event);
}

SessionEventSink make_session_event_sink(std::function<void(const SessionEvent&)> fn) {
    return std::make_shared<const std::function<void(const SessionEvent&)>>(std::move(fn));
}

void emit_session_event(const SessionEventSink& sink, const SessionEvent& event) {
    if (sink && *sink) (*sink)(event);
}

}  // namespace kestrune::agent
