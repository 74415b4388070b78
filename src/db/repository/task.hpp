// Durable team tasks: the queue a team of agents works through (`agent_tasks`), which task waits
// for which (`agent_task_dependencies`) and the messages exchanged with the subagent that runs a
// task (`agent_messages`). Task ids are free text chosen by the writer ("task-plan-…"), never
// parsed. The table holds five statuses; the team layer folds its nine task statuses into them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/enum_text.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "db/connection.hpp"
#include "db/repository/session.hpp"
#include "protocol/task_usage.hpp"

namespace kestrune::db {

class Pool;

// The stored status texts (the CHECK list of `agent_tasks.status`).
inline constexpr std::string_view kTaskStatusQueued = "queued";
inline constexpr std::string_view kTaskStatusRunning = "running";
inline constexpr std::string_view kTaskStatusCompleted = "completed";
inline constexpr std::string_view kTaskStatusFailed = "failed";
inline constexpr std::string_view kTaskStatusCancelled = "cancelled";

// Message directions.
inline constexpr std::string_view kToSubagent = "to_subagent";
inline constexpr std::string_view kFromSubagent = "from_subagent";
// A reviewer's verdict, on the reviewer's task; and its feedback, on each task sent back.
inline constexpr std::string_view kReviewDecision = "review_decision";
inline constexpr std::string_view kReviewFeedback = "review_feedback";

// A decoded `agent_tasks` row with its dependencies.
struct AgentTaskRow {
    std::string id;
    std::string session_id;
    std::string creator_thread_id;
    std::optional<std::string> assignee_agent_id;
    std::optional<std::string> assignee_thread_id;
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> required_capability;
    // The stored text, passed on unchecked.
    std::string status;
    int32_t priority = 0;
    std::optional<std::string> result_item_id;
    int64_t created_at_ms = 0;
    int64_t updated_at_ms = 0;
    std::optional<int64_t> started_at_ms;
    std::optional<int64_t> completed_at_ms;
    std::optional<std::string> metadata_json;
    // Every task it waits for, in ascending text order.
    std::vector<std::string> dependencies;

    bool operator==(const AgentTaskRow&) const = default;
};

struct AgentMessage {
    std::string id;
    std::string task_id;
    // kToSubagent, kFromSubagent, kReviewDecision or kReviewFeedback.
    std::string direction;
    std::string content_json;
    int64_t created_at_ms = 0;

    bool operator==(const AgentMessage&) const = default;
};

// The status of a team task as the team layer sees it.
enum class AgentTaskStatus { Pending, Queued, Running, WaitingDeps, Completed, Failed, Cancelled, Paused, Skipped };
KESTRUNE_ENUM_TEXTS(AgentTaskStatus, kAgentTaskStatuses, parse_agent_task_status, "pending", "queued", "running",
                    "waiting_deps", "completed", "failed", "cancelled", "paused", "skipped")
// Records write it as its text; any other text is an unknown variant naming them all.

// The durable team task record of the team layer and the interface.
struct AgentTask {
    std::string id;
    std::string session_id;
    std::string creator_thread_id;
    std::string assignee_agent_id;
    std::optional<std::string> pool_id;
    std::optional<std::string> assignee_thread_id;
    std::string title;
    std::string description;
    std::string required_capability;
    AgentTaskStatus status = AgentTaskStatus::Pending;
    int32_t priority = 0;
    std::vector<std::string> dependencies;
    std::optional<std::string> result_item_id;
    std::optional<std::string> error;
    int64_t created_at_ms = 0;
    std::optional<int64_t> started_at_ms;
    std::optional<int64_t> completed_at_ms;
    protocol::TaskBudget budget;
    protocol::TaskUsage usage;

    bool operator==(const AgentTask&) const = default;
};
KESTRUNE_RECORD(AgentTask)

// The task's JSON object: all 19 keys, in ascending byte order of their names ("assignee_agent_id"
// first, "usage" last); absent optionals null; budget and usage as their objects.
nlohmann::json serialize_agent_task(const AgentTask& task);

// Decodes a task row, loading its dependencies on the same connection. started_at_ms,
// completed_at_ms and metadata_json are read leniently (unreadable gives absent).
core::Result<AgentTaskRow> decode_agent_task_row(Conn& conn, const Row& row);
// The row's own columns, dependencies left empty.
core::Result<AgentTaskRow> decode_agent_task_columns(const Row& row);
core::Result<AgentMessage> decode_agent_message_row(const Row& row);

// ---- writes

struct NewAgentTask {
    std::string id;
    std::string session_id;
    std::string creator_thread_id;
    std::optional<std::string> assignee_agent_id;
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> required_capability;
    // One of the five stored texts.
    std::string status{kTaskStatusQueued};
    int32_t priority = 0;
    std::optional<std::string> result_item_id;
    std::optional<std::string> metadata_json;
    std::vector<std::string> dependencies;
    // Written as created_at_ms and updated_at_ms.
    int64_t time_ms = 0;
};
// Inserts the task, or for an existing id updates its title, description, required capability,
// priority, metadata and updated_at_ms (status, assignees, result and times stay), then replaces
// its dependency rows by the given list, in one transaction: any failure (a dependency naming no
// task, a dependency listed twice, a status outside the list) changes nothing.
core::Status insert_agent_task(Pool& pool, const NewAgentTask& task);

// Deletes the tasks (their dependency rows and messages go with them) in one transaction: on any
// failure none is deleted.
core::Status delete_agent_tasks(Pool& pool, const std::vector<std::string>& ids);

// Moves a queued task whose dependencies all exist and are completed to running (started now,
// completion cleared) in one statement. True exactly when it did: of several claimers, one wins.
// A row whose metadata names the origin "multimodal_delegation" is run by its own delegation and
// is never claimed.
core::Result<bool> claim_agent_task(Pool& pool, std::string_view id, const StoreEnv& env = {});

// Records a status change after the claim: sets or removes the "error" member of the metadata
// object, sets a "paused" member to false (a pause stores its flag after this), sets completed_at_ms to time_ms for "completed", "failed" and "cancelled" (NULL
// otherwise) and updated_at_ms to time_ms. Read and write run in one write transaction, so a
// concurrent metadata change is never overwritten by a stale copy. An unknown id is no error.
core::Status finish_agent_task(Pool& pool, std::string_view id, std::string_view status,
                               const std::optional<std::string>& error, int64_t time_ms);

// Single-column updates by id (an unknown id changes nothing and is no error).
core::Status set_task_metadata(Pool& pool, std::string_view id, std::string_view metadata_json, int64_t time_ms);
core::Status set_task_assignee_thread(Pool& pool, std::string_view id, std::string_view thread_id,
                                      const StoreEnv& env = {});
core::Status set_task_assignee_agent(Pool& pool, std::string_view id, std::string_view agent_id,
                                     const StoreEnv& env = {});
core::Status set_task_result_item(Pool& pool, std::string_view id, std::string_view item_id, const StoreEnv& env = {});

inline constexpr std::string_view kInterruptedDelegationText = "multimodal delegation interrupted";
// Every running task back to queued (start clearing); gives how many. A running task whose
// metadata names the origin "multimodal_delegation" fails instead, with the error
// kInterruptedDelegationText, and is not counted. Both in one transaction. Run once at start-up,
// before the team worker starts.
core::Result<int64_t> requeue_running_agent_tasks(Pool& pool, const StoreEnv& env = {});

// ---- reads

core::Result<std::optional<AgentTaskRow>> get_agent_task(Pool& pool, std::string_view id);
// The session's tasks (or every task), by priority then age; the first row that fails to decode
// fails the list.
core::Result<std::vector<AgentTaskRow>> list_agent_tasks(Pool& pool, const std::optional<std::string>& session_id);
// The tasks whose id starts with `prefix` (all sessions, by priority then age), found through the
// primary key; the first row that fails to decode fails the list.
core::Result<std::vector<AgentTaskRow>> list_agent_tasks_with_prefix(Pool& pool, std::string_view prefix);

// Every task (all sessions, by priority then age) that decodes, with its dependencies; a row that
// does not decode is left out and named in `skipped` (id as far as readable, and the error).
struct ReadableAgentTasks {
    std::vector<AgentTaskRow> rows;
    std::vector<std::pair<std::string, std::string>> skipped;
};
core::Result<ReadableAgentTasks> list_readable_agent_tasks(Pool& pool);

// Every task's id with its updated_at_ms (every write of a task or of its dependencies sets it),
// read without decoding the rows: what a holder of the tasks compares to find the rows written
// since it read them. A stamp that does not read as an integer is absent (the row must be read);
// a row whose id does not read as text is left out.
struct AgentTaskStamp {
    std::string id;
    std::optional<int64_t> updated_at_ms;
};
core::Result<std::vector<AgentTaskStamp>> list_agent_task_stamps(Pool& pool);
// The named tasks that decode, with their dependencies, in the order asked; an id the store does
// not hold is left out, a row that does not decode is named in `skipped`.
core::Result<ReadableAgentTasks> get_readable_agent_tasks(Pool& pool, const std::vector<std::string>& ids);

// ---- messages

// Appends a message with a new id and created_at_ms = now.
core::Status insert_agent_message(Pool& pool, std::string_view task_id, std::string_view direction,
                                  std::string_view content_json, const StoreEnv& env = {});
// Oldest first (created_at_ms, then id).
core::Result<std::vector<AgentMessage>> list_agent_messages(Pool& pool, std::string_view task_id);

}  // namespace kestrune::db
