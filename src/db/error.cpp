#include "db/error.hpp"

#include <sqlite3.h>

namespace kestrune::db {

core::Error sqlite_error(const SQLite::Exception& e) {
    int code = e.getExtendedErrorCode();
    if (code < 0) code = e.getErrorCode();
    // SQLiteCpp reports its own misuse (a missing column, a wrong index) with code -1; those
    // are decoding faults, not engine errors.
    core::Error err(e.what(), code < 0 ? 0 : code);
    return std::move(err).with_kind(std::string(code < 0 ? kDecodeErrorKind : kSqliteErrorKind));
}

core::Error sqlite_error(int extended_code, std::string_view message) {
    std::string text = message.empty() ? std::string(sqlite3_errstr(extended_code)) : std::string(message);
    return core::Error(std::move(text), extended_code).with_kind(std::string(kSqliteErrorKind));
}

bool is_sqlite_code(const core::Error& error, int primary_code) {
    return error.kind() == kSqliteErrorKind && (error.code() & 0xff) == primary_code;
}

}  // namespace kestrune::db
