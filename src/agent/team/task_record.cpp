/*
 * Maps a team task between its in-memory record and its table row, in both directions. Going out,
 * nine states fold into five column texts, and error, pause flag, pool, budget and usage travel
 * together in one metadata text. Coming back, the column picks the state and the metadata fills in
 * the rest. The trip loses some states: Pending and WaitingDeps return as Queued and Skipped as
 * Cancelled, while Paused survives through its flag.
 */
#include "agent/team/task_record.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/unicode.hpp"
#include "protocol/task_usage.hpp"

namespace kestrune::agent {
namespace {

// Whitespace alone counts as absent too. agent_task_from_row turns the NULL back into an empty
// string, so a blank value does not return with its spaces.
std::optional<std::string> team_record_blank_to_null(const std::string& text) {
    if (core::unicode::is_blank(text)) return std::nullopt;
    return text;
}

}  // namespace

std::string_view agent_task_status_column_text(AgentTaskStatus status) {
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a state is added. The return after the switch serves a value outside the enum.
    switch (status) {
        case AgentTaskStatus::Pending:
        case AgentTaskStatus::Queued:
        case AgentTaskStatus::WaitingDeps:
            return db::kTaskStatusQueued;
        case AgentTaskStatus::Running:
            return db::kTaskStatusRunning;
        case AgentTaskStatus::Completed:
            return db::kTaskStatusCompleted;
        case AgentTaskStatus::Failed:
            return db::kTaskStatusFailed;
        case AgentTaskStatus::Cancelled:
        case AgentTaskStatus::Paused:
        case AgentTaskStatus::Skipped:
            return db::kTaskStatusCancelled;
    }
    return db::kTaskStatusQueued;
}

std::string task_metadata_json(const AgentTask& task) {
    // A plain JSON object keeps its members in ascending key order, nested objects included.
    nlohmann::json meta = nlohmann::json::object();
    // Absent values are written as null and not left out, so the object has the same five keys for
    // every task.
    meta["error"] = task.error ? nlohmann::json(*task.error) : nlohmann::json(nullptr);
    // Derived from the status at each write: resume_team_task sets Queued before it stores the
    // metadata, so the flag turns false without a step of its own.
    meta["paused"] = task.status == AgentTaskStatus::Paused;
    meta["pool_id"] = task.pool_id ? nlohmann::json(*task.pool_id) : nlohmann::json(nullptr);
    meta["budget"] = protocol::task_budget_json(task.budget);
    meta["usage"] = protocol::task_usage_json(task.usage);
    return core::json::dump(meta);
}

// The assignee thread and the start and completion times are not carried over; a task that already
// has them needs other writes to store them.
db::NewAgentTask agent_task_insert_form(const AgentTask& task) {
    db::NewAgentTask out;
    out.id = task.id;
    out.session_id = task.session_id;
    out.creator_thread_id = task.creator_thread_id;
    out.assignee_agent_id = team_record_blank_to_null(task.assignee_agent_id);
    out.title = task.title;
    out.description = task.description;
    out.required_capability = team_record_blank_to_null(task.required_capability);
    out.status = std::string(agent_task_status_column_text(task.status));
    out.priority = task.priority;
    out.result_item_id = task.result_item_id;
    out.metadata_json = task_metadata_json(task);
    out.dependencies = task.dependencies;
    out.time_ms = task.created_at_ms;
    return out;
}

AgentTask agent_task_from_row(const db::AgentTaskRow& row) {
    nlohmann::json meta = nlohmann::json::object();
    if (row.metadata_json) {
        // Text that does not parse leaves the empty object in place, so the lookups below find
        // nothing and the task keeps its defaults.
        auto parsed = core::json::parse(*row.metadata_json);
        if (parsed) meta = std::move(*parsed);
    }

    AgentTask task;
    task.id = row.id;
    task.session_id = row.session_id;
    task.creator_thread_id = row.creator_thread_id;
    task.assignee_agent_id = row.assignee_agent_id.value_or("");
    task.assignee_thread_id = row.assignee_thread_id;
    task.title = row.title;
    task.description = row.description.value_or("");
    task.required_capability = row.required_capability.value_or("");
    task.priority = row.priority;
    task.dependencies = row.dependencies;
    task.result_item_id = row.result_item_id;
    task.created_at_ms = row.created_at_ms;
    task.started_at_ms = row.started_at_ms;
    task.completed_at_ms = row.completed_at_ms;

    if (row.status == db::kTaskStatusQueued) {
        task.status = AgentTaskStatus::Queued;
    } else if (row.status == db::kTaskStatusRunning) {
        task.status = AgentTaskStatus::Running;
    } else if (row.status == db::kTaskStatusCompleted) {
        task.status = AgentTaskStatus::Completed;
    } else if (row.status == db::kTaskStatusFailed) {
        task.status = AgentTaskStatus::Failed;
    } else if (row.status == db::kTaskStatusCancelled) {
        // Only the JSON value true marks a pause; "true", 1 or a lost metadata read as cancelled.
        const auto* paused = core::json::member(meta, "paused");
        task.status = paused && paused->is_boolean() && paused->get<bool>() ? AgentTaskStatus::Paused
                                                                            : AgentTaskStatus::Cancelled;
    } else {
        // If such a task is inserted again, its status is written as "queued" and the unknown text
        // is gone.
        task.status = AgentTaskStatus::Pending;
    }

    if (auto pool = core::json::string_member(meta, "pool_id")) task.pool_id = std::move(*pool);
    if (auto error = core::json::string_member(meta, "error")) task.error = std::move(*error);
    // Budget and usage are decoded separately, so one that cannot be read falls back to its
    // default without costing the other.
    if (const auto* budget = core::json::member(meta, "budget"); budget && !budget->is_null()) {
        auto decoded = core::json::from_value<protocol::TaskBudget>(*budget);
        if (decoded) task.budget = std::move(*decoded);
    }
    if (const auto* usage = core::json::member(meta, "usage"); usage && !usage->is_null()) {
        auto decoded = core::json::from_value<protocol::TaskUsage>(*usage);
        if (decoded) task.usage = std::move(*decoded);
    }
    return task;
}

}  // namespace kestrune::agent
