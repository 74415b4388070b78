// SessionEvent: the live event of a session (22 kinds, tagged by "type"), the usage record it
// carries, and the optional shared sink that producers hand every event to. Producers: the turn
// engine, the team task runner, the start-up replay of interrupted sessions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/failure.hpp"
#include "core/record.hpp"
#include "provider/json_box.hpp"

namespace kestrune::agent {

struct TokenUsage {
    uint32_t input_tokens = 0;
    uint32_t output_tokens = 0;
    std::optional<uint64_t> latency_ms;
    bool operator==(const TokenUsage&) const = default;
};
KESTRUNE_RECORD(TokenUsage)

namespace event {

// Every kind starts with session_id; all but SessionUpdated continue with thread_id. The fields
// are written in declaration order after "type".
struct TurnStarted {
    std::string session_id, thread_id, turn_id;
    bool operator==(const TurnStarted&) const = default;
};
KESTRUNE_RECORD(TurnStarted)
struct TextDelta {
    std::string session_id, thread_id, turn_id, item_id, text;
    bool operator==(const TextDelta&) const = default;
};
KESTRUNE_RECORD(TextDelta)
struct ThinkingDelta {
    std::string session_id, thread_id, turn_id, item_id, text;
    bool operator==(const ThinkingDelta&) const = default;
};
KESTRUNE_RECORD(ThinkingDelta)
struct ThinkingStarted {
    std::string session_id, thread_id, turn_id, item_id, model_call_id;
    int64_t started_at_ms = 0;
    bool operator==(const ThinkingStarted&) const = default;
};
KESTRUNE_RECORD(ThinkingStarted)
struct ThinkingCompleted {
    std::string session_id, thread_id, turn_id, item_id;
    uint64_t duration_ms = 0;
    bool truncated = false;
    bool operator==(const ThinkingCompleted&) const = default;
};
KESTRUNE_RECORD(ThinkingCompleted)
struct ToolCall {
    std::string session_id, thread_id, turn_id, tool_call_id, tool_name;
    provider::JsonBox arguments;
    bool operator==(const ToolCall&) const = default;
};
KESTRUNE_RECORD(ToolCall)
struct ToolResult {
    std::string session_id, thread_id, tool_call_id;
    provider::JsonBox result;
    bool is_error = false;
    std::optional<core::Failure> failure;  // what failed, when the call failed and it is known
    bool operator==(const ToolResult&) const = default;
};
KESTRUNE_RECORD(ToolResult)
struct TurnCompleted {
    std::string session_id, thread_id, turn_id;
    std::optional<TokenUsage> usage;
    bool operator==(const TurnCompleted&) const = default;
};
KESTRUNE_RECORD(TurnCompleted)
struct TurnFailed {
    std::string session_id, thread_id, turn_id, error;
    core::Failure failure;  // what failed, as data for the page
    bool operator==(const TurnFailed&) const = default;
};
KESTRUNE_RECORD(TurnFailed)
struct TurnRetrying {
    std::string session_id, thread_id, turn_id;
    uint32_t attempt = 0;
    uint32_t max_attempts = 0;
    std::string error;
    core::Failure failure;
    bool operator==(const TurnRetrying&) const = default;
};
KESTRUNE_RECORD(TurnRetrying)
struct SessionUpdated {
    std::string session_id;
    bool operator==(const SessionUpdated&) const = default;
};
KESTRUNE_RECORD(SessionUpdated)
struct TaskStarted {
    std::string session_id, thread_id, task_id, title, assignee_agent_id;
    bool operator==(const TaskStarted&) const = default;
};
KESTRUNE_RECORD(TaskStarted)
struct TaskCompleted {
    std::string session_id, thread_id, task_id;
    std::optional<std::string> result_item_id;
    std::optional<TokenUsage> usage;
    bool operator==(const TaskCompleted&) const = default;
};
KESTRUNE_RECORD(TaskCompleted)
struct TaskFailed {
    std::string session_id, thread_id, task_id, error;
    core::Failure failure;
    bool operator==(const TaskFailed&) const = default;
};
KESTRUNE_RECORD(TaskFailed)
struct TaskReview {
    std::string session_id, thread_id, task_id, action;
    std::optional<std::string> feedback;
    std::optional<std::string> alternative_agent_id;
    bool operator==(const TaskReview&) const = default;
};
KESTRUNE_RECORD(TaskReview)
struct ModelCallStarted {
    std::string session_id, thread_id, turn_id, model_call_id;
    std::optional<std::string> provider_id;
    std::optional<std::string> model_id;
    bool operator==(const ModelCallStarted&) const = default;
};
KESTRUNE_RECORD(ModelCallStarted)
struct ModelCallCompleted {
    std::string session_id, thread_id, turn_id, model_call_id, status;
    std::optional<TokenUsage> usage;
    std::optional<std::string> finish_reason;
    std::optional<std::string> error;
    std::optional<core::Failure> failure;  // with the error of a failed call
    bool operator==(const ModelCallCompleted&) const = default;
};
KESTRUNE_RECORD(ModelCallCompleted)
struct UsageReported {
    std::string session_id, thread_id, turn_id, model_call_id;
    TokenUsage usage;
    bool operator==(const UsageReported&) const = default;
};
KESTRUNE_RECORD(UsageReported)
struct AgentMessage {
    std::string session_id, thread_id, task_id, direction;  // "to_subagent" or "from_subagent"
    provider::JsonBox content;
    bool operator==(const AgentMessage&) const = default;
};
KESTRUNE_RECORD(AgentMessage)
struct SessionError {
    std::string session_id, thread_id;
    std::optional<std::string> turn_id;
    std::string scope, error;
    core::Failure failure;
    bool operator==(const SessionError&) const = default;
};
KESTRUNE_RECORD(SessionError)
struct ApprovalRequested {
    std::string session_id, thread_id, approval_id, tool_name, risk_level;
    std::string request_json;  // written as a JSON string, not embedded
    bool operator==(const ApprovalRequested&) const = default;
};
KESTRUNE_RECORD(ApprovalRequested)
struct InterruptedSessionDetected {
    std::string session_id, thread_id, turn_id;
    bool operator==(const InterruptedSessionDetected&) const = default;
};
KESTRUNE_RECORD(InterruptedSessionDetected)
// The turn waits for a free slot ("agent_slot": the agent's parallel-turn limit is taken); the
// wait does not count against the turn's time limit and ends with the next model_call_started.
struct TurnWaiting {
    std::string session_id, thread_id, turn_id;
    std::string waiting_for;
    bool operator==(const TurnWaiting&) const = default;
};
KESTRUNE_RECORD(TurnWaiting)

}  // namespace event

// The 22 kinds in their declared order.
using SessionEvent =
    std::variant<event::TurnStarted, event::TextDelta, event::ThinkingDelta, event::ThinkingStarted,
                 event::ThinkingCompleted, event::ToolCall, event::ToolResult, event::TurnCompleted,
                 event::TurnFailed, event::TurnRetrying, event::SessionUpdated, event::TaskStarted,
                 event::TaskCompleted, event::TaskFailed, event::TaskReview, event::ModelCallStarted,
                 event::ModelCallCompleted, event::UsageReported, event::AgentMessage, event::SessionError,
                 event::ApprovalRequested, event::InterruptedSessionDetected, event::TurnWaiting>;

// The "type" text of the event's kind ("turn_started", ...).
std::string_view session_event_type(const SessionEvent& event);
const std::string& session_event_session_id(const SessionEvent& event);

// The JSON form: "type" first, then the kind's fields in order; absent optionals as null.
nlohmann::ordered_json session_event_json(const SessionEvent& event);
// The same as compact text (the "session-event" payload).
std::string session_event_text(const SessionEvent& event);

// True for the kinds after which the send-path and team sinks refresh the tray's recent list:
// turn_started, turn_completed, turn_failed, task_started, task_completed, task_failed,
// interrupted_session_detected.
bool requests_tray_refresh(const SessionEvent& event);

// The optional sink of a run: called inline on the producer's thread, from several threads at
// once; it must return promptly and copy what it keeps of the event, which lives only for the
// call (a streamed answer's producer reuses one event for all its deltas).
using SessionEventSink = std::shared_ptr<const std::function<void(const SessionEvent&)>>;

SessionEventSink make_session_event_sink(std::function<void(const SessionEvent&)> fn);

// Hands the event to the sink, or drops it when there is none.
void emit_session_event(const SessionEventSink& sink, const SessionEvent& event);

}  // namespace kestrune::agent
