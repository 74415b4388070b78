// The store writers of a running turn: streamed text flushed into its items, the reasoning item
// closed once, executed tool calls stored as call and result items, and the closing rows of a
// failed turn and of the run's audit row. None of them fails the turn: store errors are dropped
// or logged as warnings.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/session_event.hpp"
#include "db/repository/item.hpp"
#include "db/repository/session.hpp"
#include "provider/json_box.hpp"
#include "tools/tool.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

// The session, thread and turn a write belongs to (hyphenated ids).
struct TurnIds {
    std::string session_id;
    std::string thread_id;
    std::string turn_id;
};

// The reasoning of the current model call.
struct ReasoningState {
    std::optional<std::string> item_id;  // absent until the model starts to think
    std::optional<int64_t> started_at_ms;
    std::string text;
    std::string model_call_id;
    std::optional<std::string> signature;
    bool closed = false;
};

// One executed tool call as the model gave it.
struct ToolCallRecord {
    std::string id;
    std::string name;
    provider::JsonBox arguments;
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

}  // namespace kestrune::agent
