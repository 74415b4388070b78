// Looking after the store file as a whole: its size in pages, statistics for the data page of the
// settings, the integrity report, giving free pages back to the file system and a backup copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::db {

class Pool;

struct DbStats {
    // page_count × page_size in wrapping 64-bit arithmetic.
    int64_t db_size_bytes = 0;
    // Every row of `items`, those of deleted sessions included.
    int64_t item_count = 0;
    int64_t page_count = 0;
    int64_t page_size = 0;
    // Sessions not deleted.
    int64_t session_count = 0;

    bool operator==(const DbStats&) const = default;
};

core::Result<int64_t> page_count(Pool& pool);
// The four figures read one after the other (each on a pooled connection, so not from one instant);
// the first failure ends the read.
core::Result<DbStats> read_db_stats(Pool& pool);
// The first row of PRAGMA integrity_check: "ok" for a sound store, else the first problem found.
core::Result<std::string> integrity_check_first_row(Pool& pool);
// PRAGMA incremental_vacuum without a page count: every free page goes back to the file system.
core::Status incremental_vacuum(Pool& pool);
// VACUUM INTO the destination, bound as a parameter: a complete, compacted copy of a consistent
// snapshot, written while the store stays in use. What SQLite refuses (a destination that exists
// and is not empty, a missing folder, no right to write) comes back as its error; a relative path
// is taken from the process's current folder.
core::Status backup_store(Pool& pool, std::string_view dest_path);

}  // namespace kestrune::db
