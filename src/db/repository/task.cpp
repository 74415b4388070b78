#include "db/repository/task.hpp"

#include <nlohmann/json.hpp>

#include <unordered_map>

#include "core/json.hpp"
#include "core/record_impl.hpp"
#include "db/pool.hpp"
#include "db/row_columns.hpp"

namespace kestrune::db {

namespace task_repo {

constexpr std::string_view kSelectTaskSql = "SELECT * FROM agent_tasks WHERE id = ?";
constexpr std::string_view kListTasksSql = "SELECT * FROM agent_tasks ORDER BY priority, created_at_ms";
constexpr std::string_view kCountTasksSql = "SELECT count(*) FROM agent_tasks";
constexpr std::string_view kListStampsSql = "SELECT id, updated_at_ms FROM agent_tasks";
constexpr std::string_view kListSessionTasksSql =
    "SELECT * FROM agent_tasks WHERE session_id = ? ORDER BY priority, created_at_ms";
// Ids in [prefix, first text after every text with the prefix): a primary key range, not a scan.
constexpr std::string_view kListPrefixedTasksSql =
    "SELECT * FROM agent_tasks WHERE id >= ?1 AND id < ?2 "
    "ORDER BY priority, created_at_ms";
constexpr std::string_view kSelectDependenciesSql =
    "SELECT depends_on_task_id FROM agent_task_dependencies WHERE task_id = ? ORDER BY depends_on_task_id";
constexpr std::string_view kUpsertTaskSql =
    "INSERT INTO agent_tasks (id, session_id, creator_thread_id, assignee_agent_id, assignee_thread_id, title, "
    "description, required_capability, status, priority, result_item_id, created_at_ms, updated_at_ms, "
    "metadata_json, started_at_ms, completed_at_ms) "
    "VALUES (?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL) "
    "ON CONFLICT(id) DO UPDATE SET title = excluded.title, description = excluded.description, "
    "required_capability = excluded.required_capability, priority = excluded.priority, "
    "metadata_json = excluded.metadata_json, updated_at_ms = excluded.updated_at_ms";
constexpr std::string_view kDeleteDependenciesSql = "DELETE FROM agent_task_dependencies WHERE task_id = ?";
constexpr std::string_view kInsertDependencySql =
    "INSERT INTO agent_task_dependencies (task_id, depends_on_task_id) VALUES (?, ?)";
// The status and dependency conditions sit in the one UPDATE, so SQLite's write lock makes the
// claim atomic: a second claimer finds the row no longer queued.
constexpr std::string_view kClaimTaskSql =
    "UPDATE agent_tasks SET status = 'running', started_at_ms = ?, completed_at_ms = NULL, updated_at_ms = ? "
    "WHERE id = ? AND status = 'queued' AND NOT EXISTS ("
    "SELECT 1 FROM agent_task_dependencies d LEFT JOIN agent_tasks dep ON dep.id = d.depends_on_task_id "
    "WHERE d.task_id = agent_tasks.id AND (dep.id IS NULL OR dep.status <> 'completed')) "
    // A row that another part of the application runs itself is never handed to the worker.
    "AND (CASE WHEN json_valid(metadata_json) THEN json_extract(metadata_json, '$.origin') END) "
    "IS NOT 'multimodal_delegation'";
constexpr std::string_view kFinishTaskSql =
    "UPDATE agent_tasks SET status = ?, metadata_json = ?, completed_at_ms = ?, updated_at_ms = ? WHERE id = ?";
constexpr std::string_view kSetMetadataSql = "UPDATE agent_tasks SET metadata_json = ?, updated_at_ms = ? WHERE id = ?";
constexpr std::string_view kSetAssigneeThreadSql =
    "UPDATE agent_tasks SET assignee_thread_id = ?, updated_at_ms = ? WHERE id = ?";
constexpr std::string_view kSetAssigneeAgentSql =
    "UPDATE agent_tasks SET assignee_agent_id = ?, updated_at_ms = ? WHERE id = ?";
constexpr std::string_view kSetResultItemSql =
    "UPDATE agent_tasks SET result_item_id = ?, updated_at_ms = ? WHERE id = ?";
// A delegation's own task cannot be resumed by anyone once its process is gone: it fails, and
// only the other running tasks go back to the queue.
constexpr std::string_view kFailInterruptedDelegationsSql =
    "UPDATE agent_tasks SET status = 'failed', metadata_json = json_set(metadata_json, '$.error', ?), "
    "completed_at_ms = ?, updated_at_ms = ? WHERE status = 'running' AND json_valid(metadata_json) "
    "AND json_extract(metadata_json, '$.origin') = 'multimodal_delegation'";
constexpr std::string_view kRequeueRunningSql =
    "UPDATE agent_tasks SET status = 'queued', started_at_ms = NULL, updated_at_ms = ? WHERE status = 'running'";
constexpr std::string_view kListAllDependenciesSql =
    "SELECT task_id, depends_on_task_id FROM agent_task_dependencies ORDER BY task_id, depends_on_task_id";
constexpr std::string_view kDeleteTaskSql = "DELETE FROM agent_tasks WHERE id = ?";
constexpr std::string_view kInsertMessageSql =
    "INSERT INTO agent_messages (id, task_id, direction, content_json, created_at_ms) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kListMessagesSql =
    "SELECT * FROM agent_messages WHERE task_id = ? ORDER BY created_at_ms, id";

// Every task the task waits for, in ascending text order.
core::Result<std::vector<std::string>> task_dependencies(Conn& conn, std::string_view task_id) {
    return conn.query_all(kSelectDependenciesSql, {task_id}, [](const Row& r) { return r.text("depends_on_task_id"); });
}

bool is_terminal_status(std::string_view status) {
    return status == kTaskStatusCompleted || status == kTaskStatusFailed || status == kTaskStatusCancelled;
}

// The metadata object after a status change. The team layer only ever writes objects there; a
// text that is no JSON starts from an empty object, and so does a non-object value when an error
// must be recorded (it has no member to set).
std::string finished_metadata(const std::optional<std::string>& stored, const std::optional<std::string>& error) {
    nlohmann::json meta = nlohmann::json::object();
    if (stored) {
        if (auto parsed = core::json::parse(*stored)) meta = std::move(*parsed);
    }
    if (error) {
        if (!meta.is_object()) meta = nlohmann::json::object();
        meta["error"] = *error;
    } else if (meta.is_object()) {
        meta.erase("error");
    }
    // Every status written here ends a pause (a pause writes its flag afterwards): a flag left
    // standing would make a later "cancelled" read back as paused.
    if (meta.is_object() && meta.contains("paused")) meta["paused"] = false;
    return core::json::dump(meta);
}

core::Result<std::optional<AgentTaskRow>> get_task_on(Conn& conn, std::string_view id) {
    std::optional<AgentTaskRow> out;
    // The row is decoded (with its own dependency query) once the outer walk gives it.
    TRY(conn.for_each(kSelectTaskSql, {id}, [&](const Row& row) -> core::Status {
        if (out) return core::ok();
        out = TRY(decode_agent_task_row(conn, row));
        return core::ok();
    }));
    return out;
}

struct DependencyPair {
    std::string task_id;
    std::string depends_on_task_id;
};

KESTRUNE_ROW_DECODER(decode_dependency_pair, DependencyPair, task_id, depends_on_task_id)
KESTRUNE_ROW_DECODER(decode_task_stamp, AgentTaskStamp, id, (updated_at_ms, kLenient))

}  // namespace task_repo

KESTRUNE_RECORD_FIELDS(AgentTask, id, session_id, creator_thread_id, assignee_agent_id, pool_id, assignee_thread_id,
                       title, description, required_capability, status, priority, dependencies, result_item_id, error,
                       created_at_ms, started_at_ms, completed_at_ms, budget, usage)

nlohmann::json serialize_agent_task(const AgentTask& task) {
    // A plain JSON object keeps its members sorted by name, nested objects included.
    return core::json::to_plain_value(core::json::to_ordered(task));
}

core::Result<AgentTaskRow> decode_agent_task_row(Conn& conn, const Row& row) {
    AgentTaskRow out = TRY(decode_agent_task_columns(row));
    out.dependencies = TRY(task_repo::task_dependencies(conn, out.id));
    return out;
}

// The three columns of later migrations read leniently: anything but a value of their type is
// absent.
KESTRUNE_ROW_DECODER(decode_agent_task_columns, AgentTaskRow, id, session_id, creator_thread_id, assignee_agent_id,
                     assignee_thread_id, title, description, required_capability, status, priority, result_item_id,
                     created_at_ms, updated_at_ms, (started_at_ms, kLenient), (completed_at_ms, kLenient),
                     (metadata_json, kLenient))

KESTRUNE_ROW_DECODER(decode_agent_message_row, AgentMessage, id, task_id, direction, content_json, created_at_ms)

// ---- writes

core::Status insert_agent_task(Pool& pool, const NewAgentTask& t) {
    return pool.write([&](Conn& conn) -> core::Status {
        TRY(conn.execute(
            task_repo::kUpsertTaskSql,
            {t.id, t.session_id, t.creator_thread_id, t.assignee_agent_id, t.title, t.description,
             t.required_capability, t.status, t.priority, t.result_item_id, t.time_ms, t.time_ms, t.metadata_json}));
        TRY(conn.execute(task_repo::kDeleteDependenciesSql, {t.id}));
        for (const auto& dependency : t.dependencies) {
            TRY(conn.execute(task_repo::kInsertDependencySql, {t.id, dependency}));
        }
        return core::ok();
    });
}

core::Result<bool> claim_agent_task(Pool& pool, std::string_view id, const StoreEnv& env) {
    const int64_t now = env.now_ms();
    auto changed = TRY(pool.execute(task_repo::kClaimTaskSql, {now, now, id}));
    return changed == 1;
}

core::Status finish_agent_task(Pool& pool, std::string_view id, std::string_view status,
                               const std::optional<std::string>& error, int64_t time_ms) {
    // One BEGIN IMMEDIATE transaction: no other writer can change the metadata between the read
    // and the write, so a member set meanwhile (pause, usage) is never lost.
    return pool.write([&](Conn& conn) -> core::Status {
        auto task = TRY(task_repo::get_task_on(conn, id));
        std::optional<std::string> stored;
        if (task) stored = task->metadata_json;
        const std::string metadata = task_repo::finished_metadata(stored, error);
        std::optional<int64_t> completed;
        if (task_repo::is_terminal_status(status)) completed = time_ms;
        TRY(conn.execute(task_repo::kFinishTaskSql, {status, metadata, completed, time_ms, id}));
        return core::ok();
    });
}

core::Status set_task_metadata(Pool& pool, std::string_view id, std::string_view metadata_json, int64_t time_ms) {
    TRY(pool.execute(task_repo::kSetMetadataSql, {metadata_json, time_ms, id}));
    return core::ok();
}

core::Status set_task_assignee_thread(Pool& pool, std::string_view id, std::string_view thread_id,
                                      const StoreEnv& env) {
    TRY(pool.execute(task_repo::kSetAssigneeThreadSql, {thread_id, env.now_ms(), id}));
    return core::ok();
}

core::Status set_task_assignee_agent(Pool& pool, std::string_view id, std::string_view agent_id, const StoreEnv& env) {
    TRY(pool.execute(task_repo::kSetAssigneeAgentSql, {agent_id, env.now_ms(), id}));
    return core::ok();
}

core::Status set_task_result_item(Pool& pool, std::string_view id, std::string_view item_id, const StoreEnv& env) {
    TRY(pool.execute(task_repo::kSetResultItemSql, {item_id, env.now_ms(), id}));
    return core::ok();
}

core::Status delete_agent_tasks(Pool& pool, const std::vector<std::string>& ids) {
    return pool.write([&](Conn& conn) -> core::Status {
        for (const auto& id : ids) TRY(conn.execute(task_repo::kDeleteTaskSql, {id}));
        return core::ok();
    });
}

core::Result<int64_t> requeue_running_agent_tasks(Pool& pool, const StoreEnv& env) {
    const int64_t now = env.now_ms();
    return pool.write([&](Conn& conn) -> core::Result<int64_t> {
        TRY(conn.execute(task_repo::kFailInterruptedDelegationsSql,
                         {std::string(kInterruptedDelegationText), now, now}));
        return conn.execute(task_repo::kRequeueRunningSql, {now});
    });
}

// ---- reads

core::Result<std::optional<AgentTaskRow>> get_agent_task(Pool& pool, std::string_view id) {
    return pool.with([&](Conn& conn) { return task_repo::get_task_on(conn, id); });
}

core::Result<std::vector<AgentTaskRow>> list_agent_tasks(Pool& pool, const std::optional<std::string>& session_id) {
    return pool.with([&](Conn& conn) -> core::Result<std::vector<AgentTaskRow>> {
        std::vector<AgentTaskRow> out;
        auto each = [&](const Row& row) -> core::Status {
            out.push_back(TRY(decode_agent_task_row(conn, row)));
            return core::ok();
        };
        if (session_id) {
            TRY(conn.for_each(task_repo::kListSessionTasksSql, {*session_id}, each));
        } else {
            TRY(conn.for_each(task_repo::kListTasksSql, {}, each));
        }
        return out;
    });
}

core::Result<std::vector<AgentTaskRow>> list_agent_tasks_with_prefix(Pool& pool, std::string_view prefix) {
    // The first text after every text with the prefix: trailing 0xFF bytes dropped, the last
    // remaining byte raised.
    std::string end(prefix);
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
    if (end.empty()) {
        auto all = TRY(list_agent_tasks(pool, std::nullopt));
        std::erase_if(all, [&](const AgentTaskRow& row) { return !row.id.starts_with(prefix); });
        return all;
    }
    end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    return pool.with([&](Conn& conn) -> core::Result<std::vector<AgentTaskRow>> {
        std::vector<AgentTaskRow> out;
        TRY(conn.for_each(task_repo::kListPrefixedTasksSql, {prefix, std::string_view(end)},
                          [&](const Row& row) -> core::Status {
                              out.push_back(TRY(decode_agent_task_row(conn, row)));
                              return core::ok();
                          }));
        return out;
    });
}

core::Result<ReadableAgentTasks> list_readable_agent_tasks(Pool& pool) {
    return pool.with([&](Conn& conn) -> core::Result<ReadableAgentTasks> {
        // Every dependency row in one statement: one query per task would make a pass over a
        // large store cost a round trip per row.
        std::unordered_map<std::string, std::vector<std::string>> dependencies;
        TRY(conn.for_each(task_repo::kListAllDependenciesSql, {}, [&](const Row& row) -> core::Status {
            if (auto pair = task_repo::decode_dependency_pair(row))
                dependencies[pair->task_id].push_back(std::move(pair->depends_on_task_id));
            return core::ok();
        }));
        ReadableAgentTasks out;
        // Sized up front: growing a vector of ten thousand records moves every one of them again
        // at each doubling.
        if (auto rows = TRY(conn.query_int64(task_repo::kCountTasksSql)); rows && *rows > 0)
            out.rows.reserve(static_cast<std::size_t>(*rows));
        TRY(conn.for_each(task_repo::kListTasksSql, {}, [&](const Row& row) -> core::Status {
            auto decoded = decode_agent_task_columns(row);
            if (!decoded) {
                out.skipped.push_back({row.opt_text_or_none("id").value_or(""), decoded.error().full_text()});
                return core::ok();
            }
            if (auto it = dependencies.find(decoded->id); it != dependencies.end())
                decoded->dependencies = std::move(it->second);
            out.rows.push_back(std::move(*decoded));
            return core::ok();
        }));
        return out;
    });
}

core::Result<std::vector<AgentTaskStamp>> list_agent_task_stamps(Pool& pool) {
    return pool.with([&](Conn& conn) -> core::Result<std::vector<AgentTaskStamp>> {
        std::vector<AgentTaskStamp> out;
        if (auto rows = TRY(conn.query_int64(task_repo::kCountTasksSql)); rows && *rows > 0)
            out.reserve(static_cast<std::size_t>(*rows));
        TRY(conn.for_each(task_repo::kListStampsSql, {}, [&](const Row& row) -> core::Status {
            if (auto stamp = task_repo::decode_task_stamp(row)) out.push_back(std::move(*stamp));
            return core::ok();
        }));
        return out;
    });
}

core::Result<ReadableAgentTasks> get_readable_agent_tasks(Pool& pool, const std::vector<std::string>& ids) {
    return pool.with([&](Conn& conn) -> core::Result<ReadableAgentTasks> {
        ReadableAgentTasks out;
        out.rows.reserve(ids.size());
        for (const auto& id : ids) {
            TRY(conn.for_each(task_repo::kSelectTaskSql, {id}, [&](const Row& row) -> core::Status {
                // Skipped exactly as the whole listing skips a row; a failing read of the
                // dependencies fails the call.
                auto decoded = decode_agent_task_columns(row);
                if (!decoded) {
                    out.skipped.push_back({id, decoded.error().full_text()});
                    return core::ok();
                }
                decoded->dependencies = TRY(task_repo::task_dependencies(conn, decoded->id));
                out.rows.push_back(std::move(*decoded));
                return core::ok();
            }));
        }
        return out;
    });
}

// ---- messages

core::Status insert_agent_message(Pool& pool, std::string_view task_id, std::string_view direction,
                                  std::string_view content_json, const StoreEnv& env) {
    TRY(pool.execute(task_repo::kInsertMessageSql, {env.next_id(), task_id, direction, content_json, env.now_ms()}));
    return core::ok();
}

core::Result<std::vector<AgentMessage>> list_agent_messages(Pool& pool, std::string_view task_id) {
    return pool.query_all(task_repo::kListMessagesSql, {task_id}, decode_agent_message_row);
}

}  // namespace kestrune::db
