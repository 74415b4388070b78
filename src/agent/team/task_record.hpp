// The durable team task as the team layer keeps it: the `AgentTask` record (its JSON form is
// defined beside the store's row type and reused here), the status text the table stores for each
// of its nine states, the metadata object that carries what has no column, and the rebuilding of
// a task from a stored row.
#pragma once

#include <string>
#include <string_view>

#include "db/repository/task.hpp"

namespace kestrune::agent {

using AgentTask = db::AgentTask;
using AgentTaskStatus = db::AgentTaskStatus;

// The `status` column text of a state: pending, queued and waiting_deps are stored as "queued";
// cancelled, paused and skipped as "cancelled" (a pause is told apart through the metadata).
std::string_view agent_task_status_column_text(AgentTaskStatus status);

// The `metadata_json` text of a task: compact, keys sorted at every level:
// {"budget":{...},"error":...,"paused":bool,"pool_id":...,"usage":{...}}.
std::string task_metadata_json(const AgentTask& task);

// The store's insert form of a task: status column text, metadata, blank assignee/capability
// as NULL, created_at_ms as the write time, dependencies in list order.
db::NewAgentTask agent_task_insert_form(const AgentTask& task);

// Rebuilds a task from a stored row. Never fails: unreadable metadata falls back to no error,
// no pool, no limits and zero usage; an unknown status text reads as pending.
AgentTask agent_task_from_row(const db::AgentTaskRow& row);

}  // namespace kestrune::agent
