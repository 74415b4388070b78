#include "agent/runtime.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "agent/model_context.hpp"
#include "agent/round.hpp"
#include "agent/session_title.hpp"
#include "agent/tool_definitions.hpp"
#include "agent/workspace_rules.hpp"
#include "core/ignore_error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/thread_pools.hpp"
#include "core/timers.hpp"
#include "db/pool.hpp"
#include "db/repository/item.hpp"
#include "db/repository/run.hpp"

namespace kestrune::agent {

namespace turn_detail {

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

// ---- the turn

// The turn, step by step: its rows opened, the model context built, the rounds run, and the rows
// closed as the turn ended.
class Turn {
public:
    explicit Turn(TurnState& st) : st_(st), rt_(st.rt), req_(st.req) {}

    std::expected<std::string, TurnEnd> run() {
        st_.system_prompt = append_workspace_rules(req_.system_prompt, workspace_rules());
        if (req_.gather_evidence) {
            if (auto failed = gather_evidence()) return std::unexpected(std::move(*failed));
        }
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

    // A message whose media go to specialists first: the turn, its thread "running" and the user
    // item are stored at once, since the specialists report into the turn after the message; the
    // model is then sent the evidence they found instead of the message. A failure closes the
    // turn with the gatherer's code; nothing is emitted for a turn that never started.
    std::optional<TurnEnd> gather_evidence() {
        auto stored = st_.store_step([&]() -> core::Status {
            turn_ = TRY(db::create_turn(st_.pool(), req_.thread_id, rt_.env));
            TRY(db::update_thread_status(st_.pool(), req_.thread_id, db::ThreadStatus::Running, rt_.env));
            return store_user_item();
        });
        if (!stored) return TurnEnd{stored.error().message(), std::nullopt};
        rows_stored_ = true;
        st_.ids = TurnIds{req_.session_id, req_.thread_id, turn_.id};
        {
            std::lock_guard lock(st_.progress.mu);
            st_.progress.turn_id = turn_.id;
        }
        st_.progress.begin_wait();
        auto evidence = req_.gather_evidence(rt_, req_, st_.ids);
        st_.progress.end_wait();
        if (!evidence) {
            EvidenceFailure& failure = evidence.error();
            core::ignore_error(st_.store_step([&]() -> core::Status {
                finish_turn_rows(st_.pool(), turn_.id, failure.close_code, failure.error, req_.thread_id, rt_.env);
                return {};
            }),
                               "turn of failed evidence not closed; the message already reports the failure");
            st_.progress.mark_closed();
            return TurnEnd{std::move(failure.error), std::nullopt};
        }
        evidence_ = std::move(*evidence);
        return std::nullopt;
    }

    // The thread's history is read, and the opening rows wait for the first call's store step
    // (see `TurnState::pending_open`). turn_started goes out once they are stored.
    void open() {
        const bool own_turn = !rows_stored_;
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
            // A turn opened here at once left nothing behind; one stored before is closed as failed.
            if (own_turn) return TurnEnd{std::move(error), std::nullopt};
            st_.ids = TurnIds{req_.session_id, req_.thread_id, turn_.id};
            return TurnEnd{std::move(error), "store_error"};
        };
    }

    // The turn row (unless stored already), the run's audit row and "run.started", the thread
    // "running" and the user item linked to the turn, all in one store transaction, so a failure
    // leaves no half-opened turn.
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

    // The user's message, written once. A message whose media no model takes keeps its parts as
    // attached and its text as what any later turn sends a model for it.
    core::Status store_user_item() {
        auto content = nlohmann::json::object();
        content["text"] = req_.user_text;
        if (req_.gather_evidence) {
            content["parts"] =
                provider::content_parts_to_json(req_.user_parts.value_or(std::vector<provider::ContentPart>{}));
            content[std::string(kModelTextMember)] = req_.user_text;
        } else if (req_.user_parts) {
            content["parts"] = provider::content_parts_to_json(user_message_parts(req_));
        }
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
        for (auto& message : built->messages) {
            message.parts = render_history_parts(rt_.artifacts, std::move(message.parts));
            st_.context.push_back(std::move(message));
        }
        std::vector<provider::ContentPart> user_parts;
        if (evidence_) {
            user_parts.push_back(provider::part::Text{*evidence_});
        } else {
            user_parts = user_message_parts(req_);
            if (user_parts.empty()) user_parts.push_back(provider::part::Text{req_.user_text});
        }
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
            auto round = run_round(st_);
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
    // The turn row and user item were stored before the rest of the opening rows.
    bool rows_stored_ = false;
    // What the model is sent for the message instead of it, when its media went to specialists.
    std::optional<std::string> evidence_;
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
