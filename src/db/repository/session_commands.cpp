#include "db/repository/session_commands.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "db/pool.hpp"

namespace kestrune::db {

core::Status update_session_title(Pool& pool, std::string_view session_id, std::string_view title, int64_t now_ms) {
    TRY(pool.execute("UPDATE sessions SET title = ?, updated_at_ms = ? WHERE id = ?", {title, now_ms, session_id}));
    return core::ok();
}

core::Status update_session_pinned(Pool& pool, std::string_view session_id, bool pinned, int64_t now_ms) {
    TRY(pool.execute("UPDATE sessions SET is_pinned = ?, updated_at_ms = ? WHERE id = ?",
                     {int64_t{pinned ? 1 : 0}, now_ms, session_id}));
    return core::ok();
}

core::Status update_session_archived(Pool& pool, std::string_view session_id, bool archived, int64_t now_ms) {
    std::optional<int64_t> archived_at;
    if (archived) archived_at = now_ms;
    TRY(pool.execute("UPDATE sessions SET is_archived = ?, archived_at_ms = ?, updated_at_ms = ? WHERE id = ?",
                     {int64_t{archived ? 1 : 0}, archived_at, now_ms, session_id}));
    return core::ok();
}

core::Status mark_session_deleted(Pool& pool, std::string_view session_id, int64_t now_ms) {
    TRY(pool.execute("UPDATE sessions SET is_deleted = 1, updated_at_ms = ? WHERE id = ?", {now_ms, session_id}));
    return core::ok();
}

core::Result<std::vector<Item>> list_thread_items(Pool& pool, std::string_view thread_id, int64_t limit,
                                                  int64_t offset) {
    return pool.query_all("SELECT * FROM items WHERE thread_id = ? ORDER BY ordinal ASC LIMIT ? OFFSET ?",
                          {thread_id, limit, offset}, decode_item_row);
}

core::Result<std::vector<Item>> list_thread_items_before(Pool& pool, std::string_view thread_id,
                                                         int64_t before_ordinal, int64_t limit) {
    auto rows = TRY(pool.query_all(
        "SELECT * FROM items WHERE thread_id = ? AND ordinal < ? ORDER BY ordinal DESC LIMIT ?",
        {thread_id, before_ordinal, limit}, decode_item_row));
    std::reverse(rows.begin(), rows.end());
    return rows;
}

core::Result<int64_t> count_thread_items(Pool& pool, std::string_view thread_id) {
    auto n = TRY(pool.query_opt("SELECT COUNT(*) AS n FROM items WHERE thread_id = ?", {thread_id},
                                [](const Row& row) { return row.int64("n"); }));
    return n ? *n : 0;
}

core::Status insert_fork_item_copy(Pool& pool, const ForkItemCopy& target, const Item& source) {
    std::optional<std::string> role;
    if (source.role) role = std::string(as_str(*source.role));
    TRY(pool.execute(
        "INSERT INTO items (id, session_id, thread_id, turn_id, ordinal, kind, role, phase, status, content_json, "
        "created_at_ms, updated_at_ms)\n"
        "                       VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {target.id, target.session_id, target.thread_id, target.turn_id, int64_t{source.ordinal},
         std::string(as_str(source.kind)), role, std::string(as_str(source.phase)), std::string(as_str(source.status)),
         source.content_json, target.now_ms, target.now_ms}));
    return core::ok();
}

}  // namespace kestrune::db
