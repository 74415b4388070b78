/*
 * Saves a turn's progress as JSON content in item rows and as numbered audit events.
 * write_turn_opening fills the ids and the run id in TurnState, and the later writers depend on
 * them; flushes then rewrite streamed text until update_streaming_item closes the reasoning, and
 * write_turn_completion or finish_turn_rows ends the turn. Audit events of a run share one
 * counter, which goes back to 0 when the run starts. store_turn_step groups the writes of one step
 * into a transaction, nested in a second one when the audit data has its own pool.
 */
#include "agent/turn_persistence.hpp"

#include <nlohmann/json.hpp>

#include "agent/model_context.hpp"
#include "core/failure.hpp"
#include "core/ignore_error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "db/pool.hpp"
#include "db/repository/run.hpp"
#include "db/repository/turn.hpp"

namespace kestrune::agent {


std::string streaming_content_json(std::string_view text) {
    // Written by hand, byte for byte as `dump` writes {"text": …}: every flush of a streamed answer
    // writes its whole text, and building a document for it copied the text twice more.
    std::string out;
    // The wrapper takes 11 bytes, 9 before the text and 2 after it, and the extra eighth leaves
    // room for escapes: 800 bytes of text reserve 912. Text with more escapes still works, as the
    // string grows.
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
    // A missing signature is stored as null instead of being left out, so closed reasoning has the
    // same five keys each time. Both branches are wrapped as JSON to give the conditional one
    // type.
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
    // Unlike "failure" below, this key is present for successes too, with null as its value.
    j["error"] = output.error ? nlohmann::json(*output.error) : nlohmann::json(nullptr);
    // What failed, as data for the page; left out for a success and a failure known only by its text.
    if (output.failure) j["failure"] = core::failure_json(*output.failure);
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
    // Closed reasoning is left out because update_streaming_item has already written its final
    // content; a flush after that would replace the duration and signature with bare text and set
    // the item back to streaming.
    if (reasoning.item_id && !reasoning.closed) {
        updates.push_back({*reasoning.item_id, streaming_content_json(reasoning.text)});
    }
    // A lost flush only delays the text: the next one writes all of it again.
    core::ignore_error(db::update_streaming_item_contents(pool, updates, env),
                       "answer flush lost; the next flush writes the whole text again");
    // The time moves on after a failed write as well, so a caller that spaces its flushes by this
    // value waits the usual gap before trying again.
    last_flush_ms = env.now_ms();
}

void update_streaming_item(db::Pool& pool, const SessionEventSink& sink, const TurnIds& ids,
                           ReasoningState& reasoning, bool truncated, db::ItemStatus status,
                           const db::StoreEnv& env) {
    // Makes the call harmless when the model never started to think and when the item is closed
    // already, so the paths that end a model call need not know which of them came first.
    if (!reasoning.item_id || reasoning.closed) return;
    // Set before the write, whose outcome is ignored: a second call returns above, so the event
    // goes out once, and later flushes skip the item.
    reasoning.closed = true;
    const int64_t now = env.now_ms();
    uint64_t duration_ms = 0;
    // The duration stays 0 when no start was recorded or the clock moved back. Without the
    // comparison, a start of 1000 and a now of 900 would give -100, which the unsigned cast turns
    // into a huge number.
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
    // The call item counts as completed even when the tool failed; the failure shows in the status
    // of the result item below.
    item.status = db::ItemStatus::Completed;
    item.phase = db::ItemPhase::Final;
    item.content_json = tool_call_content_json(call, risk);
    core::ignore_error(db::append_item(pool, item, env),
                       "tool call item not saved; the call's result still reaches the model");

    // The same NewItem is reused, so the session, thread, turn and phase carry over from the call
    // item. Any field that differs between the two has to be set again here.
    item.kind = db::ItemKind::ToolResult;
    item.role = db::ItemRole::Tool;
    item.status = output.success ? db::ItemStatus::Completed : db::ItemStatus::Failed;
    item.content_json = tool_result_content_json(call, output);
    core::ignore_error(db::append_item(pool, item, env),
                       "tool result item not saved; the result still reaches the model");
}

void finish_turn_rows(db::Pool& pool, std::string_view turn_id, std::string_view error_code,
                      std::string_view error_text, std::string_view thread_id, const db::StoreEnv& env) {
    // The two updates are tried independently: when the turn row cannot be saved, the thread is
    // still marked failed, so it does not stay shown as running for that reason.
    core::ignore_error(
        db::complete_turn(pool, turn_id, db::TurnStatus::Failed, std::string(error_code), std::string(error_text), env),
        "turn failure not saved; the failure is reported");
    core::ignore_error(db::update_thread_status(pool, thread_id, db::ThreadStatus::Failed, env),
                       "thread status not saved; the failure is reported");
}

void finish_agent_run(db::Pool* audit_pool, const std::optional<std::string>& run_id, std::string_view status,
                      const std::optional<std::string>& error_json, const db::StoreEnv& env) {
    // A run without an audit store or a run id is a normal case, so it returns without a log
    // entry.
    if (!audit_pool || !run_id) return;
    auto done = db::finish_agent_run(*audit_pool, *run_id, status, env.now_ms(), error_json);
    if (!done) {
        core::log::warn(kRuntimeLogTarget, "failed to finalize agent run audit",
                        {{"run_id", *run_id}, {"error", done.error().full_text()}});
    }
}

void persist_run_event(AgentRuntime& runtime, const std::optional<std::string>& run_id, int64_t& sequence,
                       std::string_view event_type, const nlohmann::json& payload) {
    if (!runtime.audit_pool || !run_id) return;
    // The number is taken before the insert, so a failed insert leaves a gap and its number is not
    // used again: if event 4 is lost, the next one is still 5. The order of the stored events
    // stays true to the order of the calls.
    const int64_t seq = sequence++;
    auto written =
        db::append_run_event(*runtime.audit_pool, *run_id, seq, event_type, core::json::dump(payload), runtime.env);
    if (!written) {
        core::log::warn(kRuntimeLogTarget, "failed to persist runtime audit event",
                        {{"run_id", *run_id}, {"error", written.error().full_text()}, {"event_type", event_type}});
    }
}

namespace turn_detail {

std::string json_text(const nlohmann::json& value) {
    return core::json::dump(value);
}

nlohmann::json opt_json(const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Goes through the JSON writer, so quotes and line breaks in the error are escaped and the result
// can be parsed again.
std::string error_json_text(std::string_view error) {
    return json_text(nlohmann::json{{"error", error}});
}

// Runs the writes of one step in a transaction on the store. If the audit data lives in another
// pool, its transaction is opened first and encloses the store's, so the store's part ends before
// the audit part does. When both pointers name the same pool, one transaction covers both kinds of
// rows and no second one is opened. An error from the writes is passed back through each level.
core::Status store_turn_step(AgentRuntime& rt, const std::function<core::Status()>& writes) {
    auto on_store = [&] { return rt.pool->transaction([&](db::Conn&) { return writes(); }); };
    if (rt.audit_pool && rt.audit_pool != rt.pool) {
        return rt.audit_pool->transaction([&](db::Conn&) { return on_store(); });
    }
    return on_store();
}

// Numbers the event from the turn's own counter, so events follow the order of these calls.
// Without a run id nothing is written and the counter stays where it is.
void TurnState::persist(std::string_view type, const nlohmann::json& payload) {
    persist_run_event(rt, run_id, sequence, type, payload);
}

std::vector<provider::ContentPart> user_message_parts(const TurnRequest& req) {
    return provider::text_then_parts(req.user_text,
                                     req.user_parts ? *req.user_parts : std::vector<provider::ContentPart>{});
}

// The user's message, written once. A message whose media no model takes keeps its parts as
// attached and its text as what any later turn sends a model for it.
core::Status store_user_item(TurnState& st) {
    const TurnRequest& req = st.req;
    auto content = nlohmann::json::object();
    content["text"] = req.user_text;
    // Three shapes are stored. With gather_evidence the parts hold just the attachments and the
    // text goes under its own member; otherwise attached parts are stored with the typed text in
    // front of them; a plain message has "text" alone.
    if (req.gather_evidence) {
        content["parts"] =
            provider::content_parts_to_json(req.user_parts.value_or(std::vector<provider::ContentPart>{}));
        content[std::string(kModelTextMember)] = req.user_text;
    } else if (req.user_parts) {
        content["parts"] = provider::content_parts_to_json(user_message_parts(req));
    }
    const db::NewItem item{.session_id = req.session_id,
                           .thread_id = req.thread_id,
                           .turn_id = st.ids.turn_id,
                           .kind = db::ItemKind::Message,
                           .role = db::ItemRole::User,
                           .phase = db::ItemPhase::Final,
                           .status = db::ItemStatus::Completed,
                           .content_json = json_text(content)};
    // The item needs st.ids.turn_id, so the turn row must exist by now. The link comes second
    // because it uses the id that the append gives back, and a failure of either one fails the
    // whole step.
    auto stored = TRY(db::append_item(st.pool(), item, st.rt.env));
    TRY(db::set_turn_first_user_item(st.pool(), st.ids.turn_id, stored.id));
    st.first_user_item_id = stored.id;
    return {};
}

core::Status write_turn_opening(TurnState& st, TurnOpening upto) {
    AgentRuntime& rt = st.rt;
    const TurnRequest& req = st.req;
    // The opening may be written in one call or in two. From pending up to turn_rows_stored, this
    // writes the turn row, the thread status and the user item; a later call up to stored then
    // adds just the audit run and sets the thread status again. Testing st.opening keeps that
    // second call from creating another turn and another user item.
    const bool turn_rows = st.opening == TurnOpening::pending;
    if (turn_rows) {
        auto turn = TRY(db::create_turn(st.pool(), req.thread_id, rt.env));
        // Everything below reads st.ids, including the audit run and the user item, so it is
        // filled as soon as the turn has its id.
        st.ids = TurnIds{req.session_id, req.thread_id, turn.id};
    }
    if (upto == TurnOpening::stored) {
        if (rt.audit_pool) {
            auto started = db::start_agent_run(*rt.audit_pool, req.thread_id, st.ids.turn_id, req.settings.agent_id,
                                               rt.env);
            if (started) {
                st.run_id = *started;
            } else {
                // A failed audit row does not fail the turn. The run still gets an id of its own,
                // so the events that follow are attempted under it and their warnings can be
                // matched to this one; with no id they would be skipped without a trace.
                st.run_id = rt.env.next_id();
                core::log::warn(kRuntimeLogTarget, "failed to start agent run audit",
                                {{"run_id", *st.run_id}, {"error", started.error().full_text()}});
            }
        }
        // Reset just before the first event, which makes "run.started" number 0 of its run.
        st.sequence = 0;
        st.persist("run.started", nlohmann::json{{"thread_id", req.thread_id},
                                                 {"turn_id", st.ids.turn_id},
                                                 {"agent_id", opt_json(req.settings.agent_id)}});
    }
    TRY(db::update_thread_status(st.pool(), req.thread_id, db::ThreadStatus::Running, rt.env));
    if (turn_rows) TRY(store_user_item(st));
    return {};
}

core::Result<std::optional<TitleWork>> write_turn_completion(TurnState& st,
                                                             const std::optional<std::string>& answer_item_id) {
    AgentRuntime& rt = st.rt;
    const TurnRequest& req = st.req;
    // Comes first because it is the one write here that can fail the step: on an error, none of
    // the closing rows below has been touched.
    if (answer_item_id) TRY(db::set_turn_final_agent_item(st.pool(), st.ids.turn_id, *answer_item_id));
    core::ignore_error(
        db::complete_turn(st.pool(), st.ids.turn_id, db::TurnStatus::Completed, std::nullopt, std::nullopt, rt.env),
        "turn completion not saved; the answer is stored");
    // Written while st.run_id still names an open run; the call after it closes the run's own row.
    st.persist("run.completed", nlohmann::json{{"input_tokens", st.input_tokens_total},
                                               {"output_tokens", st.output_tokens_total},
                                               {"rounds", st.rounds}});
    finish_agent_run(rt.audit_pool.get(), st.run_id, "completed", std::nullopt, rt.env);
    core::ignore_error(db::update_thread_status(st.pool(), req.thread_id, db::ThreadStatus::WaitingInput, rt.env),
                       "thread status not saved; the answer is stored");
    core::ignore_error(db::touch_session_recency(st.pool(), req.session_id, rt.env.now_ms()),
                       "session recency not saved; it only orders the sidebar");
    // Whether the session wants a title, read here on the step's own connection: most turns end
    // in a session that has one, and then no title task starts at all.
    auto title_work = read_title_work(st.pool(), req.session_id, req.thread_id);
    if (!title_work) {
        core::log::warn(kRuntimeLogTarget, "session title not checked; the answer is stored",
                        {{"session_id", req.session_id}, {"error", title_work.error().message()}});
        // An unread title counts as no title work. Returning the error would fail the step and,
        // with it, an answer that is already stored.
        return std::optional<TitleWork>{};
    }
    return std::move(*title_work);
}

}  // namespace turn_detail

}  // namespace kestrune::agent
