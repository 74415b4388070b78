#include "agent/round.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "agent/model_call_log.hpp"
#include "core/ignore_error.hpp"
#include "core/log.hpp"
#include "core/thread_pools.hpp"
#include "db/pool.hpp"
#include "db/repository/item.hpp"
#include "db/repository/run.hpp"
#include "db/repository/usage.hpp"
#include "provider/stream_event.hpp"
#include "security/redact.hpp"

namespace kestrune::agent::turn_detail {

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

struct AttemptState {
    std::string answer;
    ReasoningState reasoning;
    std::vector<ToolCallRecord> calls;
    std::optional<uint32_t> input_tokens, output_tokens, cache_read, cache_write;
    std::optional<provider::FinishReason> finish;
    std::optional<std::string> stop_reason;  // the provider's own word, when the finish reason does not say it
    bool usage_estimated = false;
    std::optional<int64_t> first_token_ms;
    std::size_t pending = 0;
    std::size_t flushed = 0;  // the text the last flush wrote
    int64_t last_flush_ms = 0;
};

// One model round, step by step: the call gates, the opening of the call (its audit row, request
// event and answer item in one store transaction), the attempts (connect, stream, retry), and
// the close of the call (audit, usage and the completed answer in one store transaction).
class Round {
public:
    using Outcome = std::expected<RoundResult, TurnEnd>;

    explicit Round(TurnState& st)
        : st_(st),
          rt_(st.rt),
          req_(st.req),
          s_(st.req.settings),
          cc_(st.rt.concurrency.get()),
          cancel_(st.req.cancel_token),
          provider_key_(s_.provider_id),
          model_key_(s_.model_id.value_or(st.req.model_key)),
          pool_key_(s_.pool_id) {}

    Outcome run() {
        if (auto refused = pass_gates()) return std::move(*refused);
        if (auto failed = open_call()) return std::unexpected(std::move(*failed));
        build_request();
        uint32_t attempt = 0;
        for (;;) {
            AttemptState a;
            a.reasoning.model_call_id = model_call_id_;
            a.last_flush_ms = rt_.env.now_ms();
            if (attempt > 0) {
                core::ignore_error(db::update_item_content(st_.pool(), agent_item_id_, streaming_content_json(""),
                                                           db::ItemStatus::Streaming, rt_.env),
                                   "answer not cleared before a retry; the retry writes it again");
            }
            auto opened = req_.provider_client->stream(request_, req_.api_key, cancel_);
            if (!opened) {
                record_call_failure(cc_, model_key_, provider_key_, pool_key_);
                const provider::ProviderError err = provider::provider_error_from(opened.error());
                const std::string error_text =
                    fmt::format("provider error: {}", security::redact_text(opened.error().display()));
                // A call that failed because the turn was stopped is no provider failure.
                if (cancel_.is_cancelled()) return stop(a);
                log_failed_model_call(provider_label(), model_key_, err);
                if (attempt + 1 < kMaxModelAttempts && is_retryable_round_error(err)) {
                    if (!retry_wait(attempt, "connect", err, error_text)) return stop(a);
                    continue;
                }
                return fail(true, error_text, "provider_error", std::nullopt);
            }
            provider::StreamReceiver receiver = std::move(*opened);
            if (auto stream_error = stream(receiver, a)) {
                record_call_failure(cc_, model_key_, provider_key_, pool_key_);
                // An error inside the stream comes after the client's own check: it passes the
                // call's secrets here, before it is stored or shown.
                stream_error->message =
                    req_.provider_client->known_secrets(request_, req_.api_key).mask(stream_error->message).str();
                const std::string error_text = stream_error->message;
                if (cancel_.is_cancelled()) return stop(a);
                log_failed_model_call(provider_label(), model_key_, *stream_error);
                if (attempt + 1 < kMaxModelAttempts && is_retryable_round_error(*stream_error)) {
                    close_reasoning(a, false, db::ItemStatus::Failed);
                    if (!retry_wait(attempt, "stream", *stream_error, error_text)) return stop(a);
                    continue;
                }
                return fail_stream(a, *stream_error, error_text);
            }
            return close_call(a);
        }
    }

private:
    // The provider as the log names it: its configured name, else its id.
    std::string provider_label() const {
        return s_.provider_name.value_or(s_.provider_id.value_or(std::string(req_.provider_client->name())));
    }

    // The breakers, rates and parallel-call slots; a value ends the round there. The time spent
    // here is queue time, not the turn's own.
    std::optional<Outcome> pass_gates() {
        st_.progress.begin_wait();
        struct EndWait {
            TurnProgress& progress;
            ~EndWait() { progress.end_wait(); }
        } end_wait{st_.progress};
        if (!cc_) return std::nullopt;
        const TurnIds& ids = st_.ids;
        // The turn's opening rows are stored before it waits here, is refused or stops.
        std::optional<TurnEnd> open_end;
        auto before_wait = [&] {
            if (!open_end) open_end = st_.settle_open();
        };
        // The round's end when storing them failed.
        auto open_failed = [&]() -> std::optional<Outcome> {
            if (!open_end) return std::nullopt;
            permits_.reset();
            return Outcome(std::unexpected(std::move(*open_end)));
        };
        auto cancelled_at_gate = [&]() -> std::optional<Outcome> {
            before_wait();
            if (auto failed = open_failed()) return failed;
            return Outcome(RoundResult{true, std::nullopt, {}});
        };
        auto refuse = [&](std::string scope, std::string error) -> std::optional<Outcome> {
            before_wait();
            if (auto failed = open_failed()) return failed;
            st_.emit(event::SessionError{ids.session_id, ids.thread_id, ids.turn_id, std::move(scope), error});
            return Outcome(end_with(std::move(error), "circuit_open"));
        };
        if (provider_key_) {
            if (!cc_->provider_breakers.allows(*provider_key_)) {
                return refuse("provider_circuit_breaker",
                              provider_circuit_text(cc_->provider_breakers, *provider_key_, s_.provider_name));
            }
            if (!cc_->provider_rates.acquire(*provider_key_, s_.provider_requests_per_second.value_or(10.0), &cancel_,
                                             before_wait)) {
                return cancelled_at_gate();
            }
        }
        if (!cc_->model_breakers.allows(model_key_)) {
            return refuse("model_circuit_breaker", fmt::format("model circuit open: {}", model_key_));
        }
        if (!cc_->model_rates.acquire(model_key_, s_.model_requests_per_second.value_or(10.0), &cancel_, before_wait)) {
            return cancelled_at_gate();
        }
        if (pool_key_) {
            if (!cc_->pool_breakers.allows(*pool_key_)) {
                return refuse("pool_circuit_breaker", fmt::format("pool circuit open: {}", *pool_key_));
            }
            if (!cc_->pool_rates.acquire(*pool_key_, s_.pool_requests_per_second.value_or(10.0), &cancel_,
                                         before_wait)) {
                return cancelled_at_gate();
            }
        }
        auto gate = [](const std::optional<std::string>& key, std::optional<uint32_t> limit, uint32_t fallback) {
            return key ? std::optional<GateKey>(GateKey{*key, limit.value_or(fallback)}) : std::nullopt;
        };
        permits_ = cc_->acquire_call_permits(
            gate(provider_key_, s_.provider_max_parallelism, 2), gate(s_.model_id, s_.model_max_parallelism, 2),
            gate(pool_key_, s_.pool_max_parallelism, 2), gate(s_.agent_id, s_.agent_max_parallelism, 1), &cancel_,
            [&] {
                if (!open_end) st_.emit(event::TurnWaiting{ids.session_id, ids.thread_id, ids.turn_id, "agent_slot"});
            },
            before_wait);
        if (!permits_) return cancelled_at_gate();
        // A wait for a permit stored the opening rows; when that failed the permits go back.
        return open_failed();
    }

    // The call's audit row, its "model.request" run event and the streaming answer item, written
    // together, with the turn's opening rows when they still wait; model_call_started goes out
    // either way once the turn is open.
    std::optional<TurnEnd> open_call() {
        call_start_ = rt_.env.now_ms();
        auto call_rows = [&]() -> core::Status {
            if (rt_.audit_pool && st_.run_id && s_.provider_id && s_.model_id) {
                db::NewModelCall call{*st_.run_id,    *s_.provider_id,
                                      *s_.model_id,   s_.provider_name.value_or("unknown"),
                                      req_.model_key, static_cast<int64_t>(st_.rounds) - 1};
                auto started = db::start_model_call(*rt_.audit_pool, call, rt_.env);
                if (started) {
                    call_id_ = *started;
                } else {
                    call_id_ = rt_.env.next_id();
                    core::log::warn(kRuntimeLogTarget, "failed to start model call audit",
                                    {{"call_id", *call_id_}, {"error", started.error().full_text()}});
                }
            }
            model_call_id_ = call_id_ ? *call_id_ : rt_.env.next_id();
            st_.persist("model.request", nlohmann::json{{"call_id", opt_json(call_id_)},
                                                        {"round", st_.rounds},
                                                        {"model_key", req_.model_key},
                                                        {"endpoint_mode", opt_json(s_.endpoint_mode)},
                                                        {"message_count", st_.context.size()},
                                                        {"tool_count", st_.tool_defs.size()}});
            db::NewItem agent_item{st_.ids.session_id,        st_.ids.thread_id,         st_.ids.turn_id,
                                   db::ItemKind::Message,     db::ItemRole::Assistant,   db::ItemPhase::Final,
                                   db::ItemStatus::Streaming, streaming_content_json("")};
            agent_item_id_ = TRY(db::append_item(st_.pool(), agent_item, rt_.env)).id;
            return {};
        };
        auto open_rows = std::move(st_.pending_open);
        st_.pending_open = nullptr;
        core::Status stored = open_rows ? st_.store_step([&]() -> core::Status {
            TRY(open_rows());
            return call_rows();
        })
                                        : st_.store_step(call_rows);
        if (open_rows) {
            if (stored) {
                st_.on_opened();
            } else {
                // Written apart, as after a wait at the gates: a store that refuses the call's rows
                // leaves an opened turn, which the turn then closes as a store error.
                st_.pending_open = std::move(open_rows);
                if (auto unopened = st_.settle_open()) return unopened;
                stored = st_.store_step(call_rows);
            }
        }
        st_.emit(event::ModelCallStarted{st_.ids.session_id, st_.ids.thread_id, st_.ids.turn_id, model_call_id_,
                                         s_.provider_id, s_.model_id});
        if (!stored) return TurnEnd{stored.error().message(), "store_error"};
        return std::nullopt;
    }

    void build_request() {
        request_.model = req_.model_key;
        request_.messages = st_.context;
        request_.system = st_.system_prompt;
        request_.tools = st_.tool_defs;
        request_.max_tokens = s_.max_output_tokens;
        request_.reasoning_effort = s_.reasoning_effort;
        request_.model_config = model_settings_json(s_);
    }

    // Reads the call's events until it completes, fails or is stopped: every delta goes out as
    // a session event at once, the text gathered is flushed to the store now and then. Gives the
    // stream's error, if any.
    std::optional<provider::ProviderError> stream(provider::StreamReceiver& receiver, AttemptState& a) {
        const TurnIds& ids = st_.ids;
        // One event serves every text delta of this call: only its text changes, so a delta
        // costs no copy of the ids.
        SessionEvent text_event = event::TextDelta{ids.session_id, ids.thread_id, ids.turn_id, agent_item_id_, {}};
        auto& text_delta = std::get<event::TextDelta>(text_event);
        for (;;) {
            // The token is looked at only when the watch passes: a provider that reports the
            // cancellation as an Error event is heard out first.
            auto next = receiver.recv_for(rt_.stream_watch);
            if (!next) {
                if (receiver.is_finished() || cancel_.is_cancelled())
                    return std::nullopt;  // closed (or left on cancel)
                continue;                 // the watch passed: wait on
            }
            auto mark_first = [&] {
                if (!a.first_token_ms) a.first_token_ms = rt_.env.now_ms();
            };
            if (auto* text = std::get_if<provider::event::TextDelta>(&*next)) {
                mark_first();
                close_reasoning(a, false, db::ItemStatus::Completed);
                a.answer += text->text;
                a.pending += text->text.size();
                text_delta.text = std::move(text->text);
                st_.emit(text_event);
                flush(a, false);
            } else if (auto* think = std::get_if<provider::event::ThinkingDelta>(&*next)) {
                mark_first();
                if (!a.reasoning.item_id) open_reasoning(a);
                if (!think->text.empty()) {
                    a.reasoning.text += think->text;
                    a.pending += think->text.size();
                }
                if (think->signature) a.reasoning.signature = think->signature;
                if (a.reasoning.item_id) {
                    flush(a, false);
                    st_.emit(event::ThinkingDelta{ids.session_id, ids.thread_id, ids.turn_id, *a.reasoning.item_id,
                                                  think->text});
                }
            } else if (auto* call = std::get_if<provider::event::ToolCallComplete>(&*next)) {
                mark_first();
                close_reasoning(a, false, db::ItemStatus::Completed);
                st_.emit(event::ToolCall{ids.session_id, ids.thread_id, ids.turn_id, call->tool_call_id, call->name,
                                         call->arguments});
                a.calls.push_back(ToolCallRecord{call->tool_call_id, call->name, call->arguments});
            } else if (auto* usage = std::get_if<provider::event::Usage>(&*next)) {
                a.input_tokens = usage->input_tokens;
                a.output_tokens = usage->output_tokens;
                a.cache_read = usage->cache_read_tokens;
                a.cache_write = usage->cache_write_tokens;
                a.usage_estimated = usage->estimated;
                st_.input_tokens_total += usage->input_tokens;
                st_.output_tokens_total += usage->output_tokens;
                st_.emit(event::UsageReported{ids.session_id, ids.thread_id, ids.turn_id, model_call_id_,
                                              usage_with_latency(a)});
            } else if (auto* finish = std::get_if<provider::event::Finish>(&*next)) {
                a.finish = finish->finish_reason;
                a.stop_reason = finish->stop_reason;
                close_reasoning(a, finish->finish_reason == provider::FinishReason::Length, db::ItemStatus::Completed);
            } else if (auto* done = std::get_if<provider::event::Completed>(&*next)) {
                if (!done->text.empty()) mark_first();
                a.answer += done->text;
                if (done->input_tokens) {
                    a.input_tokens = done->input_tokens;
                    st_.input_tokens_total += *done->input_tokens;
                }
                if (done->output_tokens) {
                    a.output_tokens = done->output_tokens;
                    st_.output_tokens_total += *done->output_tokens;
                }
                a.finish = done->finish_reason;
                a.stop_reason = done->stop_reason;
                close_reasoning(a, done->finish_reason == provider::FinishReason::Length, db::ItemStatus::Completed);
                // No flush here: the close of the call writes the whole answer next, and a stop
                // writes the text received so far itself.
                return std::nullopt;
            } else if (auto* failed = std::get_if<provider::event::Error>(&*next)) {
                return failed->error;
            }
            // Start and ToolCallDelta carry nothing the turn keeps.
        }
    }

    // The model started to think: its reasoning item, announced once it is stored.
    void open_reasoning(AttemptState& a) {
        const TurnIds& ids = st_.ids;
        db::NewItem r{ids.session_id,
                      ids.thread_id,
                      ids.turn_id,
                      db::ItemKind::ReasoningSummary,
                      db::ItemRole::Assistant,
                      db::ItemPhase::AnalysisSummary,
                      db::ItemStatus::Streaming,
                      streaming_content_json("")};
        auto made = db::append_item(st_.pool(), r, rt_.env);
        if (!made) {
            core::log::warn(kRuntimeLogTarget, "failed to create reasoning item",
                            {{"error", made.error().full_text()}});
            return;
        }
        a.reasoning.item_id = made->id;
        a.reasoning.started_at_ms = rt_.env.now_ms();
        st_.emit(event::ThinkingStarted{ids.session_id, ids.thread_id, ids.turn_id, made->id, model_call_id_,
                                        *a.reasoning.started_at_ms});
    }

    // The stream ended: the call's audit row completed, its usage recorded, "model.completed"
    // and, unless the turn was stopped, the completed answer, all in one store transaction. An
    // answer without tool calls ends the turn: the turn's own closing rows join that transaction.
    Outcome close_call(AttemptState& a) {
        // A stream that closed mid-reasoning: the reasoning text not yet written is stored and
        // the item completed, so it does not stay "streaming" until the next start-up.
        if (!cancel_.is_cancelled() && a.reasoning.item_id && !a.reasoning.closed) {
            flush(a, true);
            close_reasoning(a, false, db::ItemStatus::Completed);
        }
        const bool stopped = cancel_.is_cancelled();
        const bool ends_turn = !stopped && a.calls.empty() && st_.completion_writes;
        provider::ModelMessage assistant{provider::MessageRole::Assistant, {}};
        if (!stopped) {
            if (!a.answer.empty()) assistant.parts.push_back(provider::part::Text{a.answer});
            for (const auto& c : a.calls)
                assistant.parts.push_back(provider::part::ToolCall{c.id, c.name, c.arguments});
        }
        auto stored = st_.store_step([&]() -> core::Status {
            if (call_id_ && rt_.audit_pool) record_completed_call(a);
            nlohmann::json completed{
                {"call_id", opt_json(call_id_)},
                {"finish_reason", opt_json(stored_finish(a))},
                {"input_tokens", a.input_tokens ? nlohmann::json(*a.input_tokens) : nlohmann::json()},
                {"output_tokens", a.output_tokens ? nlohmann::json(*a.output_tokens) : nlohmann::json()}};
            // The server reported no counts: the figures are the client's estimate.
            if (a.usage_estimated) completed["usage_estimated"] = true;
            st_.persist("model.completed", completed);
            if (stopped) return {};
            auto content = nlohmann::json::object();
            content["text"] = a.answer;
            content["parts"] = provider::content_parts_to_json(assistant.parts);
            // Why the answer ended, when it is not the plain end of an answer: the page says what it means.
            if (auto reason = stored_finish(a); reason && *reason != "stop" && *reason != "toolcalls") {
                content["stop_reason"] = *reason;
            }
            TRY(db::update_item_content(st_.pool(), agent_item_id_, json_text(content), db::ItemStatus::Completed,
                                        rt_.env));
            if (ends_turn) TRY(st_.completion_writes(agent_item_id_));
            return {};
        });
        if (stored && ends_turn) st_.completion_stored = true;
        record_call_success(cc_, model_key_, provider_key_, pool_key_);
        st_.emit(event::ModelCallCompleted{
            st_.ids.session_id, st_.ids.thread_id, st_.ids.turn_id, model_call_id_, "completed", usage_with_latency(a),
            stored_finish(a), std::nullopt});
        permits_.reset();

        if (stopped) return stop(a);
        if (!stored) return end_with(stored.error().message(), "store_error");
        st_.context.push_back(std::move(assistant));
        return RoundResult{false, agent_item_id_, std::move(a.calls)};
    }

    // The call's audit row completed and its usage recorded (inside the close step).
    void record_completed_call(const AttemptState& a) {
        db::ModelCallCompletion done;
        done.status = "completed";
        done.completed_at_ms = rt_.env.now_ms();
        if (a.first_token_ms) done.first_token_ms = *a.first_token_ms - call_start_;
        done.input_tokens = a.input_tokens;
        done.output_tokens = a.output_tokens;
        done.cache_read_tokens = a.cache_read;
        done.cache_write_tokens = a.cache_write;
        done.finish_reason = stored_finish(a);
        core::ignore_error(db::complete_model_call(*rt_.audit_pool, *call_id_, done),
                           "model call audit not completed; the turn's outcome stands");
        if (!s_.provider_id || !s_.model_id) return;
        db::UsageRecord record;
        record.id = rt_.env.next_id();
        record.session_id = st_.ids.session_id;
        record.thread_id = st_.ids.thread_id;
        record.run_id = st_.run_id;
        record.model_call_id = call_id_;
        record.provider_id = *s_.provider_id;
        record.model_id = *s_.model_id;
        record.input_tokens = a.input_tokens.value_or(0);
        record.output_tokens = a.output_tokens.value_or(0);
        if (a.cache_read) record.cache_read_tokens = *a.cache_read;
        if (a.cache_write) record.cache_write_tokens = *a.cache_write;
        record.latency_ms = std::max<int64_t>(0, rt_.env.now_ms() - call_start_);
        record.recorded_at_ms = rt_.env.now_ms();
        core::ignore_error(db::insert_usage_record(*rt_.audit_pool, record),
                           "usage record not saved; the answer stands");
    }

    // The finish reason as stored: the provider's own word when the finish reason does not say it.
    static std::optional<std::string> stored_finish(const AttemptState& a) {
        if (a.stop_reason) return a.stop_reason;
        if (a.finish) return std::string(finish_reason_store_name(*a.finish));
        return std::nullopt;
    }

    TokenUsage usage_with_latency(const AttemptState& a) const {
        return TokenUsage{a.input_tokens.value_or(0), a.output_tokens.value_or(0),
                          static_cast<uint64_t>(std::max<int64_t>(0, rt_.env.now_ms() - call_start_))};
    }

    void close_reasoning(AttemptState& a, bool truncated, db::ItemStatus status) {
        update_streaming_item(st_.pool(), rt_.sink, st_.ids, a.reasoning, truncated, status, rt_.env);
    }

    void flush(AttemptState& a, bool force) {
        if (a.pending == 0 && !force) return;
        const std::size_t spans = std::max<std::size_t>(1, a.flushed / kFlushSpanBytes);
        const bool due = force || a.pending >= std::max(kFlushBytes, a.flushed) ||
                         rt_.env.now_ms() - a.last_flush_ms >= kFlushIntervalMs * static_cast<int64_t>(spans);
        if (!due) return;
        flush_streaming_items(st_.pool(), agent_item_id_, a.answer, a.reasoning, a.last_flush_ms, rt_.env);
        a.pending = 0;
        a.flushed = a.answer.size() + (a.reasoning.item_id && !a.reasoning.closed ? a.reasoning.text.size() : 0);
    }

    // Announces the retry and waits for it; false when the turn was stopped meanwhile.
    bool retry_wait(uint32_t& attempt, std::string_view stage, const provider::ProviderError& err,
                    const std::string& error_text) {
        ++attempt;
        st_.persist("model.retry", nlohmann::json{{"call_id", opt_json(call_id_)},
                                                  {"attempt", attempt},
                                                  {"max_attempts", kMaxModelAttempts},
                                                  {"stage", stage},
                                                  {"error", error_text}});
        st_.emit(event::TurnRetrying{st_.ids.session_id, st_.ids.thread_id, st_.ids.turn_id, attempt, kMaxModelAttempts,
                                     error_text});
        std::chrono::milliseconds delay =
            err.retry_after_ms ? std::chrono::milliseconds(std::min<uint64_t>(*err.retry_after_ms, 30000))
                               : std::chrono::milliseconds(250LL << std::min<uint32_t>(attempt - 1, 4));
        const bool was_cancelled = rt_.retry_sleeper ? rt_.retry_sleeper(delay, cancel_) : cancel_.sleep_for(delay);
        return !was_cancelled;
    }

    // A stream error that is not retried: the answer so far kept on a failed item (an
    // interrupted one when the stream was cut), then the round fails.
    Outcome fail_stream(AttemptState& a, const provider::ProviderError& error, const std::string& error_text) {
        st_.emit(event::SessionError{st_.ids.session_id, st_.ids.thread_id, st_.ids.turn_id, "provider_model_event",
                                     error_text});
        // What the model said before the stream was cut or failed is kept, as an interrupted answer.
        const bool cut = error.message == provider::kStreamEndedEarlyText || !a.answer.empty();
        close_reasoning(a, false, cut ? db::ItemStatus::Interrupted : db::ItemStatus::Failed);
        core::ignore_error(db::update_item_content(st_.pool(), agent_item_id_,
                                                   json_text(nlohmann::json{{"error", error_text}, {"text", a.answer}}),
                                                   cut ? db::ItemStatus::Interrupted : db::ItemStatus::Failed, rt_.env),
                           "failed answer not saved; the turn already reports its failure");
        return fail(false, error_text, error_kind_store_name(error.kind), usage_with_latency(a));
    }

    // The round failed for good: the call's audit, the run, the turn and the thread closed as
    // failed in one store transaction, then the failure announced.
    Outcome fail(bool connect, const std::string& error_text, std::string_view error_kind,
                 const std::optional<TokenUsage>& usage) {
        if (connect) {
            // Detached, so a slow store never holds the turn's end back.
            auto pool = rt_.pool;
            auto env = rt_.env;
            auto item = agent_item_id_;
            auto text = error_text;
            core::runtime::tasks().spawn([pool, env, item, text] {
                core::ignore_error(
                    db::update_item_content(*pool, item, json_text(nlohmann::json{{"error", text}, {"text", ""}}),
                                            db::ItemStatus::Failed, env),
                    "failed answer not saved; the turn already reports its failure");
            });
        }
        core::ignore_error(st_.store_step([&]() -> core::Status {
            if (call_id_ && rt_.audit_pool) {
                db::ModelCallCompletion done;
                done.status = "failed";
                done.completed_at_ms = rt_.env.now_ms();
                if (usage) {
                    done.input_tokens = usage->input_tokens;
                    done.output_tokens = usage->output_tokens;
                }
                done.error_kind = std::string(error_kind);
                done.error_message = error_text;
                core::ignore_error(db::complete_model_call(*rt_.audit_pool, *call_id_, done),
                                   "model call audit not completed; the turn's outcome stands");
            }
            finish_agent_run(rt_.audit_pool.get(), st_.run_id, "failed", error_json_text(error_text), rt_.env);
            finish_turn_rows(st_.pool(), st_.ids.turn_id, "provider_error", error_text, st_.ids.thread_id, rt_.env);
            return {};
        }),
                           "failed round's rows not closed; the turn already reports its failure");
        if (connect) {
            st_.emit(event::SessionError{st_.ids.session_id, st_.ids.thread_id, st_.ids.turn_id, "provider_stream",
                                         error_text});
        }
        st_.emit(event::ModelCallCompleted{st_.ids.session_id, st_.ids.thread_id, st_.ids.turn_id, model_call_id_,
                                           "failed", usage, std::nullopt, error_text});
        st_.emit(event::TurnFailed{st_.ids.session_id, st_.ids.thread_id, st_.ids.turn_id, error_text});
        st_.progress.mark_closed();
        // A connect failure's text carries the prefix already; a stream error's does not.
        return end_with(connect ? error_text : fmt::format("provider error: {}", error_text));
    }

    // The turn was stopped during this round. By the user: the answer so far is kept on a failed
    // item. By quitting: the text received so far is written and the item left streaming for
    // the next start to settle.
    Outcome stop(AttemptState& a) {
        if (stopped_by_exit(rt_)) {
            flush(a, true);
            return RoundResult{true, agent_item_id_, {}};
        }
        close_reasoning(a, false, db::ItemStatus::Failed);
        core::ignore_error(
            db::update_item_content(st_.pool(), agent_item_id_,
                                    json_text(nlohmann::json{{"error", "execution cancelled"}, {"text", a.answer}}),
                                    db::ItemStatus::Failed, rt_.env),
            "cancelled answer not saved; the turn already reports its cancellation");
        // The call's audit row ends with the stop instead of staying open for ever.
        if (call_id_ && rt_.audit_pool) {
            db::ModelCallCompletion done;
            done.status = "failed";
            done.completed_at_ms = rt_.env.now_ms();
            done.error_kind = "cancelled";
            done.error_message = "execution cancelled";
            core::ignore_error(db::complete_model_call(*rt_.audit_pool, *call_id_, done),
                               "model call audit not completed; the turn's outcome stands");
        }
        return RoundResult{true, agent_item_id_, {}};
    }

    TurnState& st_;
    AgentRuntime& rt_;
    TurnRequest& req_;
    const TurnSettings& s_;
    ConcurrencyController* cc_;
    const core::CancellationToken& cancel_;
    const std::optional<std::string> provider_key_;
    const std::string model_key_;
    const std::optional<std::string> pool_key_;
    std::optional<CallPermits> permits_;
    int64_t call_start_ = 0;
    std::optional<std::string> call_id_;
    std::string model_call_id_;
    std::string agent_item_id_;
    provider::ChatRequest request_;
};

std::expected<RoundResult, TurnEnd> run_round(TurnState& st) {
    return Round(st).run();
}

}  // namespace kestrune::agent::turn_detail
