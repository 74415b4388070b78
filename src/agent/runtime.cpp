#include "agent/runtime.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "agent/model_call_log.hpp"
#include "agent/model_context.hpp"
#include "agent/session_title.hpp"
#include "agent/tool_definitions.hpp"
#include "agent/workspace_rules.hpp"
#include "core/ignore_error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/timers.hpp"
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
    void mark_closed() {
        std::lock_guard lock(mu);
        closed = true;
    }
    Clock::duration queued() {
        std::lock_guard lock(mu);
        return waited + (waiting_since ? Clock::now() - *waiting_since : Clock::duration{});
    }
};

// Watches a turn's time limit from the timer thread. Once the turn's own time (time queued at
// the call gates left out) reaches the limit, the turn is marked timed out and its token
// cancelled; a look that finds the limit not yet reached because of queue time looks again once
// the rest of the limit has passed.
class TurnWatch {
public:
    using Clock = std::chrono::steady_clock;

    TurnWatch(std::shared_ptr<TurnProgress> progress, std::shared_ptr<std::atomic<bool>> timed_out,
              core::CancellationToken turn_token, std::chrono::milliseconds limit)
        : progress_(std::move(progress)),
          timed_out_(std::move(timed_out)),
          token_(std::move(turn_token)),
          limit_(limit),
          started_(Clock::now()) {}

    void arm(const std::shared_ptr<TurnWatch>& self) {
        std::lock_guard lock(mu_);
        schedule_locked(self, started_ + limit_);
    }

    // Stops watching; false when the limit had passed and the turn was stopped for it.
    bool disarm() {
        uint64_t timer = 0;
        bool fired = false;
        {
            std::lock_guard lock(mu_);
            done_ = true;
            timer = timer_;
            fired = fired_;
        }
        core::runtime::timers().cancel(timer);
        return !fired;
    }

private:
    void schedule_locked(const std::shared_ptr<TurnWatch>& self, Clock::time_point at) {
        timer_ = core::runtime::timers().schedule(at, [self] { self->look(self); });
    }

    void look(const std::shared_ptr<TurnWatch>& self) {
        std::lock_guard lock(mu_);
        if (done_) return;
        const auto now = Clock::now();
        const auto own = now - started_ - progress_->queued();
        if (own < limit_) {
            schedule_locked(self, now + (limit_ - own) + std::chrono::milliseconds(1));
            return;
        }
        fired_ = true;
        timed_out_->store(true);
        token_.cancel();
    }

    const std::shared_ptr<TurnProgress> progress_;
    const std::shared_ptr<std::atomic<bool>> timed_out_;
    const core::CancellationToken token_;
    const std::chrono::milliseconds limit_;
    const Clock::time_point started_;
    std::mutex mu_;
    bool done_ = false;
    bool fired_ = false;
    uint64_t timer_ = 0;
};

// A turn-ending failure that the sound ends close with a code.
struct TurnEnd {
    std::string error;
    std::optional<std::string> close_code;  // "circuit_open" / "store_error" / "invalid_input": close the rows
};

std::unexpected<TurnEnd> end_with(std::string error, std::optional<std::string> code = std::nullopt) {
    return std::unexpected<TurnEnd>(TurnEnd{std::move(error), std::move(code)});
}

std::string json_text(const nlohmann::json& value) {
    return core::json::dump(value);
}

nlohmann::json opt_json(const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

std::string error_json_text(std::string_view error) {
    return json_text(nlohmann::json{{"error", error}});
}

// Runs writes as one transaction of the turn's store, joined by the audit store's own when that
// is another one, so a step's rows are written together or not at all.
core::Status store_turn_step(AgentRuntime& rt, const std::function<core::Status()>& writes) {
    auto on_store = [&] { return rt.pool->transaction([&](db::Conn&) { return writes(); }); };
    if (rt.audit_pool && rt.audit_pool != rt.pool) {
        return rt.audit_pool->transaction([&](db::Conn&) { return on_store(); });
    }
    return on_store();
}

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
    // The rows that end the turn once a round has answered without asking for tools, given that
    // answer's item. The round writes them in the same store step as its answer, so a plain turn
    // commits its end once; `completion_stored` then tells the turn they are in.
    std::function<core::Status(const std::string& answer_item_id)> completion_writes;
    bool completion_stored = false;
    // The rows that open the turn while they wait to be written: the first model call's opening
    // writes them in its own store step, unless something must see them first (a wait or a
    // refusal at the call gates, a stop, an end before any call); `settle_open` writes them then.
    // `on_opened` follows once they are stored; `open_failed` gives the turn's end when they
    // could not be.
    std::function<core::Status()> pending_open;
    std::function<void()> on_opened;
    std::function<TurnEnd(std::string error)> open_failed;

    void emit(const SessionEvent& e) const { emit_session_event(rt.sink, e); }
    db::Pool& pool() const { return *rt.pool; }
    void persist(std::string_view type, const nlohmann::json& payload) {
        persist_run_event(rt, run_id, sequence, type, payload);
    }
    // One step's store writes, all kept or none; the run events it numbered are numbered again
    // after a roll-back.
    core::Status store_step(const std::function<core::Status()>& writes) {
        const int64_t sequence_before = sequence;
        auto done = store_turn_step(rt, writes);
        if (!done) sequence = sequence_before;
        return done;
    }
    // Writes the opening rows on their own when they still wait; the turn's end when that failed.
    std::optional<TurnEnd> settle_open() {
        if (!pending_open) return std::nullopt;
        auto writes = std::move(pending_open);
        pending_open = nullptr;
        if (auto stored = store_step(writes); !stored) return open_failed(stored.error().message());
        on_opened();
        return std::nullopt;
    }
};

// The close of a turn that ends with a code the caller must see in the rows: turn and thread
// "failed", agent run "failed", items still streaming "failed", turn_failed.
void close_failed_turn(AgentRuntime& rt, const TurnIds& ids, const std::optional<std::string>& run_id,
                       std::string_view code, std::string_view error) {
    db::Pool& pool = *rt.pool;
    core::ignore_error(
        store_turn_step(rt,
                        [&]() -> core::Status {
                            core::ignore_error(db::fail_streaming_turn_items(pool, ids.turn_id, rt.env.now_ms()),
                                               "items of a failed turn not closed; the turn already reports its "
                                               "failure");
                            finish_turn_rows(pool, ids.turn_id, code, error, ids.thread_id, rt.env);
                            finish_agent_run(rt.audit_pool.get(), run_id, "failed", error_json_text(error), rt.env);
                            return {};
                        }),
        "failed turn's rows not closed; the turn already reports its failure");
    emit_session_event(rt.sink, event::TurnFailed{ids.session_id, ids.thread_id, ids.turn_id, std::string(error)});
}

// The user message: the typed text as its first part when there is any, then the attached parts.
std::vector<provider::ContentPart> user_message_parts(const TurnRequest& req) {
    return provider::text_then_parts(req.user_text,
                                     req.user_parts ? *req.user_parts : std::vector<provider::ContentPart>{});
}

// True when the turn was stopped by the application quitting rather than by the user.
bool stopped_by_exit(const AgentRuntime& rt) {
    return rt.app_exit && rt.app_exit->is_cancelled();
}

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
    bool cancelled = false;                 // the turn ends cancelled
    std::optional<std::string> agent_item;  // the round's agent item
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
                st_.input_tokens_total += usage->input_tokens;
                st_.output_tokens_total += usage->output_tokens;
                st_.emit(event::UsageReported{ids.session_id, ids.thread_id, ids.turn_id, model_call_id_,
                                              usage_with_latency(a)});
            } else if (auto* finish = std::get_if<provider::event::Finish>(&*next)) {
                a.finish = finish->finish_reason;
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
            st_.persist("model.completed",
                        nlohmann::json{
                            {"call_id", opt_json(call_id_)},
                            {"finish_reason",
                             a.finish ? nlohmann::json(finish_reason_store_name(*a.finish)) : nlohmann::json(nullptr)},
                            {"input_tokens", a.input_tokens ? nlohmann::json(*a.input_tokens) : nlohmann::json()},
                            {"output_tokens", a.output_tokens ? nlohmann::json(*a.output_tokens) : nlohmann::json()}});
            if (stopped) return {};
            auto content = nlohmann::json::object();
            content["text"] = a.answer;
            content["parts"] = provider::content_parts_to_json(assistant.parts);
            TRY(db::update_item_content(st_.pool(), agent_item_id_, json_text(content), db::ItemStatus::Completed,
                                        rt_.env));
            if (ends_turn) TRY(st_.completion_writes(agent_item_id_));
            return {};
        });
        if (stored && ends_turn) st_.completion_stored = true;
        record_call_success(cc_, model_key_, provider_key_, pool_key_);
        st_.emit(event::ModelCallCompleted{
            st_.ids.session_id, st_.ids.thread_id, st_.ids.turn_id, model_call_id_, "completed", usage_with_latency(a),
            a.finish ? std::optional<std::string>(finish_reason_store_name(*a.finish)) : std::nullopt, std::nullopt});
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
        if (a.finish) done.finish_reason = std::string(finish_reason_store_name(*a.finish));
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
        // A cut stream's text is what the model said so far: kept, as an interrupted answer.
        const bool cut = error.message == provider::kStreamEndedEarlyText;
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

// ---- the turn

// The turn, step by step: its rows opened, the model context built, the rounds run, and the rows
// closed as the turn ended.
class Turn {
public:
    explicit Turn(TurnState& st) : st_(st), rt_(st.rt), req_(st.req) {}

    std::expected<std::string, TurnEnd> run() {
        st_.system_prompt = append_workspace_rules(req_.system_prompt, workspace_rules());
        open();
        if (rt_.tools) st_.tool_defs = build_tool_definitions(*rt_.tools, req_.tool_grants);
        if (auto failed = build_context()) {
            if (auto unopened = st_.settle_open()) return std::unexpected(std::move(*unopened));
            return std::unexpected(std::move(*failed));
        }
        st_.completion_writes = [this](const std::string& answer_item_id) { return completion_writes(answer_item_id); };
        auto ended = run_rounds();
        // A turn that ended before its first call stored its opening rows only now.
        if (auto unopened = st_.settle_open()) return std::unexpected(std::move(*unopened));
        if (!ended) return std::unexpected(std::move(ended).error());
        if (*ended == RoundsEnd::cancelled) return close_cancelled();
        return complete();
    }

private:
    enum class RoundsEnd { answered, cancelled };

    std::string workspace_rules() const {
        if (rt_.workspace_rules) return *rt_.workspace_rules;
        if (rt_.workspace_root) return load_workspace_rules(rt_.workspace_root->path());
        return {};
    }

    // The thread's history is read, and the opening rows wait for the first call's store step
    // (see `TurnState::pending_open`). turn_started goes out once they are stored.
    void open() {
        const bool own_turn = !req_.existing_turn;
        if (!own_turn) turn_ = *req_.existing_turn;
        // Read before the user item exists, so it is left out as the turn's own item would be.
        history_ = read_history();
        st_.pending_open = [this, own_turn] { return open_writes(own_turn); };
        st_.on_opened = [this] {
            {
                std::lock_guard lock(st_.progress.mu);
                st_.progress.turn_id = turn_.id;
                st_.progress.run_id = st_.run_id;
            }
            st_.emit(event::TurnStarted{req_.session_id, req_.thread_id, turn_.id});
        };
        st_.open_failed = [this, own_turn](std::string error) {
            // A turn of its own left nothing behind; the caller's turn row is closed as failed.
            if (own_turn) return TurnEnd{std::move(error), std::nullopt};
            st_.ids = TurnIds{req_.session_id, req_.thread_id, turn_.id};
            return TurnEnd{std::move(error), "store_error"};
        };
    }

    // The turn row (unless the caller wrote it), the run's audit row and "run.started", the
    // thread "running" and the user item linked to the turn, all in one store transaction, so a
    // failure leaves no half-opened turn.
    core::Status open_writes(bool own_turn) {
        if (own_turn) turn_ = TRY(db::create_turn(st_.pool(), req_.thread_id, rt_.env));
        st_.ids = TurnIds{req_.session_id, req_.thread_id, turn_.id};
        if (rt_.audit_pool) {
            auto started =
                db::start_agent_run(*rt_.audit_pool, req_.thread_id, turn_.id, req_.settings.agent_id, rt_.env);
            if (started) {
                st_.run_id = *started;
            } else {
                st_.run_id = rt_.env.next_id();
                core::log::warn(kRuntimeLogTarget, "failed to start agent run audit",
                                {{"run_id", *st_.run_id}, {"error", started.error().full_text()}});
            }
        }
        st_.sequence = 0;
        st_.persist("run.started", nlohmann::json{{"thread_id", req_.thread_id},
                                                  {"turn_id", turn_.id},
                                                  {"agent_id", opt_json(req_.settings.agent_id)}});
        TRY(db::update_thread_status(st_.pool(), req_.thread_id, db::ThreadStatus::Running, rt_.env));
        if (own_turn) TRY(store_user_item());
        return {};
    }

    core::Status store_user_item() {
        auto content = nlohmann::json::object();
        content["text"] = req_.user_text;
        if (req_.user_parts) content["parts"] = provider::content_parts_to_json(user_message_parts(req_));
        db::NewItem item{req_.session_id,           req_.thread_id,     turn_.id,
                         db::ItemKind::Message,     db::ItemRole::User, db::ItemPhase::Final,
                         db::ItemStatus::Completed, json_text(content)};
        auto stored = TRY(db::append_item(st_.pool(), item, rt_.env));
        TRY(db::set_turn_first_user_item(st_.pool(), turn_.id, stored.id));
        turn_.first_user_item_id = stored.id;
        return {};
    }

    // The thread's history, its stored user item left out: the current user message goes to the
    // model once, appended by build_context, wherever the item stands, since a delegated turn's
    // specialists report after it.
    core::Result<ContextStats> read_history() {
        ContextConfig config{rt_.pool, std::min<uint64_t>(req_.limits.token_budget, 100000), 100,
                             turn_.first_user_item_id};
        return build_model_context(config, req_.thread_id);
    }

    // The history read when the turn opened, then the user message.
    std::optional<TurnEnd> build_context() {
        auto built = history_ ? std::move(*history_) : read_history();
        history_.reset();
        if (!built) return TurnEnd{built.error().message(), "store_error"};
        std::vector<provider::ModelMessage> history = std::move(built->messages);
        // A caller that opened the turn without linking its user item: the item is the thread's newest.
        if (req_.existing_turn && !turn_.first_user_item_id && !history.empty() &&
            history.back().role == provider::MessageRole::User) {
            auto newest = db::list_recent_items(st_.pool(), req_.thread_id, 1);
            if (newest && !newest->empty() && newest->back().turn_id == turn_.id &&
                newest->back().kind == db::ItemKind::Message && newest->back().role == db::ItemRole::User) {
                history.pop_back();
            }
        }
        for (auto& message : history) {
            message.parts = render_history_parts(rt_.artifacts, std::move(message.parts));
            st_.context.push_back(std::move(message));
        }
        std::vector<provider::ContentPart> user_parts = user_message_parts(req_);
        if (user_parts.empty()) user_parts.push_back(provider::part::Text{req_.user_text});
        auto rendered_user = render_artifact_parts(rt_.artifacts, std::move(user_parts));
        // A refused attachment ends the turn here; its rows are closed, not left running.
        if (!rendered_user) return TurnEnd{rendered_user.error().message(), "invalid_input"};
        st_.context.push_back(provider::ModelMessage{provider::MessageRole::User, std::move(*rendered_user)});
        st_.input_tokens_total = st_.output_tokens_total = 0;
        st_.rounds = st_.tool_calls = 0;
        return std::nullopt;
    }

    // Model rounds until one answers without tool calls, a limit is reached or the turn is
    // stopped; each round's tool calls run between rounds.
    std::expected<RoundsEnd, TurnEnd> run_rounds() {
        for (;;) {
            if (req_.cancel_token.is_cancelled()) return RoundsEnd::cancelled;
            if (st_.rounds >= req_.limits.max_rounds) {
                core::log::warn(kRuntimeLogTarget, fmt::format("turn reached max_rounds ({})", req_.limits.max_rounds));
                return RoundsEnd::answered;
            }
            if (st_.input_tokens_total + st_.output_tokens_total >= req_.limits.token_budget) {
                core::log::warn(kRuntimeLogTarget,
                                fmt::format("turn reached token budget ({})", req_.limits.token_budget));
                return RoundsEnd::answered;
            }
            ++st_.rounds;
            auto round = Round(st_).run();
            if (!round) return std::unexpected(std::move(round).error());
            if (round->cancelled) return RoundsEnd::cancelled;
            if (round->tool_calls.empty()) {
                final_agent_item_ = round->agent_item;
                return RoundsEnd::answered;
            }
            if (!rt_.tool_runner) {
                core::log::warn(kRuntimeLogTarget, "tool calls requested but this runtime runs no tools",
                                {{"turn_id", turn_.id}, {"calls", round->tool_calls.size()}});
                return RoundsEnd::answered;
            }
            ToolRound tools_round{st_.ids, std::move(round->tool_calls), &st_.tool_calls};
            auto answers = rt_.tool_runner(rt_, req_, tools_round);
            if (!answers) return std::unexpected(TurnEnd{answers.error().message(), std::nullopt});
            for (auto& m : *answers) st_.context.push_back(std::move(m));
        }
    }

    std::expected<std::string, TurnEnd> close_cancelled() {
        if (stopped_by_exit(rt_)) {
            // Left for the next start, which reports the turn interrupted.
            st_.progress.mark_closed();
            return end_with(std::string(kTurnInterruptedByExitText));
        }
        core::ignore_error(st_.store_step([&]() -> core::Status {
            finish_turn_rows(st_.pool(), turn_.id, "cancelled", "execution cancelled", req_.thread_id, rt_.env);
            finish_agent_run(rt_.audit_pool.get(), st_.run_id, "cancelled", error_json_text("execution cancelled"),
                             rt_.env);
            return {};
        }),
                           "cancelled turn's rows not closed; the turn already reports its cancellation");
        st_.progress.mark_closed();
        return end_with("turn cancelled");
    }

    // The answer linked to the turn, the turn completed, "run.completed", the run closed, the
    // thread waiting for input and the session's recency.
    core::Status completion_writes(const std::optional<std::string>& answer_item_id) {
        if (answer_item_id) TRY(db::set_turn_final_agent_item(st_.pool(), turn_.id, *answer_item_id));
        core::ignore_error(
            db::complete_turn(st_.pool(), turn_.id, db::TurnStatus::Completed, std::nullopt, std::nullopt, rt_.env),
            "turn completion not saved; the answer is stored");
        st_.persist("run.completed", nlohmann::json{{"input_tokens", st_.input_tokens_total},
                                                    {"output_tokens", st_.output_tokens_total},
                                                    {"rounds", st_.rounds}});
        finish_agent_run(rt_.audit_pool.get(), st_.run_id, "completed", std::nullopt, rt_.env);
        core::ignore_error(
            db::update_thread_status(st_.pool(), req_.thread_id, db::ThreadStatus::WaitingInput, rt_.env),
            "thread status not saved; the answer is stored");
        core::ignore_error(db::touch_session_recency(st_.pool(), req_.session_id, rt_.env.now_ms()),
                           "session recency not saved; it only orders the sidebar");
        // Whether the session wants a title, read here on the step's own connection: most turns
        // end in a session that has one, and then no title task starts at all.
        auto title_work = read_title_work(st_.pool(), req_.session_id, req_.thread_id);
        if (title_work) {
            title_work_ = std::move(*title_work);
        } else {
            title_work_.reset();
            core::log::warn(kRuntimeLogTarget, "session title not checked; the answer is stored",
                            {{"session_id", req_.session_id}, {"error", title_work.error().message()}});
        }
        return {};
    }

    // The turn's closing rows in one store transaction, unless the answering round wrote them
    // with its answer already. Then turn_completed goes out and the title is asked for.
    std::expected<std::string, TurnEnd> complete() {
        if (!st_.completion_stored) {
            auto closed = st_.store_step([&] { return completion_writes(final_agent_item_); });
            if (!closed) return end_with(closed.error().message(), "store_error");
        }
        st_.progress.mark_closed();
        st_.emit(event::TurnCompleted{
            req_.session_id, req_.thread_id, turn_.id,
            TokenUsage{static_cast<uint32_t>(st_.input_tokens_total), static_cast<uint32_t>(st_.output_tokens_total),
                       static_cast<uint64_t>(std::max<int64_t>(0, rt_.env.now_ms() - req_.started_at_ms))}});
        if (title_work_) {
            TitleTaskInput title{rt_.pool,
                                 req_.session_id,
                                 req_.thread_id,
                                 req_.provider_client,
                                 req_.api_key,
                                 req_.model_key,
                                 model_settings_json(req_.settings),
                                 rt_.sink,
                                 rt_.title_call_limit,
                                 std::move(title_work_)};
            spawn_title_summary(std::move(title));
        }
        return turn_.id;
    }

    TurnState& st_;
    AgentRuntime& rt_;
    TurnRequest& req_;
    db::Turn turn_;
    std::optional<core::Result<ContextStats>> history_;
    std::optional<std::string> final_agent_item_;
    // What the closing step read for the session's title; nothing when it needs none.
    std::optional<TitleWork> title_work_;
};

core::Result<std::string> run_turn_tracked(AgentRuntime& rt, TurnRequest& req, TurnProgress& progress) {
    if (!rt.pool) return core::fail("agent runtime has no store");
    if (!req.provider_client) return core::fail("turn request has no provider client");
    TurnState st{rt, req, progress, {}, {}, 0, {}, {}, {}, 0, 0, 0, 0};
    auto outcome = Turn(st).run();
    if (outcome) return *outcome;
    TurnEnd& end = outcome.error();
    if (end.close_code && !st.ids.turn_id.empty()) {
        close_failed_turn(rt, st.ids, st.run_id, *end.close_code, end.error);
        progress.mark_closed();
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

std::string turn_timeout_error(uint64_t timeout_ms) {
    return fmt::format("turn timed out after {}ms", timeout_ms);
}

std::string_view finish_reason_store_name(provider::FinishReason reason) {
    switch (reason) {
        case provider::FinishReason::Stop:
            return "stop";
        case provider::FinishReason::Length:
            return "length";
        case provider::FinishReason::ToolCalls:
            return "toolcalls";
        case provider::FinishReason::ContentFilter:
            return "contentfilter";
        case provider::FinishReason::Error:
            return "error";
    }
    return "error";
}

std::string_view error_kind_store_name(provider::ProviderErrorKind kind) {
    using K = provider::ProviderErrorKind;
    switch (kind) {
        case K::Network:
            return "network";
        case K::Authentication:
            return "authentication";
        case K::RateLimit:
            return "ratelimit";
        case K::ServerError:
            return "servererror";
        case K::ClientError:
            return "clienterror";
        case K::Parse:
            return "parse";
        case K::Timeout:
            return "timeout";
        case K::Cancelled:
            return "cancelled";
        case K::Unknown:
            return "unknown";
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
    auto written =
        db::append_run_event(*runtime.audit_pool, *run_id, seq, event_type, core::json::dump(payload), runtime.env);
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
    AgentRuntime turn_runtime = runtime;
    if (runtime.sink) {
        auto outer = runtime.sink;
        turn_runtime.sink = make_session_event_sink([outer, timed_out](const SessionEvent& e) {
            if (timed_out->load() &&
                (std::holds_alternative<event::TurnFailed>(e) || std::holds_alternative<event::TurnCompleted>(e))) {
                return;
            }
            (*outer)(e);
        });
    }
    // The turn runs on this thread; one entry on the process's timer thread watches its limit.
    // The limit runs only while the turn runs: time queued for a slot is left out, so a watch
    // that finds time spent queued looks again once that much later.
    const auto limit = std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(limit_ms, INT64_MAX / 2)));
    auto watch = std::make_shared<turn_detail::TurnWatch>(progress, timed_out, request.cancel_token, limit);
    watch->arm(watch);
    auto result = turn_detail::run_turn_tracked(turn_runtime, request, *progress);
    const bool late = !watch->disarm();
    request.cancel_token = caller;
    if (!late || result) {
        // Ended within its limit, or completed in the moment between the limit and the stop:
        // its rows say so already.
        return result;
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
