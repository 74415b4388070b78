/*
 * Claims ready team tasks, runs each on its own thread and records how it ended. The loop calls
 * run_pass, whose threads call execute_team_task; that runs the executor without the runtime lock,
 * settles memory and store under it, and reports after releasing it. The token the runtime keeps
 * under a task id decides who owns a run: it must be released successfully before any outcome is
 * written. That is how stop, which takes all tokens away, wins over a run that is just finishing.
 */
#include "agent/team/team_worker.hpp"

#include <fmt/format.h>

#include <exception>
#include <vector>

#include "agent/team/budget_ledger.hpp"
#include "core/clock.hpp"
#include "core/ignore_error.hpp"
#include "core/log.hpp"
#include "db/pool.hpp"
#include "db/repository/task.hpp"

namespace kestrune::agent {
namespace team_worker_detail {

constexpr std::string_view kTeamTarget = "kestrune_agent::team";
constexpr std::string_view kCommandsTarget = "kestrune_desktop_lib::commands";

void emit(const TeamTaskEventSink& events, TeamTaskEvent event) {
    // Calling an empty std::function throws, so a worker without a sink leaves here.
    if (!events) return;
    // A sink that fails must not take the worker down with it.
    try {
        events(std::move(event));
    } catch (const std::exception& e) {
        core::log::warn(kTeamTarget, "durable team task event not delivered", {{"error", e.what()}});
    } catch (...) {
        core::log::warn(kTeamTarget, "durable team task event not delivered");
    }
}

// Turns whatever the executor throws into an error outcome. This runs on a run's own thread, where
// an exception that escaped would end the whole process.
TeamTaskOutcome run_executor(const TeamTaskExecutor& executor, const AgentTask& task,
                             const core::CancellationToken& token) {
    try {
        return executor(task, token);
    } catch (const std::exception& e) {
        core::log::warn(kCommandsTarget, "durable team worker panicked", {{"error", e.what()}, {"task_id", task.id}});
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        const std::string text = "durable team task run ended abnormally";
        core::log::warn(kCommandsTarget, "durable team worker panicked", {{"error", text}, {"task_id", task.id}});
        return std::unexpected(text);
    }
}

// Settles a failed run; gives the event to report, if any. The runtime lock is held.
std::optional<TeamTaskEvent> settle_failure(TeamRuntime& team, const AgentTask& task, const std::string& error) {
    // One time serves both memory and store, so the two agree on when the run ended.
    const int64_t now = core::now_ms();
    team.update_task(task.id, [&](AgentTask& held) {
        held.status = AgentTaskStatus::Failed;
        held.error = error;
        held.completed_at_ms = now;
    });
    if (team.store()) {
        core::ignore_error(db::finish_agent_task(*team.store(), task.id, db::kTaskStatusFailed, error, now),
                           "failed run not stored; the next reload shows what the store holds");
    }
    // Read again after the update, so the event carries the failed status and the error rather
    // than the copy taken before the claim. A task the graph no longer holds gives no event.
    auto held = team.find_task(task.id);
    if (!held) return std::nullopt;
    return TeamTaskEvent{TeamTaskEvent::Kind::Failed, std::move(*held), {}, error};
}

// Settles a run that yielded its usage; gives the event to report. The runtime lock is held.
TeamTaskEvent settle_usage(TeamRuntime& team, const AgentTask& task, const protocol::TaskUsage& usage) {
    const int64_t now = core::now_ms();
    std::optional<AgentTask> settled;
    team.update_task(task.id, [&](AgentTask& held) {
        held.completed_at_ms = now;
        held.usage = usage;
        // The budget check decides the status even though the executor succeeded. With a limit of
        // 1000 tokens, 700 in and 400 out give an error for 1100 and the task fails, its usage
        // kept. Within budget the result is empty, which also clears an error left from before.
        held.error = check_task_budget(held.budget, usage);
        held.status = held.error ? AgentTaskStatus::Failed : AgentTaskStatus::Completed;
        settled = held;
    });
    if (team.store()) {
        db::Pool& store = *team.store();
        if (settled) {
            // Usage and outcome are two separate writes; when the first fails the second is still
            // tried.
            core::ignore_error(db::set_task_metadata(store, task.id, task_metadata_json(*settled), now),
                               "run usage not stored; the next reload shows what the store holds");
            const auto status = settled->status == AgentTaskStatus::Failed ? db::kTaskStatusFailed
                                                                           : db::kTaskStatusCompleted;
            core::ignore_error(db::finish_agent_task(store, task.id, status, settled->error, now),
                               "run outcome not stored; the next reload shows what the store holds");
        } else {
            core::ignore_error(db::finish_agent_task(store, task.id, db::kTaskStatusFailed, std::nullopt, now),
                               "run outcome not stored; the next reload shows what the store holds");
        }
    }
    AgentTask reported = settled ? *settled : task;
    if (reported.status == AgentTaskStatus::Failed) {
        std::string error = reported.error.value_or(std::string(kTeamBudgetExceededText));
        return TeamTaskEvent{TeamTaskEvent::Kind::Failed, std::move(reported), {}, std::move(error)};
    }
    return TeamTaskEvent{TeamTaskEvent::Kind::Completed, std::move(reported), usage, {}};
}

}  // namespace team_worker_detail

std::optional<std::string> check_task_budget(const protocol::TaskBudget& budget, const protocol::TaskUsage& usage) {
    if (budget.max_tokens) {
        // The sum stops at the largest value instead of wrapping round, since a wrapped total
        // would look small and pass the limit.
        const uint64_t used = saturating_add(usage.input_tokens, usage.output_tokens);
        if (used > *budget.max_tokens) return fmt::format("task token budget exceeded: {} > {}", used, *budget.max_tokens);
    }
    if (budget.max_cost_micros && usage.cost_micros > *budget.max_cost_micros)
        return fmt::format("task cost budget exceeded: {} > {} micros", usage.cost_micros, *budget.max_cost_micros);
    if (budget.timeout_ms && usage.elapsed_ms > *budget.timeout_ms)
        return fmt::format("task time budget exceeded: {} > {} ms", usage.elapsed_ms, *budget.timeout_ms);
    return std::nullopt;
}

void execute_team_task(TeamRuntime& team, const TeamTaskExecutor& executor, const TeamTaskEventSink& events,
                       const TeamWorkerOptions& options, const AgentTask& task, const core::CancellationToken& token) {
    namespace d = team_worker_detail;
    // Runs without the runtime lock, so a long task does not keep commands from pausing or
    // cancelling it.
    TeamTaskOutcome outcome = d::run_executor(executor, task, token);
    std::optional<TeamTaskEvent> event;
    {
        std::lock_guard runtime_lock(team.mutex());
        // A command (pause, cancel, retry, takeover) or the exit took this run away: its outcome
        // belongs to no one any more.
        if (!team.release_run(task.id, token)) return;
        // Settled under the same hold of the lock as the release, so nobody sees a run that is
        // released but not yet settled.
        event = outcome ? d::settle_usage(team, task, *outcome) : d::settle_failure(team, task, outcome.error());
    }
    if (event) d::emit(events, std::move(*event));
    // Called even when settling gave no event, but not for a run that was taken away.
    if (options.after_settle) options.after_settle(task.id);
}

DurableTeamWorker::DurableTeamWorker(std::shared_ptr<TeamRuntime> team, TeamTaskExecutor executor,
                                     TeamTaskEventSink events, TeamWorkerOptions options)
    : team_(std::move(team)), executor_(std::move(executor)), events_(std::move(events)), options_(std::move(options)) {}

// The loop's thread uses this object, and destroying a std::thread that is still joinable ends the
// process, so it is joined here.
DurableTeamWorker::~DurableTeamWorker() { stop(); }

void DurableTeamWorker::start() {
    std::lock_guard lock(thread_mu_);
    // Once stopped, a worker cannot be started again, because its stop token stays cancelled.
    if (thread_.joinable() || stop_.is_cancelled()) return;
    thread_ = std::thread([this] { loop(); });
}

void DurableTeamWorker::stop() {
    // Must come before the runs are taken: run_pass checks this token under the runtime lock
    // before each claim, so a run is either claimed in time to be taken below or never claimed.
    stop_.cancel();
    std::vector<core::CancellationToken> runs;
    {
        std::lock_guard runtime_lock(team_->mutex());
        runs = team_->take_all_runs();
    }
    for (const auto& token : runs) token.cancel();
    std::lock_guard lock(thread_mu_);
    // Must not be reached from the executor, the sink or after_settle while the loop runs: their
    // threads are ones this join waits for, directly or through run_pass.
    if (thread_.joinable()) thread_.join();
}

std::size_t DurableTeamWorker::run_pass() {
    namespace d = team_worker_detail;
    std::vector<std::string> picked;
    {
        std::lock_guard runtime_lock(team_->mutex());
        // A failed reload (store error, stored cycle) leaves the graph as it was for this pass.
        core::ignore_error(team_->load_task_graph(), "task graph not reloaded; the pass works on the held graph");
        picked = team_->select_ready_tasks();
    }
    std::vector<std::thread> runs;
    for (const auto& id : picked) {
        std::optional<AgentTask> copy;
        std::optional<core::CancellationToken> token;
        {
            std::lock_guard runtime_lock(team_->mutex());
            if (stop_.is_cancelled()) break;
            // The lock was released after the picking, so a picked task may be gone by now. The
            // copy is taken before the claim and is what the executor receives.
            copy = team_->find_task(id);
            if (!copy) continue;
            auto claimed = team_->claim_team_task(id);
            if (!claimed) {
                core::log::warn(d::kTeamTarget, "failed to claim durable team task",
                                {{"task_id", id}, {"error", claimed.error().full_text()}});
                continue;
            }
            token = std::move(*claimed);
        }
        if (!token) continue;
        // Sent before the thread exists, so a run's start is reported ahead of its end.
        d::emit(events_, TeamTaskEvent{TeamTaskEvent::Kind::Started, *copy, {}, {}});
        // The thread owns its task and token, as the loop variables end with this turn. The
        // members it uses stay valid because every run is joined before the pass returns.
        runs.emplace_back([this, task = std::move(*copy), token = std::move(*token)] {
            execute_team_task(*team_, executor_, events_, options_, task, token);
        });
    }
    for (auto& run : runs) run.join();
    // Counts started runs, not picked tasks: three picked with one claim refused gives 2.
    return runs.size();
}

void DurableTeamWorker::loop() {
    while (!stop_.is_cancelled()) {
        // After a pass that ran something the next begins at once, since finished tasks may have
        // made others ready. A pass whose claims all failed also gives 0, so the pause keeps it
        // from spinning.
        if (run_pass() == 0) stop_.sleep_for(options_.idle_pause);
    }
}

}  // namespace kestrune::agent
