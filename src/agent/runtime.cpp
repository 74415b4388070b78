#include "agent/runtime.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "agent/model_context.hpp"
#include "agent/session_title.hpp"
#include "agent/tool_definitions.hpp"
#include "agent/workspace_rules.hpp"
#include "core/ignore_error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "db/pool.hpp"
#include "db/repository/item.hpp"
#include "db/repository/run.hpp"
#include "db/repository/usage.hpp"
#include "provider/stream_event.hpp"
#include "security/redact.hpp"

namespace kestrune::agent {

namespace turn_detail {

// What the time-limit wrapper needs to close a turn that it abandoned.
struct TurnProgress {
    using Clock = std::chrono::steady_clock;
    std::mutex mu;
    std::optional<std::string> turn_id;
    std::optional<std::string> run_id;
    bool closed = false;  // the turn reached one of its own ends (rows written)
    // Time spent queued at the call gates: the turn's time limit covers its own run only.
    std::optional<Clock::time_point> waiting_since;
    Clock::duration waited{};

    void begin_wait() {
        std::lock_guard lock(mu);
        if (!waiting_since) waiting_since = Clock::now();
    }
    void end_wait() {
        std::lock_guard lock(mu);
        if (waiting_since) waited += Clock::now() - *waiting_since;
        waiting_since.reset();
    }
    Clock::duration queued() {
        std::lock_guard lock(mu);
        return waited + (waiting_since ? Clock::now() - *waiting_since : Clock::duration{});
    }
};

// A turn-ending failure that the sound ends close with a code.
struct TurnEnd {
    std::string error;
    std::optional<std::string> close_code;  // "circuit_open" / "store_error" / "invalid_input": close the rows
};

std::unexpected<TurnEnd> end_with(std::string error, std::optional<std::string> code = std::nullopt) {
    return std::unexpected<TurnEnd>(TurnEnd{std::move(error), std::move(code)});
}

std::string json_text(const nlohmann::json& value) { return core::json::dump(value); }

nlohmann::json opt_json(const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

std::string error_json_text(std::string_view error) { return json_text(nlohmann::json{{"error", error}}); }

// The state of one turn while it runs.
struct TurnState {
    AgentRuntime& rt;
    TurnRequest& req;
    TurnProgress& progress;
    TurnIds ids;
    std::optional<std::string> run_id;
    int64_t sequence = 0;
    std::optional<std::string> system_prompt;
    std::vector<provider::ToolDefinition> tool_defs;
    std::vector<provider::ModelMessage> context;
    uint64_t input_tokens_total = 0;
    uint64_t output_tokens_total = 0;
    uint32_t rounds = 0;
    uint32_t tool_calls = 0;

    void emit(const SessionEvent& e) const { emit_session_event(rt.sink, e); }
    db::Pool& pool() const { return *rt.pool; }
    void persist(std::string_view type, const nlohmann::json& payload) {
        persist_run_event(rt, run_id, sequence, type, payload);
    }
};

// The close of a turn that ends with a code the caller must see in the rows: turn and thread
// "failed", agent run "failed", items still streaming "failed", turn_failed.
void close_failed_turn(AgentRuntime& rt, const TurnIds& ids, const std::optional<std::string>& run_id,
                       std::string_view code, std::string_view error) {
    db::Pool& pool = *rt.pool;
    auto now = rt.env.now_ms();
    core::ignore_error(db::fail_streaming_turn_items(pool, ids.turn_id, now),
                       "items of a failed turn not closed; the turn already reports its failure");
    finish_turn_rows(pool, ids.turn_id, code, error, ids.thread_id, rt.env);
    finish_agent_run(rt.audit_pool.get(), run_id, "failed", error_json_text(error), rt.env);
    emit_session_event(rt.sink, event::TurnFailed{ids.session_id, ids.thread_id, ids.turn_id, std::string(error)});
}

// The user message: the typed text as its first part when there is any, then the attached parts.
std::vector<provider::ContentPart> user_message_parts(const TurnRequest& req) {
    return provider::text_then_parts(req.user_text, req.user_parts ? *req.user_parts : std::vector<provider::ContentPart>{});
}

// True when the turn was stopped by the application quitting rather than by the user.
bool stopped_by_exit(const AgentRuntime& rt) { return rt.app_exit && rt.app_exit->is_cancelled(); }

// ---- one round

// The refusal of an open provider breaker in the user's terms: the provider's name (its id only
// when the turn has none) and when the next call will be let through.
std::string provider_circuit_text(const CircuitBreakerRegistry& breakers, const std::string& provider_id,
                                  const std::optional<std::string>& provider_name) {
    const auto wait = breakers.retry_in(provider_id);
    const auto seconds = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
    const auto failures = breakers.breaker(provider_id).value_or(CircuitBreaker{}).consecutive_failures;
    return fmt::format("provider circuit open: \"{}\" failed {} times in a row; it will be tried again in {} s",
                       provider_name.value_or(provider_id), failures, seconds);
}

struct RoundResult {
    bool cancelled = false;                // the turn ends cancelled
    std::optional<std::string> agent_item; // the round's agent item
    std::vector<ToolCallRecord> tool_calls;
};

struct AttemptState {
    std::string answer;
    ReasoningState reasoning;
    std::vector<ToolCallRecord> calls;
    std::optional<uint32_t> input_tokens, output_tokens, cache_read, cache_write;
    std::optional<provider::FinishReason> finish;
    std::optional<int64_t> first_token_ms;
    std::size_t pending = 0;
    std::size_t flushed = 0;  // the text the last flush wrote
    int64_t last_flush_ms = 0;
};

std::expected<RoundResult, TurnEnd> run_round(TurnState& st) {
    AgentRuntime& rt = st.rt;
    TurnRequest& req = st.req;
    const TurnSettings& s = req.settings;
    ConcurrencyController* cc = rt.concurrency.get();
    const core::CancellationToken& cancel = req.cancel_token;

    const std::optional<std::string> provider_key = s.provider_id;
    const std::string model_key = s.model_id.value_or(req.model_key);
    const std::optional<std::string> pool_key = s.pool_id;

    // 1. gates (the time spent here is queue time, not the turn's own)
    std::optional<CallPermits> permits;
    st.progress.begin_wait();
    struct EndWait {
        TurnProgress& progress;
        ~EndWait() { progress.end_wait(); }
    } end_wait{st.progress};
    if (cc) {
        auto refuse = [&](std::string scope, std::string error) {
            st.emit(event::SessionError{st.ids.session_id, st.ids.thread_id, st.ids.turn_id, std::move(scope), error});
            return end_with(std::move(error), "circuit_open");
        };
        auto cancelled_at_gate = [&]() -> std::expected<RoundResult, TurnEnd> {
            RoundResult r;
            r.cancelled = true;
            return r;
        };
        if (provider_key) {
            if (!cc->provider_breakers.allows(*provider_key)) {
                return refuse("provider_circuit_breaker",
                              provider_circuit_text(cc->provider_breakers, *provider_key, s.provider_name));
            }
            if (!cc->provider_rates.acquire(*provider_key, s.provider_requests_per_second.value_or(10.0), &cancel)) {
                return cancelled_at_gate();
            }
        }
        if (!cc->model_breakers.allows(model_key)) {
            return refuse("model_circuit_breaker", fmt::format("model circuit open: {}", model_key));
        }
        if (!cc->model_rates.acquire(model_key, s.model_requests_per_second.value_or(10.0), &cancel)) {
            return cancelled_at_gate();
        }
        if (pool_key) {
            if (!cc->pool_breakers.allows(*pool_key)) {
                return refuse("pool_circuit_breaker", fmt::format("pool circuit open: {}", *pool_key));
            }
            if (!cc->pool_rates.acquire(*pool_key, s.pool_requests_per_second.value_or(10.0), &cancel)) {
                return cancelled_at_gate();
            }
        }
        auto gate = [](const std::optional<std::string>& key, std::optional<uint32_t> limit, uint32_t fallback) {
            return key ? std::optional<GateKey>(GateKey{*key, limit.value_or(fallback)}) : std::nullopt;
        };
        permits = cc->acquire_call_permits(gate(provider_key, s.provider_max_parallelism, 2),
                                           gate(s.model_id, s.model_max_parallelism, 2),
                                           gate(pool_key, s.pool_max_parallelism, 2),
                                           gate(s.agent_id, s.agent_max_parallelism, 1), &cancel, [&] {
                                               st.emit(event::TurnWaiting{st.ids.session_id, st.ids.thread_id,
                                                                          st.ids.turn_id, "agent_slot"});
                                           });
        if (!permits) return cancelled_at_gate();
    }
    st.progress.end_wait();

    // 2. call audit
    const int64_t call_start = rt.env.now_ms();
    std::optional<std::string> call_id;
    if (rt.audit_pool && st.run_id && s.provider_id && s.model_id) {
        db::NewModelCall call{*st.run_id, *s.provider_id, *s.model_id, s.provider_name.value_or("unknown"),
                              req.model_key, static_cast<int64_t>(st.rounds) - 1};
        auto started = db::start_model_call(*rt.audit_pool, call, rt.env);
        if (started) {
            call_id = *started;
        } else {
            call_id = rt.env.next_id();
            core::log::warn(kRuntimeLogTarget, "failed to start model call audit",
                            {{"call_id", *call_id}, {"error", started.error().full_text()}});
        }
    }
    const std::string model_call_id = call_id ? *call_id : rt.env.next_id();
    st.persist("model.request", nlohmann::json{{"call_id", opt_json(call_id)},
                                               {"round", st.rounds},
                                               {"model_key", req.model_key},
                                               {"endpoint_mode", opt_json(s.endpoint_mode)},
                                               {"message_count", st.context.size()},
                                               {"tool_count", st.tool_defs.size()}});
    // 3.
    st.emit(event::ModelCallStarted{st.ids.session_id, st.ids.thread_id, st.ids.turn_id, model_call_id,
                                    s.provider_id, s.model_id});
    // 4. the agent item
    db::NewItem agent_item{st.ids.session_id, st.ids.thread_id, st.ids.turn_id, db::ItemKind::Message,
                           db::ItemRole::Assistant, db::ItemPhase::Final, db::ItemStatus::Streaming,
                           streaming_content_json("")};
    auto appended = db::append_item(st.pool(), agent_item, rt.env);
    if (!appended) return end_with(appended.error().message(), "store_error");
    const std::string agent_item_id = appended->id;

    provider::ChatRequest request;
    request.model = req.model_key;
    request.messages = st.context;
    request.system = st.system_prompt;
    request.tools = st.tool_defs;
    request.max_tokens = s.max_output_tokens;
    request.reasoning_effort = s.reasoning_effort;
    request.model_config = model_settings_json(s);

    auto usage_with_latency = [&](const AttemptState& a) {
        return TokenUsage{a.input_tokens.value_or(0), a.output_tokens.value_or(0),
                          static_cast<uint64_t>(std::max<int64_t>(0, rt.env.now_ms() - call_start))};
    };
    auto close_reasoning = [&](AttemptState& a, bool truncated, db::ItemStatus status) {
        update_streaming_item(st.pool(), rt.sink, st.ids, a.reasoning, truncated, status, rt.env);
    };
    auto flush = [&](AttemptState& a, bool force) {
        if (a.pending == 0 && !force) return;
        const std::size_t spans = std::max<std::size_t>(1, a.flushed / kFlushSpanBytes);
        const bool due = force || a.pending >= std::max(kFlushBytes, a.flushed) ||
                         rt.env.now_ms() - a.last_flush_ms >= kFlushIntervalMs * static_cast<int64_t>(spans);
        if (!due) return;
        flush_streaming_items(st.pool(), agent_item_id, a.answer, a.reasoning, a.last_flush_ms, rt.env);
        a.pending = 0;
        a.flushed = a.answer.size() + (a.reasoning.item_id && !a.reasoning.closed ? a.reasoning.text.size() : 0);
    };
    auto retry_wait = [&](uint32_t& attempt, std::string_view stage, const provider::ProviderError& err,
                          const std::string& error_text) -> bool {
        ++attempt;
        st.persist("model.retry", nlohmann::json{{"call_id", opt_json(call_id)},
                                                 {"attempt", attempt},
                                                 {"max_attempts", kMaxModelAttempts},
                                                 {"stage", stage},
                                                 {"error", error_text}});
        st.emit(event::TurnRetrying{st.ids.session_id, st.ids.thread_id, st.ids.turn_id, attempt, kMaxModelAttempts,
                                    error_text});
        std::chrono::milliseconds delay =
            err.retry_after_ms ? std::chrono::milliseconds(std::min<uint64_t>(*err.retry_after_ms, 30000))
                               : std::chrono::milliseconds(250LL << std::min<uint32_t>(attempt - 1, 4));
        const bool was_cancelled = rt.retry_sleeper ? rt.retry_sleeper(delay, cancel) : cancel.sleep_for(delay);
        return !was_cancelled;
    };
    auto fail_round = [&](bool connect, const std::string& error_text, std::string_view error_kind,
                          const std::optional<TokenUsage>& usage) {
        if (connect) {
            // Detached, so a slow store never holds the turn's end back.
            auto pool = rt.pool;
            auto env = rt.env;
            auto item = agent_item_id;
            auto text = error_text;
            core::runtime::tasks().spawn([pool, env, item, text] {
                core::ignore_error(
                    db::update_item_content(*pool, item, json_text(nlohmann::json{{"error", text}, {"text", ""}}),
                                            db::ItemStatus::Failed, env),
                    "failed answer not saved; the turn already reports its failure");
            });
        }
        if (call_id && rt.audit_pool) {
            db::ModelCallCompletion done;
            done.status = "failed";
            done.completed_at_ms = rt.env.now_ms();
            if (usage) {
                done.input_tokens = usage->input_tokens;
                done.output_tokens = usage->output_tokens;
            }
            done.error_kind = std::string(error_kind);
            done.error_message = error_text;
            core::ignore_error(db::complete_model_call(*rt.audit_pool, *call_id, done),
                               "model call audit not completed; the turn's outcome stands");
        }
        finish_agent_run(rt.audit_pool.get(), st.run_id, "failed", error_json_text(error_text), rt.env);
        finish_turn_rows(st.pool(), st.ids.turn_id, "provider_error", error_text, st.ids.thread_id, rt.env);
        if (connect) {
            st.emit(event::SessionError{st.ids.session_id, st.ids.thread_id, st.ids.turn_id, "provider_stream",
                                        error_text});
        }
        st.emit(event::ModelCallCompleted{st.ids.session_id, st.ids.thread_id, st.ids.turn_id, model_call_id,
                                          "failed", usage, std::nullopt, error_text});
        st.emit(event::TurnFailed{st.ids.session_id, st.ids.thread_id, st.ids.turn_id, error_text});
        {
            std::lock_guard lock(st.progress.mu);
            st.progress.closed = true;
        }
        // A connect failure's text carries the prefix already; a stream error's does not.
        return end_with(connect ? error_text : fmt::format("provider error: {}", error_text));
    };
    // The turn was stopped during this round. By the user: the answer so far is kept on a failed
    // item. By quitting: the text received so far is written and the item left streaming for
    // the next start to settle.
    auto stop_round = [&](AttemptState& a) -> std::expected<RoundResult, TurnEnd> {
        if (stopped_by_exit(rt)) {
            flush(a, true);
            return RoundResult{true, agent_item_id, {}};
        }
        close_reasoning(a, false, db::ItemStatus::Failed);
        core::ignore_error(
            db::update_item_content(st.pool(), agent_item_id,
                                    json_text(nlohmann::json{{"error", "execution cancelled"}, {"text", a.answer}}),
                                    db::ItemStatus::Failed, rt.env),
            "cancelled answer not saved; the turn already reports its cancellation");
        // The call's audit row ends with the stop instead of staying open for ever.
        if (call_id && rt.audit_pool) {
            db::ModelCallCompletion done;
            done.status = "failed";
            done.completed_at_ms = rt.env.now_ms();
            done.error_kind = "cancelled";
            done.error_message = "execution cancelled";
            core::ignore_error(db::complete_model_call(*rt.audit_pool, *call_id, done),
                               "model call audit not completed; the turn's outcome stands");
        }
        return RoundResult{true, agent_item_id, {}};
    };

    // 5. attempts
    uint32_t attempt = 0;
    for (;;) {
        AttemptState a;
        a.reasoning.model_call_id = model_call_id;
        a.last_flush_ms = rt.env.now_ms();
        if (attempt > 0) {
            core::ignore_error(db::update_item_content(st.pool(), agent_item_id, streaming_content_json(""),
                                                       db::ItemStatus::Streaming, rt.env),
                               "answer not cleared before a retry; the retry writes it again");
        }
        auto opened = req.provider_client->stream(request, req.api_key, cancel);
        if (!opened) {
            record_call_failure(cc, model_key, provider_key, pool_key);
            const provider::ProviderError err = provider::provider_error_from(opened.error());
            const std::string error_text =
                fmt::format("provider error: {}", security::redact_text(opened.error().display()));
            // A call that failed because the turn was stopped is no provider failure.
            if (cancel.is_cancelled()) return stop_round(a);
            if (attempt + 1 < kMaxModelAttempts && is_retryable_round_error(err)) {
                if (!retry_wait(attempt, "connect", err, error_text)) return stop_round(a);
                continue;
            }
            return fail_round(true, error_text, "provider_error", std::nullopt);
        }
        provider::StreamReceiver receiver = std::move(*opened);

        // 6. stream phase
        std::optional<provider::ProviderError> stream_error;
        // One event serves every text delta of this call: only its text changes, so a delta
        // costs no copy of the ids.
        SessionEvent text_event =
            event::TextDelta{st.ids.session_id, st.ids.thread_id, st.ids.turn_id, agent_item_id, {}};
        auto& text_delta = std::get<event::TextDelta>(text_event);
        for (;;) {
            // The token is looked at only when the watch passes: a provider that reports the
            // cancellation as an Error event is heard out first.
            auto next = receiver.recv_for(rt.stream_watch);
            if (!next) {
                if (receiver.is_finished() || cancel.is_cancelled()) break;  // closed (or left on cancel)
                continue;                                                  // the watch passed: wait on
            }
            auto mark_first = [&] {
                if (!a.first_token_ms) a.first_token_ms = rt.env.now_ms();
            };
            if (auto* text = std::get_if<provider::event::TextDelta>(&*next)) {
                mark_first();
                close_reasoning(a, false, db::ItemStatus::Completed);
                a.answer += text->text;
                a.pending += text->text.size();
                text_delta.text = std::move(text->text);
                st.emit(text_event);
                flush(a, false);
            } else if (auto* think = std::get_if<provider::event::ThinkingDelta>(&*next)) {
                mark_first();
                if (!a.reasoning.item_id) {
                    db::NewItem r{st.ids.session_id, st.ids.thread_id, st.ids.turn_id, db::ItemKind::ReasoningSummary,
                                  db::ItemRole::Assistant, db::ItemPhase::AnalysisSummary, db::ItemStatus::Streaming,
                                  streaming_content_json("")};
                    auto made = db::append_item(st.pool(), r, rt.env);
                    if (made) {
                        a.reasoning.item_id = made->id;
                        a.reasoning.started_at_ms = rt.env.now_ms();
                        st.emit(event::ThinkingStarted{st.ids.session_id, st.ids.thread_id, st.ids.turn_id, made->id,
                                                       model_call_id, *a.reasoning.started_at_ms});
                    } else {
                        core::log::warn(kRuntimeLogTarget, "failed to create reasoning item",
                                        {{"error", made.error().full_text()}});
                    }
                }
                if (!think->text.empty()) {
                    a.reasoning.text += think->text;
                    a.pending += think->text.size();
                }
                if (think->signature) a.reasoning.signature = think->signature;
                if (a.reasoning.item_id) {
                    flush(a, false);
                    st.emit(event::ThinkingDelta{st.ids.session_id, st.ids.thread_id, st.ids.turn_id,
                                                 *a.reasoning.item_id, think->text});
                }
            } else if (auto* call = std::get_if<provider::event::ToolCallComplete>(&*next)) {
                mark_first();
                close_reasoning(a, false, db::ItemStatus::Completed);
                st.emit(event::ToolCall{st.ids.session_id, st.ids.thread_id, st.ids.turn_id, call->tool_call_id,
                                        call->name, call->arguments});
                a.calls.push_back(ToolCallRecord{call->tool_call_id, call->name, call->arguments});
            } else if (auto* usage = std::get_if<provider::event::Usage>(&*next)) {
                a.input_tokens = usage->input_tokens;
                a.output_tokens = usage->output_tokens;
                a.cache_read = usage->cache_read_tokens;
                a.cache_write = usage->cache_write_tokens;
                st.input_tokens_total += usage->input_tokens;
                st.output_tokens_total += usage->output_tokens;
                st.emit(event::UsageReported{st.ids.session_id, st.ids.thread_id, st.ids.turn_id, model_call_id,
                                             usage_with_latency(a)});
            } else if (auto* finish = std::get_if<provider::event::Finish>(&*next)) {
                a.finish = finish->finish_reason;
                close_reasoning(a, finish->finish_reason == provider::FinishReason::Length,
                                db::ItemStatus::Completed);
            } else if (auto* done = std::get_if<provider::event::Completed>(&*next)) {
                if (!done->text.empty()) mark_first();
                a.answer += done->text;
                if (done->input_tokens) {
                    a.input_tokens = done->input_tokens;
                    st.input_tokens_total += *done->input_tokens;
                }
                if (done->output_tokens) {
                    a.output_tokens = done->output_tokens;
                    st.output_tokens_total += *done->output_tokens;
                }
                a.finish = done->finish_reason;
                close_reasoning(a, done->finish_reason == provider::FinishReason::Length, db::ItemStatus::Completed);
                flush(a, true);
                break;
            } else if (auto* failed = std::get_if<provider::event::Error>(&*next)) {
                stream_error = failed->error;
                break;
            }
            // Start and ToolCallDelta carry nothing the turn keeps.
        }

        if (stream_error) {
            record_call_failure(cc, model_key, provider_key, pool_key);
            const std::string error_text = security::redact_text(stream_error->message);
            if (cancel.is_cancelled()) return stop_round(a);
            if (attempt + 1 < kMaxModelAttempts && is_retryable_round_error(*stream_error)) {
                close_reasoning(a, false, db::ItemStatus::Failed);
                if (!retry_wait(attempt, "stream", *stream_error, error_text)) return stop_round(a);
                continue;
            }
            st.emit(event::SessionError{st.ids.session_id, st.ids.thread_id, st.ids.turn_id, "provider_model_event",
                                        error_text});
            // A cut stream's text is what the model said so far: kept, as an interrupted answer.
            const bool cut = stream_error->message == provider::kStreamEndedEarlyText;
            close_reasoning(a, false, cut ? db::ItemStatus::Interrupted : db::ItemStatus::Failed);
            core::ignore_error(
                db::update_item_content(st.pool(), agent_item_id,
                                        json_text(nlohmann::json{{"error", error_text}, {"text", a.answer}}),
                                        cut ? db::ItemStatus::Interrupted : db::ItemStatus::Failed, rt.env),
                "failed answer not saved; the turn already reports its failure");
            return fail_round(false, error_text, error_kind_store_name(stream_error->kind), usage_with_latency(a));
        }

        // A stream that closed mid-reasoning: the reasoning text not yet written is stored and
        // the item completed, so it does not stay "streaming" until the next start-up.
        if (!cancel.is_cancelled() && a.reasoning.item_id && !a.reasoning.closed) {
            flush(a, true);
            close_reasoning(a, false, db::ItemStatus::Completed);
        }

        // 7. end of the stream phase
        if (call_id && rt.audit_pool) {
            db::ModelCallCompletion done;
            done.status = "completed";
            done.completed_at_ms = rt.env.now_ms();
            if (a.first_token_ms) done.first_token_ms = *a.first_token_ms - call_start;
            done.input_tokens = a.input_tokens;
            done.output_tokens = a.output_tokens;
            done.cache_read_tokens = a.cache_read;
            done.cache_write_tokens = a.cache_write;
            if (a.finish) done.finish_reason = std::string(finish_reason_store_name(*a.finish));
            core::ignore_error(db::complete_model_call(*rt.audit_pool, *call_id, done),
                               "model call audit not completed; the turn's outcome stands");
            if (s.provider_id && s.model_id) {
                db::UsageRecord record;
                record.id = rt.env.next_id();
                record.session_id = st.ids.session_id;
                record.thread_id = st.ids.thread_id;
                record.run_id = st.run_id;
                record.model_call_id = call_id;
                record.provider_id = *s.provider_id;
                record.model_id = *s.model_id;
                record.input_tokens = a.input_tokens.value_or(0);
                record.output_tokens = a.output_tokens.value_or(0);
                if (a.cache_read) record.cache_read_tokens = *a.cache_read;
                if (a.cache_write) record.cache_write_tokens = *a.cache_write;
                record.latency_ms = std::max<int64_t>(0, rt.env.now_ms() - call_start);
                record.recorded_at_ms = rt.env.now_ms();
                core::ignore_error(db::insert_usage_record(*rt.audit_pool, record),
                                   "usage record not saved; the answer stands");
            }
        }
        record_call_success(cc, model_key, provider_key, pool_key);
        st.persist("model.completed",
                   nlohmann::json{{"call_id", opt_json(call_id)},
                                  {"finish_reason", a.finish ? nlohmann::json(finish_reason_store_name(*a.finish))
                                                             : nlohmann::json(nullptr)},
                                  {"input_tokens", a.input_tokens ? nlohmann::json(*a.input_tokens) : nlohmann::json()},
                                  {"output_tokens",
                                   a.output_tokens ? nlohmann::json(*a.output_tokens) : nlohmann::json()}});
        st.emit(event::ModelCallCompleted{
            st.ids.session_id, st.ids.thread_id, st.ids.turn_id, model_call_id, "completed", usage_with_latency(a),
            a.finish ? std::optional<std::string>(finish_reason_store_name(*a.finish)) : std::nullopt,
            std::nullopt});
        permits.reset();

        if (cancel.is_cancelled()) return stop_round(a);

        provider::ModelMessage assistant{provider::MessageRole::Assistant, {}};
        if (!a.answer.empty()) assistant.parts.push_back(provider::part::Text{a.answer});
        for (const auto& c : a.calls) assistant.parts.push_back(provider::part::ToolCall{c.id, c.name, c.arguments});
        auto content = nlohmann::json::object();
        content["text"] = a.answer;
        content["parts"] = provider::content_parts_to_json(assistant.parts);
        auto stored = db::update_item_content(st.pool(), agent_item_id, json_text(content), db::ItemStatus::Completed,
                                              rt.env);
        if (!stored) return end_with(stored.error().message(), "store_error");
        st.context.push_back(std::move(assistant));
        return RoundResult{false, agent_item_id, std::move(a.calls)};
    }
}

// ---- the turn

std::expected<std::string, TurnEnd> run_turn_steps(TurnState& st) {
    AgentRuntime& rt = st.rt;
    TurnRequest& req = st.req;
    db::Pool& pool = st.pool();

    // 1. workspace rules
    std::string rules;
    if (rt.workspace_rules) {
        rules = *rt.workspace_rules;
    } else if (rt.workspace_root) {
        rules = load_workspace_rules(rt.workspace_root->path());
    }
    st.system_prompt = append_workspace_rules(req.system_prompt, rules);

    // 2. turn row
    db::Turn turn;
    if (req.existing_turn) {
        turn = *req.existing_turn;
    } else {
        auto created = db::create_turn(pool, req.thread_id, rt.env);
        if (!created) return end_with(created.error().message());
        turn = std::move(*created);
    }
    st.ids = TurnIds{req.session_id, req.thread_id, turn.id};
    {
        std::lock_guard lock(st.progress.mu);
        st.progress.turn_id = turn.id;
    }

    // 3. agent run
    if (rt.audit_pool) {
        auto started = db::start_agent_run(*rt.audit_pool, req.thread_id, turn.id, req.settings.agent_id, rt.env);
        if (started) {
            st.run_id = *started;
        } else {
            st.run_id = rt.env.next_id();
            core::log::warn(kRuntimeLogTarget, "failed to start agent run audit",
                            {{"run_id", *st.run_id}, {"error", started.error().full_text()}});
        }
        std::lock_guard lock(st.progress.mu);
        st.progress.run_id = st.run_id;
    }
    // 4.
    st.sequence = 0;
    st.persist("run.started", nlohmann::json{{"thread_id", req.thread_id},
                                             {"turn_id", turn.id},
                                             {"agent_id", opt_json(req.settings.agent_id)}});
    // 5.
    if (auto running = db::update_thread_status(pool, req.thread_id, db::ThreadStatus::Running, rt.env); !running) {
        return end_with(running.error().message(), "store_error");
    }
    st.emit(event::TurnStarted{req.session_id, req.thread_id, turn.id});

    // 6. user item
    if (!req.existing_turn) {
        auto content = nlohmann::json::object();
        content["text"] = req.user_text;
        if (req.user_parts) content["parts"] = provider::content_parts_to_json(user_message_parts(req));
        db::NewItem item{req.session_id, req.thread_id, turn.id, db::ItemKind::Message, db::ItemRole::User,
                         db::ItemPhase::Final, db::ItemStatus::Completed, json_text(content)};
        auto stored = db::append_item(pool, item, rt.env);
        if (!stored) return end_with(stored.error().message(), "store_error");
        if (auto linked = db::set_turn_first_user_item(pool, turn.id, stored->id); !linked) {
            return end_with(linked.error().message(), "store_error");
        }
        turn.first_user_item_id = stored->id;
    }

    // 7. tool definitions
    if (rt.tools) st.tool_defs = build_tool_definitions(*rt.tools, req.tool_grants);

    // 8. context
    // The current user message goes to the model once, appended below: the turn's own stored
    // user item is left out of the history wherever it stands (a delegated turn's specialists
    // report after it).
    ContextConfig config{rt.pool, std::min<uint64_t>(req.limits.token_budget, 100000), 100, turn.first_user_item_id};
    auto built = build_model_context(config, req.thread_id);
    if (!built) return end_with(built.error().message(), "store_error");
    std::vector<provider::ModelMessage> history = std::move(built->messages);
    // A caller that opened the turn without linking its user item: the item is the thread's newest.
    if (!turn.first_user_item_id && !history.empty() && history.back().role == provider::MessageRole::User) {
        auto newest = db::list_recent_items(pool, req.thread_id, 1);
        if (newest && !newest->empty() && newest->back().turn_id == turn.id &&
            newest->back().kind == db::ItemKind::Message && newest->back().role == db::ItemRole::User) {
            history.pop_back();
        }
    }
    for (auto& message : history) {
        message.parts = render_history_parts(rt.artifacts, std::move(message.parts));
        st.context.push_back(std::move(message));
    }
    std::vector<provider::ContentPart> user_parts = user_message_parts(req);
    if (user_parts.empty()) user_parts.push_back(provider::part::Text{req.user_text});
    auto rendered_user = render_artifact_parts(rt.artifacts, std::move(user_parts));
    // A refused attachment ends the turn here; its rows are closed, not left running.
    if (!rendered_user) return end_with(rendered_user.error().message(), "invalid_input");
    st.context.push_back(provider::ModelMessage{provider::MessageRole::User, std::move(*rendered_user)});
    st.input_tokens_total = st.output_tokens_total = 0;
    st.rounds = st.tool_calls = 0;

    // 9. rounds
    bool cancelled = false;
    for (;;) {
        if (req.cancel_token.is_cancelled()) {
            cancelled = true;
            break;
        }
        if (st.rounds >= req.limits.max_rounds) {
            core::log::warn(kRuntimeLogTarget, fmt::format("turn reached max_rounds ({})", req.limits.max_rounds));
            break;
        }
        if (st.input_tokens_total + st.output_tokens_total >= req.limits.token_budget) {
            core::log::warn(kRuntimeLogTarget,
                            fmt::format("turn reached token budget ({})", req.limits.token_budget));
            break;
        }
        ++st.rounds;
        auto round = run_round(st);
        if (!round) return std::unexpected(std::move(round).error());
        if (round->cancelled) {
            cancelled = true;
            break;
        }
        if (round->tool_calls.empty()) {
            if (auto linked = db::set_turn_final_agent_item(pool, turn.id, *round->agent_item); !linked) {
                return end_with(linked.error().message(), "store_error");
            }
            break;
        }
        if (!rt.tool_runner) {
            core::log::warn(kRuntimeLogTarget, "tool calls requested but this runtime runs no tools",
                            {{"turn_id", turn.id}, {"calls", round->tool_calls.size()}});
            break;
        }
        ToolRound tools_round{st.ids, std::move(round->tool_calls), &st.tool_calls};
        auto answers = rt.tool_runner(rt, req, tools_round);
        if (!answers) return end_with(answers.error().message());
        for (auto& m : *answers) st.context.push_back(std::move(m));
    }

    if (cancelled && stopped_by_exit(rt)) {
        // Left for the next start, which reports the turn interrupted.
        std::lock_guard lock(st.progress.mu);
        st.progress.closed = true;
        return end_with(std::string(kTurnInterruptedByExitText));
    }
    if (cancelled) {
        finish_turn_rows(pool, turn.id, "cancelled", "execution cancelled", req.thread_id, rt.env);
        finish_agent_run(rt.audit_pool.get(), st.run_id, "cancelled", error_json_text("execution cancelled"), rt.env);
        std::lock_guard lock(st.progress.mu);
        st.progress.closed = true;
        return end_with("turn cancelled");
    }

    // 10. completion
    core::ignore_error(db::complete_turn(pool, turn.id, db::TurnStatus::Completed, std::nullopt, std::nullopt, rt.env),
                       "turn completion not saved; the answer is stored");
    st.persist("run.completed", nlohmann::json{{"input_tokens", st.input_tokens_total},
                                               {"output_tokens", st.output_tokens_total},
                                               {"rounds", st.rounds}});
    finish_agent_run(rt.audit_pool.get(), st.run_id, "completed", std::nullopt, rt.env);
    core::ignore_error(db::update_thread_status(pool, req.thread_id, db::ThreadStatus::WaitingInput, rt.env),
                       "thread status not saved; the answer is stored");
    const int64_t now = rt.env.now_ms();
    core::ignore_error(db::touch_session_recency(pool, req.session_id, now),
                       "session recency not saved; it only orders the sidebar");
    {
        std::lock_guard lock(st.progress.mu);
        st.progress.closed = true;
    }
    st.emit(event::TurnCompleted{
        req.session_id, req.thread_id, turn.id,
        TokenUsage{static_cast<uint32_t>(st.input_tokens_total), static_cast<uint32_t>(st.output_tokens_total),
                   static_cast<uint64_t>(std::max<int64_t>(0, rt.env.now_ms() - req.started_at_ms))}});
    TitleTaskInput title{rt.pool,          req.session_id,  req.thread_id, req.provider_client, req.api_key,
                         req.model_key,    model_settings_json(req.settings), rt.sink, rt.title_call_limit};
    spawn_title_summary(std::move(title));
    return turn.id;
}

core::Result<std::string> run_turn_tracked(AgentRuntime& rt, TurnRequest& req, TurnProgress& progress) {
    if (!rt.pool) return core::fail("agent runtime has no store");
    if (!req.provider_client) return core::fail("turn request has no provider client");
    TurnState st{rt, req, progress, {}, {}, 0, {}, {}, {}, 0, 0, 0, 0};
    auto outcome = run_turn_steps(st);
    if (outcome) return *outcome;
    TurnEnd& end = outcome.error();
    if (end.close_code && !st.ids.turn_id.empty()) {
        close_failed_turn(rt, st.ids, st.run_id, *end.close_code, end.error);
        std::lock_guard lock(progress.mu);
        progress.closed = true;
    }
    return core::fail(std::move(end.error));
}

}  // namespace turn_detail

nlohmann::json model_settings_json(const TurnSettings& settings) {
    auto out = nlohmann::json::object();
    if (settings.endpoint_mode) out["endpoint_mode"] = *settings.endpoint_mode;
    if (settings.endpoint_path) out["endpoint_path"] = *settings.endpoint_path;
    if (settings.request_overrides) out["request_overrides"] = settings.request_overrides->get();
    if (settings.request_headers) out["request_headers"] = settings.request_headers->get();
    return out;
}

std::string turn_timeout_error(uint64_t timeout_ms) { return fmt::format("turn timed out after {}ms", timeout_ms); }

std::string_view finish_reason_store_name(provider::FinishReason reason) {
    switch (reason) {
        case provider::FinishReason::Stop: return "stop";
        case provider::FinishReason::Length: return "length";
        case provider::FinishReason::ToolCalls: return "toolcalls";
        case provider::FinishReason::ContentFilter: return "contentfilter";
        case provider::FinishReason::Error: return "error";
    }
    return "error";
}

std::string_view error_kind_store_name(provider::ProviderErrorKind kind) {
    using K = provider::ProviderErrorKind;
    switch (kind) {
        case K::Network: return "network";
        case K::Authentication: return "authentication";
        case K::RateLimit: return "ratelimit";
        case K::ServerError: return "servererror";
        case K::ClientError: return "clienterror";
        case K::Parse: return "parse";
        case K::Timeout: return "timeout";
        case K::Cancelled: return "cancelled";
        case K::Unknown: return "unknown";
    }
    return "unknown";
}

bool is_retryable_round_error(const provider::ProviderError& error) {
    using K = provider::ProviderErrorKind;
    switch (error.kind) {
        case K::Network:
        case K::RateLimit:
        case K::Timeout:
            return true;
        case K::ServerError: {
            if (!error.status_code) return true;
            const uint16_t c = *error.status_code;
            return c == 500 || c == 502 || c == 503 || c == 504 || c >= 520;
        }
        default:
            return false;
    }
}

void persist_run_event(AgentRuntime& runtime, const std::optional<std::string>& run_id, int64_t& sequence,
                       std::string_view event_type, const nlohmann::json& payload) {
    if (!runtime.audit_pool || !run_id) return;
    const int64_t seq = sequence++;
    auto written = db::append_run_event(*runtime.audit_pool, *run_id, seq, event_type, core::json::dump(payload),
                                        runtime.env);
    if (!written) {
        core::log::warn(kRuntimeLogTarget, "failed to persist runtime audit event",
                        {{"run_id", *run_id}, {"error", written.error().full_text()}, {"event_type", event_type}});
    }
}

core::Result<std::string> run_turn(AgentRuntime& runtime, TurnRequest& request) {
    turn_detail::TurnProgress progress;
    return turn_detail::run_turn_tracked(runtime, request, progress);
}

core::Result<std::string> run_turn_with_timeout(AgentRuntime& runtime, TurnRequest& request) {
    request.started_at_ms = runtime.env.now_ms();
    const uint64_t limit_ms = request.limits.timeout_ms;
    // The turn runs on its own token, a child of the caller's, so the time limit can stop it
    // without cancelling anything else the caller holds.
    const core::CancellationToken caller = request.cancel_token;
    request.cancel_token = caller.child();
    auto progress = std::make_shared<turn_detail::TurnProgress>();
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    // The turn runs on a copy of the runtime whose sink drops the abandoned turn's own closing
    // events once the limit has passed, so the caller sees exactly one turn_failed.
    auto turn_runtime = std::make_shared<AgentRuntime>(runtime);
    if (runtime.sink) {
        auto outer = runtime.sink;
        turn_runtime->sink = make_session_event_sink([outer, timed_out](const SessionEvent& e) {
            if (timed_out->load() && (std::holds_alternative<event::TurnFailed>(e) ||
                                      std::holds_alternative<event::TurnCompleted>(e))) {
                return;
            }
            (*outer)(e);
        });
    }
    auto finished = std::make_shared<std::promise<core::Result<std::string>>>();
    auto outcome = finished->get_future();
    TurnRequest* req = &request;
    core::runtime::tasks().spawn([turn_runtime, req, progress, finished] {
        finished->set_value(turn_detail::run_turn_tracked(*turn_runtime, *req, *progress));
    });
    const auto limit = std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(limit_ms, INT64_MAX / 2)));
    // The limit runs only while the turn runs: time queued for a slot is left out.
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        const auto own = std::chrono::steady_clock::now() - started - progress->queued();
        if (own >= limit) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - own) + std::chrono::milliseconds(1);
        if (outcome.wait_for(left) == std::future_status::ready) {
            auto result = outcome.get();
            request.cancel_token = caller;
            return result;
        }
    }
    // Time is up: stop the turn and wait for it, so that no late write reopens what is closed here.
    timed_out->store(true);
    request.cancel_token.cancel();
    auto late = outcome.get();
    request.cancel_token = caller;
    if (late) {
        // It completed in the moment between the limit and the stop: its rows say so already.
        return late;
    }
    const std::string error = turn_timeout_error(limit_ms);
    std::optional<std::string> turn_id, run_id;
    {
        std::lock_guard lock(progress->mu);
        turn_id = progress->turn_id;
        run_id = progress->run_id;
    }
    if (turn_id) {
        turn_detail::close_failed_turn(runtime, TurnIds{request.session_id, request.thread_id, *turn_id}, run_id,
                                       "timeout", error);
    }
    return core::fail(error);
}

}  // namespace kestrune::agent
