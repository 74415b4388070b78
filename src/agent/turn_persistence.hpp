// The store writers of a running turn: the rows that open and close the turn, streamed text
// flushed into its items, the reasoning item closed once, executed tool calls stored as call and
// result items, the run's audit events, and the closing rows of a failed turn and of the run's
// audit row. Only the opening rows and the linked answer fail the turn; other store errors are
// dropped or logged as warnings.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session_event.hpp"
#include "agent/session_title.hpp"
#include "agent/turn_request.hpp"
#include "agent/turn_state.hpp"
#include "core/enum_text.hpp"
#include "core/result.hpp"
#include "db/repository/item.hpp"
#include "db/repository/session.hpp"
#include "provider/json_box.hpp"
#include "tools/tool.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

// The reasoning of the current model call.
struct ReasoningState {
    std::optional<std::string> item_id;  // absent until the model starts to think
    std::optional<int64_t> started_at_ms;
    std::string text;
    std::string model_call_id;
    std::optional<std::string> signature;
    bool closed = false;
};

// Content texts, compact with keys in ascending byte order.
std::string streaming_content_json(std::string_view text);
std::string closed_reasoning_content_json(const ReasoningState& state, uint64_t duration_ms, bool truncated);
std::string tool_call_content_json(const ToolCallRecord& call, tools::RiskLevel risk);
std::string tool_result_content_json(const ToolCallRecord& call, const tools::ToolOutput& output);

// Writes {"text"} with status "streaming" into the assistant item and, when one is open, the
// reasoning item, in one transaction with one timestamp; then sets last_flush_ms to now,
// whatever happened.
void flush_streaming_items(db::Pool& pool, std::string_view assistant_item_id, std::string_view assistant_text,
                           const ReasoningState& reasoning, int64_t& last_flush_ms, const db::StoreEnv& env = {});

// Closes the open reasoning item once (content with duration, model call, signature, text,
// truncated; the given status) and emits thinking_completed, also when the write failed.
void update_streaming_item(db::Pool& pool, const SessionEventSink& sink, const TurnIds& ids,
                           ReasoningState& reasoning, bool truncated, db::ItemStatus status,
                           const db::StoreEnv& env = {});

// Appends the tool-call item and the tool-result item; a failed append does not stop the other.
void persist_tool_items(db::Pool& pool, const TurnIds& ids, const ToolCallRecord& call, tools::RiskLevel risk,
                        const tools::ToolOutput& output, const db::StoreEnv& env = {});

// Marks the turn failed (code, text stored unchanged as error_json) and then its thread failed.
void finish_turn_rows(db::Pool& pool, std::string_view turn_id, std::string_view error_code,
                      std::string_view error_text, std::string_view thread_id, const db::StoreEnv& env = {});

// Closes the run's audit row; nothing without an audit store or a run id. A store error is
// logged as the warning "failed to finalize agent run audit".
void finish_agent_run(db::Pool* audit_pool, const std::optional<std::string>& run_id, std::string_view status,
                      const std::optional<std::string>& error_json, const db::StoreEnv& env = {});

// Writes one run_events row with the counter's value as sequence, then increments the counter;
// nothing without an audit pool or run id. A failed insert is logged and ignored.
void persist_run_event(AgentRuntime& runtime, const std::optional<std::string>& run_id, int64_t& sequence,
                       std::string_view event_type, const nlohmann::json& payload);

// The word a call's rows store for a finish reason or an error kind: its text with the words run
// together ("tool_calls" gives "toolcalls", "rate_limit" gives "ratelimit").
template <core::TextEnum E>
std::string stored_word(E value) {
    std::string out;
    for (char c : core::enum_text(value)) {
        if (c != '_') out += c;
    }
    return out;
}

namespace turn_detail {

// The user message: the typed text as its first part when there is any, then the attached parts.
std::vector<provider::ContentPart> user_message_parts(const TurnRequest& req);

// The rows that open the turn, inside the caller's store step, from where `st.opening` stands up
// to `upto` (`turn_rows_stored` or `stored`): the turn row, the run's audit row and "run.started"
// (up to `stored` only), the thread "running", and the user item linked to the turn. Sets the
// turn's ids and run id; `st.opening` is the caller's to move once the step is kept.
core::Status write_turn_opening(TurnState& st, TurnOpening upto);

// The rows that close a completed turn, inside the caller's store step: the answer linked to the
// turn, the turn completed, "run.completed" with the turn's totals, the run closed, the thread
// waiting for input and the session's recency. Only the link of the answer fails the step. Gives
// what the session's title still needs: none when the session has a title of its own, or when
// that could not be read (logged).
core::Result<std::optional<TitleWork>> write_turn_completion(TurnState& st,
                                                             const std::optional<std::string>& answer_item_id);

}  // namespace turn_detail

}  // namespace kestrune::agent
