#include "db/repository/recent_sessions.hpp"

#include <optional>

#include "core/ignore_error.hpp"
#include "db/pool.hpp"
#include "db/row_columns.hpp"

namespace kestrune::db {
namespace recent_sessions_detail {

const std::string& running_sql() {
    static const std::string sql =
        "SELECT DISTINCT s.id AS id, s.title AS title, MAX(t.recency_at_ms) AS recency\n"
        "           FROM threads t JOIN sessions s ON s.id = t.session_id\n"
        "           WHERE t.status = 'running' AND s.is_deleted = 0\n"
        "           GROUP BY s.id, s.title\n"
        "           ORDER BY recency DESC LIMIT " +
        std::to_string(kRecentSessionsQueryLimit);
    return sql;
}

const std::string& recent_sql() {
    static const std::string sql =
        "SELECT id, title FROM sessions WHERE is_deleted = 0 ORDER BY recency_at_ms DESC LIMIT " +
        std::to_string(kRecentSessionsQueryLimit);
    return sql;
}

KESTRUNE_ROW_DECODER(decode_tray_row, TraySessionRow, id, title)

// Rows without a readable id or title are skipped rather than failing the whole list.
std::vector<TraySessionRow> read_rows(Pool& pool, const std::string& sql, std::string_view what) {
    auto rows = pool.query_all(sql, {}, row_columns::or_skip(&decode_tray_row));
    std::vector<TraySessionRow> out;
    if (!rows) {
        // The menu then shows fewer entries; it never blocks on the store.
        core::ignore_error(rows, what);
        return out;
    }
    for (auto& row : *rows)
        if (row) out.push_back(std::move(*row));
    return out;
}

}  // namespace recent_sessions_detail

RecentTraySessions load_recent_sessions(Pool& pool) {
    namespace d = recent_sessions_detail;
    RecentTraySessions out;
    out.running = d::read_rows(pool, d::running_sql(), "running sessions for the tray menu");
    out.recent = d::read_rows(pool, d::recent_sql(), "recent sessions for the tray menu");
    return out;
}

}  // namespace kestrune::db
