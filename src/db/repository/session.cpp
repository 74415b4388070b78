#include "db/repository/session.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "db/pool.hpp"
#include "db/row_columns.hpp"

namespace kestrune::db {

namespace session_repo {

nlohmann::json opt_json(const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json();
}
nlohmann::json opt_json(const std::optional<int64_t>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json();
}

constexpr std::string_view kSelectSessionSql = "SELECT * FROM sessions WHERE id = ? AND is_deleted = 0";
constexpr std::string_view kSelectThreadSql = "SELECT * FROM threads WHERE id = ?";

core::Result<Thread> insert_thread_row(Conn& conn, const StoreEnv& env, std::string_view session_id, ThreadKind kind,
                                       const std::optional<std::string>& parent_thread_id,
                                       const std::optional<std::string>& forked_from_thread_id,
                                       const std::optional<std::string>& forked_from_item_id,
                                       const std::optional<std::string>& agent_id,
                                       const std::optional<std::string>& cwd, std::string_view missing_text) {
    std::string id = env.next_id();
    int64_t now = env.now_ms();
    TRY(conn.execute(
        "INSERT INTO threads (id, session_id, parent_thread_id, forked_from_thread_id, forked_from_item_id, "
        "agent_id, kind, status, cwd, worktree_path, git_branch, git_sha, history_mode, created_at_ms, "
        "updated_at_ms, recency_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, 'queued', ?, NULL, NULL, NULL, 'paginated', ?, "
        "?, ?)",
        {id, session_id, parent_thread_id, forked_from_thread_id, forked_from_item_id, agent_id, as_str(kind), cwd, now,
         now, now}));
    auto thread = TRY(conn.query_opt(kSelectThreadSql, {id}, decode_thread_row));
    if (!thread) return core::fail(std::string(missing_text));
    return std::move(*thread);
}

}  // namespace session_repo

core::Result<std::string> canonical_uuid(std::string_view text) {
    return core::parse_uuid(text);
}

core::Result<std::optional<std::string>> canonical_opt_uuid(const std::optional<std::string>& text) {
    if (!text) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(core::parse_uuid(*text)));
}

core::Result<Session> decode_session_row(const Row& row) {
    Session s;
    s.id = TRY(row.uuid("id"));
    s.workspace_id = TRY(row.opt_uuid("workspace_id"));
    s.root_thread_id = TRY(row.opt_uuid("root_thread_id"));
    s.title = TRY(row.text("title"));
    s.preview = TRY(row.opt_text("preview"));
    s.status = TRY(row.enumeration("status", &parse_session_status, kInvalidSessionStatusText));
    // Added by a later migration: sessions from before it are chat sessions.
    s.mode = row.text_or("mode", "daily");
    s.default_agent_id = TRY(row.opt_uuid("default_agent_id"));
    s.is_pinned = TRY(row.flag("is_pinned"));
    s.is_archived = TRY(row.flag("is_archived"));
    s.is_deleted = TRY(row.flag("is_deleted"));
    s.created_at_ms = TRY(row.int64("created_at_ms"));
    s.updated_at_ms = TRY(row.int64("updated_at_ms"));
    s.recency_at_ms = TRY(row.int64("recency_at_ms"));
    s.archived_at_ms = TRY(row.opt_int64("archived_at_ms"));
    return s;
}

KESTRUNE_ROW_DECODER(decode_thread_row, Thread, (id, kId), (session_id, kId), (parent_thread_id, kId),
                     (forked_from_thread_id, kId), (forked_from_item_id, kId), (agent_id, kId),
                     (kind, kStrict, kInvalidThreadKindText), (status, kStrict, kInvalidThreadStatusText), cwd,
                     worktree_path, git_branch, git_sha, history_mode, created_at_ms, updated_at_ms, recency_at_ms)

KESTRUNE_ROW_DECODER(decode_workspace_row, Workspace, (id, kId), name, root_path, trust_level, is_default,
                     created_at_ms, updated_at_ms)

core::Result<SessionListRow> session_with_workspace_row(const Row& row) {
    SessionListRow out;
    out.session = TRY(decode_session_row(row));
    out.workspace_root_path = TRY(row.opt_text("workspace_root_path"));
    out.workspace_name = TRY(row.opt_text("workspace_name"));
    return out;
}

nlohmann::json serialize_session(const Session& s) {
    using session_repo::opt_json;
    nlohmann::json j = nlohmann::json::object();
    j["id"] = s.id;
    j["workspace_id"] = opt_json(s.workspace_id);
    j["root_thread_id"] = opt_json(s.root_thread_id);
    j["title"] = s.title;
    j["preview"] = opt_json(s.preview);
    j["status"] = as_str(s.status);
    j["mode"] = s.mode;
    j["default_agent_id"] = opt_json(s.default_agent_id);
    j["is_pinned"] = s.is_pinned;
    j["is_archived"] = s.is_archived;
    j["is_deleted"] = s.is_deleted;
    j["created_at_ms"] = s.created_at_ms;
    j["updated_at_ms"] = s.updated_at_ms;
    j["recency_at_ms"] = s.recency_at_ms;
    j["archived_at_ms"] = opt_json(s.archived_at_ms);
    return j;
}

nlohmann::json serialize_thread(const Thread& t) {
    using session_repo::opt_json;
    nlohmann::json j = nlohmann::json::object();
    j["id"] = t.id;
    j["session_id"] = t.session_id;
    j["parent_thread_id"] = opt_json(t.parent_thread_id);
    j["forked_from_thread_id"] = opt_json(t.forked_from_thread_id);
    j["forked_from_item_id"] = opt_json(t.forked_from_item_id);
    j["agent_id"] = opt_json(t.agent_id);
    j["kind"] = as_str(t.kind);
    j["status"] = as_str(t.status);
    j["cwd"] = opt_json(t.cwd);
    j["worktree_path"] = opt_json(t.worktree_path);
    j["git_branch"] = opt_json(t.git_branch);
    j["git_sha"] = opt_json(t.git_sha);
    j["history_mode"] = t.history_mode;
    j["created_at_ms"] = t.created_at_ms;
    j["updated_at_ms"] = t.updated_at_ms;
    j["recency_at_ms"] = t.recency_at_ms;
    return j;
}

nlohmann::json serialize_workspace(const Workspace& w) {
    nlohmann::json j = nlohmann::json::object();
    j["id"] = w.id;
    j["name"] = w.name;
    j["root_path"] = w.root_path;
    j["trust_level"] = w.trust_level;
    j["is_default"] = w.is_default;
    j["created_at_ms"] = w.created_at_ms;
    j["updated_at_ms"] = w.updated_at_ms;
    return j;
}

nlohmann::json serialize_session_list_row(const SessionListRow& row) {
    nlohmann::json j = serialize_session(row.session);
    j["workspace_root_path"] = session_repo::opt_json(row.workspace_root_path);
    j["workspace_name"] = session_repo::opt_json(row.workspace_name);
    return j;
}

core::Result<std::optional<Session>> get_session(Pool& pool, std::string_view session_id) {
    return pool.query_opt(session_repo::kSelectSessionSql, {session_id}, decode_session_row);
}

core::Result<std::optional<Thread>> get_thread(Pool& pool, std::string_view thread_id) {
    return pool.query_opt(session_repo::kSelectThreadSql, {thread_id}, decode_thread_row);
}

core::Result<std::vector<Thread>> collect_thread_rows(Conn& conn, std::string_view sql, const Params& params) {
    return conn.query_all(sql, params, decode_thread_row);
}

core::Result<std::vector<Thread>> select_threads(Pool& pool, std::string_view session_id) {
    return pool.with([&](Conn& conn) {
        return collect_thread_rows(conn, "SELECT * FROM threads WHERE session_id = ? ORDER BY recency_at_ms DESC",
                                   {session_id});
    });
}

core::Result<std::optional<Workspace>> get_workspace(Pool& pool, std::string_view workspace_id) {
    return pool.query_opt("SELECT * FROM workspaces WHERE id = ?", {workspace_id}, decode_workspace_row);
}

core::Result<std::vector<SessionListRow>> list_sessions(Pool& pool, const std::optional<std::string>& workspace_id,
                                                        int64_t limit, int64_t offset) {
    return pool.query_all(
        "SELECT s.*, w.root_path AS workspace_root_path, w.name AS workspace_name FROM sessions s "
        "LEFT JOIN workspaces w ON w.id = s.workspace_id "
        "WHERE s.is_deleted = 0 AND (?1 IS NULL OR s.workspace_id = ?1) "
        "ORDER BY s.is_archived ASC, s.is_pinned DESC, s.recency_at_ms DESC, s.id DESC LIMIT ?2 OFFSET ?3",
        {workspace_id, limit, offset}, session_with_workspace_row);
}

core::Result<int64_t> count_live_sessions(Pool& pool) {
    auto n =
        TRY(pool.with([](Conn& c) { return c.query_int64("SELECT COUNT(*) FROM sessions WHERE is_deleted = 0"); }));
    return n.value_or(0);
}

core::Result<int64_t> retire_archived_sessions(Pool& pool, int64_t cutoff_ms) {
    return pool.execute(
        "UPDATE sessions SET is_deleted = 1\n"
        "         WHERE is_archived = 1 AND recency_at_ms < ?",
        {cutoff_ms});
}

core::Status touch_session_recency(Pool& pool, std::string_view session_id, int64_t now_ms) {
    TRY(pool.execute("UPDATE sessions SET recency_at_ms = ?, updated_at_ms = ? WHERE id = ?",
                     {now_ms, now_ms, session_id}));
    return {};
}

core::Status update_thread_status(Pool& pool, std::string_view thread_id, ThreadStatus status, const StoreEnv& env) {
    int64_t now = env.now_ms();
    TRY(pool.execute("UPDATE threads SET status = ?, updated_at_ms = ?, recency_at_ms = ? WHERE id = ?",
                     {as_str(status), now, now, thread_id}));
    return {};
}

core::Result<Session> create_session(Pool& pool, const NewSession& input, const StoreEnv& env) {
    auto workspace_id = TRY(canonical_opt_uuid(input.workspace_id));
    auto default_agent_id = TRY(canonical_opt_uuid(input.default_agent_id));
    auto root_agent_id = TRY(canonical_opt_uuid(input.root_agent_id));
    return pool.write([&](Conn& conn) -> core::Result<Session> {
        std::string id = env.next_id();
        TRY(conn.execute(
            "INSERT INTO sessions (id, workspace_id, root_thread_id, title, preview, status, default_agent_id, "
            "is_pinned, is_archived, is_deleted, created_at_ms, updated_at_ms, recency_at_ms, archived_at_ms, mode) "
            "VALUES (?, (SELECT id FROM workspaces WHERE id = ?), NULL, ?, NULL, 'active', ?, 0, 0, 0, ?, ?, ?, "
            "NULL, ?)",
            {id, workspace_id, input.title, default_agent_id, input.created_at_ms, input.updated_at_ms,
             input.recency_at_ms, input.mode}));
        auto root = TRY(session_repo::insert_thread_row(conn, env, id, ThreadKind::Root, std::nullopt, std::nullopt,
                                                        std::nullopt, root_agent_id, std::nullopt,
                                                        kThreadNotFoundAfterInsertText));
        TRY(conn.execute("UPDATE sessions SET root_thread_id = ? WHERE id = ?", {root.id, id}));
        auto session = TRY(conn.query_opt(session_repo::kSelectSessionSql, {id}, decode_session_row));
        if (!session) return core::fail(std::string(kSessionNotFoundAfterInsertText));
        return std::move(*session);
    });
}

core::Result<Thread> insert_subagent_thread(Pool& pool, std::string_view session_id, std::string_view parent_thread_id,
                                            const std::optional<std::string>& agent_id,
                                            const std::optional<std::string>& cwd, const StoreEnv& env) {
    auto session = TRY(canonical_uuid(session_id));
    auto parent = TRY(canonical_uuid(parent_thread_id));
    auto agent = TRY(canonical_opt_uuid(agent_id));
    return pool.with([&](Conn& conn) {
        return session_repo::insert_thread_row(conn, env, session, ThreadKind::Subagent, parent, std::nullopt,
                                               std::nullopt, agent, cwd, kThreadNotFoundAfterInsertText);
    });
}

core::Result<Thread> insert_fork_thread(Pool& pool, std::string_view session_id, std::string_view forked_from_thread_id,
                                        std::string_view forked_from_item_id,
                                        const std::optional<std::string>& agent_id, const StoreEnv& env) {
    auto session = TRY(canonical_uuid(session_id));
    auto from_thread = TRY(canonical_uuid(forked_from_thread_id));
    auto from_item = TRY(canonical_uuid(forked_from_item_id));
    auto agent = TRY(canonical_opt_uuid(agent_id));
    return pool.with([&](Conn& conn) {
        return session_repo::insert_thread_row(conn, env, session, ThreadKind::Fork, std::nullopt, from_thread,
                                               from_item, agent, std::nullopt, kForkThreadNotFoundAfterInsertText);
    });
}

core::Result<Workspace> insert_workspace(Pool& pool, std::string_view name, std::string_view root_path,
                                         const StoreEnv& env) {
    return pool.with([&](Conn& conn) -> core::Result<Workspace> {
        std::string id = env.next_id();
        int64_t now = env.now_ms();
        TRY(conn.execute(
            "INSERT INTO workspaces (id, name, root_path, trust_level, is_default, created_at_ms, updated_at_ms) "
            "VALUES (?, ?, ?, 'untrusted', 0, ?, ?)",
            {id, name, root_path, now, now}));
        auto ws = TRY(conn.query_opt("SELECT * FROM workspaces WHERE id = ?", {id}, decode_workspace_row));
        if (!ws) return core::fail(std::string(kWorkspaceNotFoundAfterInsertText));
        return std::move(*ws);
    });
}

}  // namespace kestrune::db
