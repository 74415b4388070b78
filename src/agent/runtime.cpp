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
#include "agent/turn_persistence.hpp"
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
                       std::string_view code, std::string_view error, const core::Failure& failure) {
    db::Pool& pool = *rt.pool;
    core::ignore_error(
        store_turn_step(rt,
                        [&]() -> core::Status {
                            core::ignore_error(db::fail_streaming_turn_items(pool, ids.turn_id, rt.env.now_ms()),
                                               "items of a failed turn not closed; the turn already reports its "
                                               "failure");
                            // A call refused at the gates never began an answer: the turn's reason
                            // is kept as its failed answer, as a failed call's is, so the thread
                            // still says why once the page is opened again.
                            if (code == "circuit_open") {
                                const db::NewItem failed{
                                    .session_id = ids.session_id,
                                    .thread_id = ids.thread_id,
                                    .turn_id = ids.turn_id,
                                    .kind = db::ItemKind::Message,
                                    .role = db::ItemRole::Assistant,
                                    .phase = db::ItemPhase::Final,
                                    .status = db::ItemStatus::Failed,
                                    .content_json = json_text(nlohmann::json{{"error", std::string(error)},
                                                                             {"failure", core::failure_json(failure)},
                                                                             {"text", ""}})};
                                core::ignore_error(db::append_item(pool, failed, rt.env),
                                                   "refused turn's reason not kept; the turn already reports it");
                            }
                            finish_turn_rows(pool, ids.turn_id, code, error, ids.thread_id, rt.env);
                            finish_agent_run(rt.audit_pool.get(), run_id, "failed", error_json_text(error), rt.env);
                            return {};
                        }),
        "failed turn's rows not closed; the turn already reports its failure");
    emit_session_event(rt.sink,
                       event::TurnFailed{ids.session_id, ids.thread_id, ids.turn_id, std::string(error), failure});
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
        // Read before the user item exists, so it is left out as the turn's own item would be.
        history_ = read_history();
        if (rt_.tools) st_.tool_defs = build_tool_definitions(*rt_.tools, req_.tool_grants);
        auto ended = [&]() -> std::expected<RoundsEnd, TurnEnd> {
            if (auto failed = build_context()) return std::unexpected(std::move(*failed));
            return run_rounds();
        }();
        // A turn that ended before its first call stores its opening rows only now.
        if (auto unopened = open_alone()) return std::unexpected(std::move(*unopened));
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
        auto stored = st_.store_step([&] { return write_turn_opening(st_, TurnOpening::turn_rows_stored); });
        if (!stored) return TurnEnd{stored.error().message(), std::nullopt};
        st_.opening = TurnOpening::turn_rows_stored;
        {
            std::lock_guard lock(st_.progress.mu);
            st_.progress.turn_id = st_.ids.turn_id;
        }
        st_.progress.begin_wait();
        auto evidence = req_.gather_evidence(rt_, req_, st_.ids);
        st_.progress.end_wait();
        if (!evidence) {
            EvidenceFailure& failure = evidence.error();
            core::ignore_error(st_.store_step([&]() -> core::Status {
                finish_turn_rows(st_.pool(), st_.ids.turn_id, failure.close_code, failure.error, req_.thread_id,
                                 rt_.env);
                return {};
            }),
                               "turn of failed evidence not closed; the message already reports the failure");
            st_.progress.mark_closed();
            return TurnEnd{std::move(failure.error), std::nullopt};
        }
        evidence_ = std::move(*evidence);
        return std::nullopt;
    }

    bool opening_waits() const {
        return st_.opening == TurnOpening::pending || st_.opening == TurnOpening::turn_rows_stored;
    }

    // The opening rows are stored: the time limit's watch learns the turn, and turn_started goes out.
    void turn_opened() {
        st_.opening = TurnOpening::stored;
        {
            std::lock_guard lock(st_.progress.mu);
            st_.progress.turn_id = st_.ids.turn_id;
            st_.progress.run_id = st_.run_id;
        }
        st_.emit(event::TurnStarted{req_.session_id, req_.thread_id, st_.ids.turn_id});
    }

    // The opening rows in a store step of their own, when they still wait: before the first call
    // waits, is refused or stops at its gates, when its own step could not take them, and when the
    // turn ends before any call. The turn's end when they could not be stored.
    std::optional<TurnEnd> open_alone() {
        if (!opening_waits()) return std::nullopt;
        const bool turn_stored_before = st_.opening == TurnOpening::turn_rows_stored;
        auto stored = st_.store_step([&] { return write_turn_opening(st_, TurnOpening::stored); });
        if (!stored) {
            st_.opening = TurnOpening::failed;
            // A turn opened here at once left nothing behind; one stored before is closed as failed.
            if (!turn_stored_before) return TurnEnd{stored.error().message(), std::nullopt};
            return TurnEnd{stored.error().message(), "store_error"};
        }
        turn_opened();
        return std::nullopt;
    }

    // The thread's history, its stored user item left out: the current user message goes to the
    // model once, appended by build_context, wherever the item stands, since a delegated turn's
    // specialists report after it.
    core::Result<ContextStats> read_history() {
        const ContextConfig config{.repository = rt_.pool,
                                   .max_tokens = std::min<uint64_t>(req_.limits.token_budget, 100000),
                                   .recent_item_limit = 100,
                                   .skip_item_id = st_.first_user_item_id};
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
            auto round = run_round();
            if (!round) return std::unexpected(std::move(round).error());
            if (round->cancelled) return RoundsEnd::cancelled;
            if (round->tool_calls.empty()) {
                final_agent_item_ = round->agent_item;
                return RoundsEnd::answered;
            }
            if (!rt_.tool_runner) {
                core::log::warn(kRuntimeLogTarget, "tool calls requested but this runtime runs no tools",
                                {{"turn_id", st_.ids.turn_id}, {"calls", round->tool_calls.size()}});
                return RoundsEnd::answered;
            }
            ToolRound tools_round{.ids = st_.ids, .calls = std::move(round->tool_calls), .tool_calls = &st_.tool_calls};
            auto answers = rt_.tool_runner(rt_, req_, tools_round);
            if (!answers) return std::unexpected(TurnEnd{answers.error().message(), std::nullopt});
            for (auto& m : *answers) st_.context.push_back(std::move(m));
        }
    }

    // One model call: its gates, its opening step (which stores the turn's opening rows too while
    // they wait), its attempts, and its closing step (which closes the turn too when the answer
    // asks for no tools, so a plain turn commits its end once).
    RoundOutcome run_round() {
        Round round(st_);
        if (auto ended = round.pass_gates([this] { return open_alone(); })) return std::move(*ended);
        if (auto failed = open_call(round)) return std::unexpected(std::move(*failed));
        if (auto ended = round.stream_answer()) return std::move(*ended);
        const ReportedUsage usage = round.reported_usage();
        st_.input_tokens_total += usage.input_tokens;
        st_.output_tokens_total += usage.output_tokens;
        const bool ends_turn = round.answers_turn();
        auto stored = st_.store_step([&]() -> core::Status {
            TRY(round.write_call_close());
            if (ends_turn) title_work_ = TRY(write_turn_completion(st_, round.agent_item()));
            return {};
        });
        if (stored && ends_turn) completion_stored_ = true;
        return round.call_closed(stored);
    }

    // The call's opening rows, with the turn's own while they wait.
    std::optional<TurnEnd> open_call(Round& round) {
        round.start_call();
        if (!opening_waits()) return round.call_opened(st_.store_step([&] { return round.write_call_opening(); }));
        auto stored = st_.store_step([&]() -> core::Status {
            TRY(write_turn_opening(st_, TurnOpening::stored));
            return round.write_call_opening();
        });
        if (stored) {
            turn_opened();
        } else {
            // Written apart, as after a wait at the gates: a store that refuses the call's rows
            // leaves an opened turn, which the turn then closes as a store error.
            if (auto unopened = open_alone()) return unopened;
            stored = st_.store_step([&] { return round.write_call_opening(); });
        }
        return round.call_opened(stored);
    }

    std::expected<std::string, TurnEnd> close_cancelled() {
        if (stopped_by_exit(rt_)) {
            // Left for the next start, which reports the turn interrupted.
            st_.progress.mark_closed();
            return end_with(std::string(kTurnInterruptedByExitText), std::nullopt,
                            core::failure<core::FailureCode::turn_interrupted_by_exit>());
        }
        core::ignore_error(st_.store_step([&]() -> core::Status {
            finish_turn_rows(st_.pool(), st_.ids.turn_id, "cancelled", "execution cancelled", req_.thread_id, rt_.env);
            finish_agent_run(rt_.audit_pool.get(), st_.run_id, "cancelled", error_json_text("execution cancelled"),
                             rt_.env);
            return {};
        }),
                           "cancelled turn's rows not closed; the turn already reports its cancellation");
        st_.progress.mark_closed();
        return end_with("turn cancelled", std::nullopt, core::failure<core::FailureCode::turn_cancelled>());
    }

    // The turn's closing rows in one store transaction, unless the answering round wrote them
    // with its answer already. Then turn_completed goes out and the title is asked for.
    std::expected<std::string, TurnEnd> complete() {
        if (!completion_stored_) {
            auto closed = st_.store_step([&]() -> core::Status {
                title_work_ = TRY(write_turn_completion(st_, final_agent_item_));
                return {};
            });
            if (!closed) return end_with(closed.error().message(), "store_error");
        }
        st_.progress.mark_closed();
        const TokenUsage usage{
            .input_tokens = static_cast<uint32_t>(st_.input_tokens_total),
            .output_tokens = static_cast<uint32_t>(st_.output_tokens_total),
            .latency_ms = static_cast<uint64_t>(std::max<int64_t>(0, rt_.env.now_ms() - req_.started_at_ms))};
        st_.emit(event::TurnCompleted{req_.session_id, req_.thread_id, st_.ids.turn_id, usage});
        if (title_work_) {
            TitleTaskInput title{.pool = rt_.pool,
                                 .session_id = req_.session_id,
                                 .thread_id = req_.thread_id,
                                 .client = req_.provider_client,
                                 .api_key = req_.api_key,
                                 .model_key = req_.model_key,
                                 .model_settings = model_settings_json(req_.settings),
                                 .sink = rt_.sink,
                                 .call_limit = rt_.title_call_limit,
                                 .work = std::move(title_work_)};
            spawn_title_summary(std::move(title));
        }
        return st_.ids.turn_id;
    }

    TurnState& st_;
    AgentRuntime& rt_;
    TurnRequest& req_;
    std::optional<core::Result<ContextStats>> history_;
    // What the model is sent for the message instead of it, when its media went to specialists.
    std::optional<std::string> evidence_;
    std::optional<std::string> final_agent_item_;
    // The answering round's closing step closed the turn too.
    bool completion_stored_ = false;
    // What the closing step read for the session's title; nothing when it needs none.
    std::optional<TitleWork> title_work_;
};

core::Result<std::string> run_turn_tracked(AgentRuntime& rt, TurnRequest& req, TurnProgress& progress) {
    if (!rt.pool) return core::fail("agent runtime has no store");
    if (!req.provider_client) return core::fail("turn request has no provider client");
    TurnState st(rt, req, progress);
    auto outcome = Turn(st).run();
    if (outcome) return *outcome;
    TurnEnd& end = outcome.error();
    core::Failure failure = end.failure.value_or(core::Failure{});
    if (end.close_code && !st.ids.turn_id.empty()) {
        close_failed_turn(rt, st.ids, st.run_id, *end.close_code, end.error, failure);
        progress.mark_closed();
    }
    // The message is in the thread once the turn's opening rows are.
    {
        std::lock_guard lock(progress.mu);
        failure.message_stored = progress.turn_id.has_value();
    }
    return core::fail(std::move(end.error), std::move(failure));
}

}  // namespace turn_detail

std::string turn_timeout_error(uint64_t timeout_ms) {
    return fmt::format("turn timed out after {}ms", timeout_ms);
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
    core::Failure failure = core::failure<core::FailureCode::turn_timed_out>(limit_ms / 1000);
    failure.message_stored = turn_id.has_value();
    if (turn_id) {
        turn_detail::close_failed_turn(runtime, TurnIds{request.session_id, request.thread_id, *turn_id}, run_id,
                                       "timeout", error, failure);
    }
    return core::fail(error, failure);
}

}  // namespace kestrune::agent
