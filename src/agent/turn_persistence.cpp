#include "agent/turn_persistence.hpp"

#include <nlohmann/json.hpp>

#include "core/ignore_error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "db/pool.hpp"
#include "db/repository/run.hpp"
#include "db/repository/turn.hpp"

namespace kestrune::agent {

namespace turn_persistence_detail {
constexpr std::string_view kLogTarget = "kestrune_agent::runtime";
}

std::string streaming_content_json(std::string_view text) {
    // Written by hand, byte for byte as `dump` writes {"text": …}: every flush of a streamed answer
    // writes its whole text, and building a document for it copied the text twice more.
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 12);
    out += "{\"text\":\"";
    core::json::append_string_body(out, text);
    out += "\"}";
    return out;
}

std::string closed_reasoning_content_json(const ReasoningState& state, uint64_t duration_ms, bool truncated) {
    nlohmann::json j = nlohmann::json::object();
    j["duration_ms"] = duration_ms;
    j["model_call_id"] = state.model_call_id;
    j["signature"] = state.signature ? nlohmann::json(*state.signature) : nlohmann::json(nullptr);
    j["text"] = state.text;
    j["truncated"] = truncated;
    return core::json::dump(j);
}

std::string tool_call_content_json(const ToolCallRecord& call, tools::RiskLevel risk) {
    nlohmann::json j = nlohmann::json::object();
    j["arguments"] = *call.arguments;
    j["name"] = call.name;
    j["risk_level"] = std::string(domain::as_str(risk));
    j["tool_call_id"] = call.id;
    return core::json::dump(j);
}

std::string tool_result_content_json(const ToolCallRecord& call, const tools::ToolOutput& output) {
    nlohmann::json j = nlohmann::json::object();
    j["error"] = output.error ? nlohmann::json(*output.error) : nlohmann::json(nullptr);
    j["name"] = call.name;
    j["output"] = *output.output;
    j["success"] = output.success;
    j["tool_call_id"] = call.id;
    return core::json::dump(j);
}

void flush_streaming_items(db::Pool& pool, std::string_view assistant_item_id, std::string_view assistant_text,
                           const ReasoningState& reasoning, int64_t& last_flush_ms, const db::StoreEnv& env) {
    std::vector<db::ItemContentUpdate> updates;
    updates.push_back({std::string(assistant_item_id), streaming_content_json(assistant_text)});
    if (reasoning.item_id && !reasoning.closed) {
        updates.push_back({*reasoning.item_id, streaming_content_json(reasoning.text)});
    }
    // A lost flush only delays the text: the next one writes all of it again.
    core::ignore_error(db::update_streaming_item_contents(pool, updates, env),
                       "answer flush lost; the next flush writes the whole text again");
    last_flush_ms = env.now_ms();
}

void update_streaming_item(db::Pool& pool, const SessionEventSink& sink, const TurnIds& ids,
                           ReasoningState& reasoning, bool truncated, db::ItemStatus status,
                           const db::StoreEnv& env) {
    if (!reasoning.item_id || reasoning.closed) return;
    reasoning.closed = true;
    const int64_t now = env.now_ms();
    uint64_t duration_ms = 0;
    if (reasoning.started_at_ms && now > *reasoning.started_at_ms) {
        duration_ms = static_cast<uint64_t>(now - *reasoning.started_at_ms);
    }
    core::ignore_error(
        db::update_item_content(pool, *reasoning.item_id,
                                closed_reasoning_content_json(reasoning, duration_ms, truncated), status, env),
        "closed reasoning not saved; the turn goes on");
    emit_session_event(sink, event::ThinkingCompleted{ids.session_id, ids.thread_id, ids.turn_id, *reasoning.item_id,
                                                      duration_ms, truncated});
}

void persist_tool_items(db::Pool& pool, const TurnIds& ids, const ToolCallRecord& call, tools::RiskLevel risk,
                        const tools::ToolOutput& output, const db::StoreEnv& env) {
    db::NewItem item;
    item.session_id = ids.session_id;
    item.thread_id = ids.thread_id;
    item.turn_id = ids.turn_id;
    item.kind = db::ItemKind::ToolCall;
    item.role = db::ItemRole::Assistant;
    item.status = db::ItemStatus::Completed;
    item.phase = db::ItemPhase::Final;
    item.content_json = tool_call_content_json(call, risk);
    core::ignore_error(db::append_item(pool, item, env),
                       "tool call item not saved; the call's result still reaches the model");

    item.kind = db::ItemKind::ToolResult;
    item.role = db::ItemRole::Tool;
    item.status = output.success ? db::ItemStatus::Completed : db::ItemStatus::Failed;
    item.content_json = tool_result_content_json(call, output);
    core::ignore_error(db::append_item(pool, item, env),
                       "tool result item not saved; the result still reaches the model");
}

void finish_turn_rows(db::Pool& pool, std::string_view turn_id, std::string_view error_code,
                      std::string_view error_text, std::string_view thread_id, const db::StoreEnv& env) {
    core::ignore_error(
        db::complete_turn(pool, turn_id, db::TurnStatus::Failed, std::string(error_code), std::string(error_text), env),
        "turn failure not saved; the failure is reported");
    core::ignore_error(db::update_thread_status(pool, thread_id, db::ThreadStatus::Failed, env),
                       "thread status not saved; the failure is reported");
}

void finish_agent_run(db::Pool* audit_pool, const std::optional<std::string>& run_id, std::string_view status,
                      const std::optional<std::string>& error_json, const db::StoreEnv& env) {
    if (!audit_pool || !run_id) return;
    auto done = db::finish_agent_run(*audit_pool, *run_id, status, env.now_ms(), error_json);
    if (!done) {
        core::log::warn(turn_persistence_detail::kLogTarget, "failed to finalize agent run audit",
                        {{"run_id", *run_id}, {"error", done.error().full_text()}});
    }
}

}  // namespace kestrune::agent
