#include "agent/team/task_control.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "db/pool.hpp"
#include "db/repository/task.hpp"

namespace kestrune::agent {
namespace {

// Takes the run away from the runtime (token and running place) and asks it to stop; the run
// finds its token gone when it returns and settles nothing.
void stop_run(TeamRuntime& team, std::string_view id) {
    if (auto token = team.take_run(id)) token->cancel();
}

bool has_ended(AgentTaskStatus status) {
    return status == AgentTaskStatus::Completed || status == AgentTaskStatus::Failed ||
           status == AgentTaskStatus::Skipped;
}

// A stored agent-message row of the task (from the subagent side), its content with sorted keys.
core::Status record_message(db::Pool& store, std::string_view id, const nlohmann::json& content) {
    return db::insert_agent_message(store, id, db::kFromSubagent, core::json::dump(content));
}

// Queues the task again after the run it had: the shared part of takeover and rework.
void requeue(AgentTask& task, std::string error) {
    task.status = AgentTaskStatus::Queued;
    task.error = std::move(error);
    task.assignee_thread_id.reset();
    task.started_at_ms.reset();
    task.completed_at_ms.reset();
}

// The store side of a re-queue: status with the error, then the whole metadata of `task`.
core::Status store_requeued(db::Pool& store, const AgentTask& task, int64_t now) {
    TRY(db::finish_agent_task(store, task.id, db::kTaskStatusQueued, task.error, now));
    return db::set_task_metadata(store, task.id, task_metadata_json(task), now);
}

}  // namespace

core::Status cancel_team_task(TeamRuntime& team, std::string_view id) {
    stop_run(team, id);
    const int64_t now = core::now_ms();
    team.update_task(id, [now](AgentTask& task) {
        task.status = AgentTaskStatus::Cancelled;
        task.completed_at_ms = now;
    });
    if (!team.store()) return core::ok();
    // The write also clears a pause flag, so a cancelled pause reads back as cancelled.
    return db::finish_agent_task(*team.store(), id, db::kTaskStatusCancelled, std::nullopt, now);
}

core::Status pause_team_task(TeamRuntime& team, std::string_view id) {
    stop_run(team, id);
    std::optional<AgentTask> paused;
    team.update_task(id, [&](AgentTask& task) {
        task.status = AgentTaskStatus::Paused;
        task.error = std::string(kPausedByUserText);
        paused = task;
    });
    if (!paused || !team.store()) return core::ok();
    const int64_t now = core::now_ms();
    TRY(db::finish_agent_task(*team.store(), id, db::kTaskStatusCancelled, paused->error, now));
    return db::set_task_metadata(*team.store(), id, task_metadata_json(*paused), now);
}

core::Status resume_team_task(TeamRuntime& team, std::string_view id) {
    auto held = team.find_task(id);
    if (!held) return core::fail(std::string(kTaskNotFoundText));
    if (held->status != AgentTaskStatus::Paused && held->status != AgentTaskStatus::Cancelled)
        return core::fail(std::string(kTaskNotResumableText));
    std::optional<AgentTask> resumed;
    team.update_task(id, [&](AgentTask& task) {
        task.status = AgentTaskStatus::Queued;
        task.error.reset();
        resumed = task;
    });
    if (!resumed || !team.store()) return core::ok();
    const int64_t now = core::now_ms();
    TRY(db::finish_agent_task(*team.store(), id, db::kTaskStatusQueued, std::nullopt, now));
    return db::set_task_metadata(*team.store(), id, task_metadata_json(*resumed), now);
}

core::Status retry_team_task(TeamRuntime& team, std::string_view id) {
    team.update_task(id, [](AgentTask& task) {
        task.status = AgentTaskStatus::Queued;
        task.error.reset();
        task.started_at_ms.reset();
        task.completed_at_ms.reset();
        task.usage = protocol::TaskUsage{};
    });
    if (!team.store()) return core::ok();
    return db::finish_agent_task(*team.store(), id, db::kTaskStatusQueued, std::nullopt, core::now_ms());
}

core::Status takeover_team_task(TeamRuntime& team, std::string_view id, std::string_view agent_id) {
    if (core::unicode::is_blank(agent_id)) return core::fail(std::string(kEmptyTakeoverAgentText));
    auto held = team.find_task(id);
    if (!held) return core::fail(std::string(kTaskNotFoundText));
    if (has_ended(held->status)) return core::fail(std::string(kTerminalTakeoverText));
    // First, so an agent the store refuses leaves the run, the task and its rows as they were.
    if (team.store()) TRY(db::set_task_assignee_agent(*team.store(), id, agent_id));

    stop_run(team, id);
    const int64_t now = core::now_ms();
    std::optional<AgentTask> taken;
    team.update_task(id, [&](AgentTask& task) {
        requeue(task, fmt::format("taken over by agent {}", agent_id));
        task.assignee_agent_id = std::string(agent_id);
        taken = task;
    });
    if (!taken || !team.store()) return core::ok();
    db::Pool& store = *team.store();
    TRY(store_requeued(store, *taken, now));
    return record_message(store, id, {{"agent_id", agent_id}, {"event", "task_taken_over"}});
}

core::Result<event::TaskReview> review_team_task(TeamRuntime& team, std::string_view id,
                                                 const TaskReviewDecision& decision) {
    auto held = team.find_task(id);
    if (!held) return core::fail(std::string(kTaskNotFoundText));
    event::TaskReview review{held->session_id,
                             held->creator_thread_id,
                             held->id,
                             decision.approved ? "approved" : "rework_requested",
                             decision.feedback,
                             decision.alternative_agent_id};
    if (decision.approved) {
        if (team.store()) TRY(record_message(*team.store(), id, {{"approved", true}, {"event", "review_approved"}}));
        return review;
    }

    const std::string reason = decision.feedback.value_or(std::string(kReworkRequestedText));
    // First, so an agent the store refuses leaves the run, the task and its rows as they were.
    if (decision.alternative_agent_id && team.store())
        TRY(db::set_task_assignee_agent(*team.store(), id, *decision.alternative_agent_id));

    stop_run(team, id);
    const int64_t now = core::now_ms();
    std::optional<AgentTask> reworked;
    team.update_task(id, [&](AgentTask& task) {
        requeue(task, reason);
        if (decision.alternative_agent_id) task.assignee_agent_id = *decision.alternative_agent_id;
        reworked = task;
    });
    if (!reworked) return core::fail(std::string(kTaskNotFoundText));
    if (!team.store()) return review;
    db::Pool& store = *team.store();
    TRY(store_requeued(store, *reworked, now));
    TRY(record_message(store, id,
                       {{"alternative_agent_id", reworked->assignee_agent_id},
                        {"event", "review_rejected"},
                        {"feedback", reason}}));
    return review;
}

}  // namespace kestrune::agent
