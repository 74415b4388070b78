/*
 * Runs whole-store queries and upkeep statements through the pool. Reads borrow a connection by
 * way of with(), while the vacuum and the backup go through Pool::execute, which takes the
 * writers' turn unless this thread has a pinned connection.
 */
#include "db/maintenance.hpp"

#include "db/pool.hpp"
#include "db/repository/item.hpp"
#include "db/repository/session.hpp"

namespace kestrune::db {
namespace maintenance_detail {

// A query without a value counts as 0; a failed one still returns its error.
core::Result<int64_t> first_integer(Pool& pool, std::string_view sql) {
    auto value = TRY(pool.with([&](Conn& conn) { return conn.query_int64(sql); }));
    return value.value_or(0);
}

}  // namespace maintenance_detail

core::Result<int64_t> page_count(Pool& pool) { return maintenance_detail::first_integer(pool, "PRAGMA page_count"); }

core::Result<DbStats> read_db_stats(Pool& pool) {
    DbStats out;
    out.page_count = TRY(page_count(pool));
    out.page_size = TRY(maintenance_detail::first_integer(pool, "PRAGMA page_size"));
    out.session_count = TRY(count_live_sessions(pool));
    out.item_count = TRY(count_items(pool));
    // Multiplied unsigned because signed overflow is undefined: 1000 pages of 4096 bytes give
    // 4096000.
    out.db_size_bytes = static_cast<int64_t>(static_cast<uint64_t>(out.page_count) * static_cast<uint64_t>(out.page_size));
    return out;
}

core::Result<std::string> integrity_check_first_row(Pool& pool) {
    auto first = TRY(pool.with([](Conn& conn) { return conn.query_text("PRAGMA integrity_check"); }));
    return first.value_or(std::string());
}

core::Status incremental_vacuum(Pool& pool) {
    TRY(pool.execute("PRAGMA incremental_vacuum"));
    return core::ok();
}

// SQLite refuses VACUUM inside a transaction, so call this outside one.
core::Status backup_store(Pool& pool, std::string_view dest_path) {
    TRY(pool.execute("VACUUM INTO ?", {dest_path}));
    return core::ok();
}

}  // namespace kestrune::db
