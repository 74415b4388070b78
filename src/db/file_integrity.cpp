/*
 * Opens a database file with SQLite's C API alone, outside the pool, and reads the first row of an
 * integrity check. Errors met along the way are kept as text, so statement and handle are released
 * in one place before the outcome is judged.
 */
#include "db/file_integrity.hpp"

#include <sqlite3.h>

#include <optional>
#include <string>

namespace kestrune::db {

core::Status check_file_integrity(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still yield a handle, which must be closed; its message is copied
        // first because it belongs to the handle.
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (db) sqlite3_close(db);
        return core::fail(std::string(kFileIntegrityOpenFailedText) + message);
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    std::optional<std::string> result;
    std::string failure;
    rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            result = text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
        } else if (rc == SQLITE_DONE) {
            failure = "no rows returned by a query that expected to return at least one row";
        } else {
            failure = sqlite3_errmsg(db);
        }
    } else {
        failure = sqlite3_errmsg(db);
    }
    // The statement goes first: sqlite3_close refuses with SQLITE_BUSY while one is unfinalized.
    if (stmt) sqlite3_finalize(stmt);
    sqlite3_close(db);
    if (!result) return core::fail(std::string(kFileIntegrityRunFailedText) + failure);
    if (*result != "ok") return core::fail(std::string(kFileIntegrityReturnedText) + *result);
    return core::ok();
}

}  // namespace kestrune::db
