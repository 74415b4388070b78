// Store errors: the one place where SQLiteCpp's exceptions become core::Error values, carrying
// SQLite's own message and its extended result code, so nothing thrown leaves the store.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <SQLiteCpp/Exception.h>

#include "core/result.hpp"

namespace kestrune::db {

// The kind tag of every error raised by the SQLite engine.
inline constexpr std::string_view kSqliteErrorKind = "sqlite";
// The kind tag of a pool that found no free connection in time.
inline constexpr std::string_view kPoolTimeoutKind = "pool_timeout";
// The kind tag of a row that could not be decoded.
inline constexpr std::string_view kDecodeErrorKind = "decode";

// Texts of the pool itself.
inline constexpr std::string_view kPoolTimedOutText = "pool timed out while waiting for an open connection";
inline constexpr std::string_view kPoolClosedText = "attempted to acquire a connection on a closed pool";
// A write of a step whose transaction the store already rolled back (disk full, I/O error).
inline constexpr std::string_view kStepRolledBackText = "the store rolled the step's transaction back";
inline constexpr std::string_view kConnectionHeldText =
    "a store connection is already borrowed on this thread; pass it down instead of borrowing another";

// An error from the SQLite engine: SQLite's message, code() = the extended result code.
core::Error sqlite_error(const SQLite::Exception& e);
// An error from the engine known only by its result code (sqlite3_errstr text).
core::Error sqlite_error(int extended_code, std::string_view message = {});

// True when the error came from SQLite with this primary result code (SQLITE_BUSY, ...).
bool is_sqlite_code(const core::Error& error, int primary_code);

// Runs f and turns any exception it throws into an Error: SQLite::Exception through
// sqlite_error, any other std::exception with its what() text. f returns a Result/Status or a
// plain value (which is then wrapped).
template <class F>
auto guard(F&& f) noexcept {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        try {
            std::forward<F>(f)();
            return core::Status{};
        } catch (const SQLite::Exception& e) {
            return core::Status(std::unexpected(sqlite_error(e)));
        } catch (const std::exception& e) {
            return core::Status(std::unexpected(core::Error(e.what())));
        }
    } else if constexpr (requires(R r) {
                             r.has_value();
                             r.error();
                             typename R::error_type;
                         }) {
        try {
            return std::forward<F>(f)();
        } catch (const SQLite::Exception& e) {
            return R(std::unexpected(sqlite_error(e)));
        } catch (const std::exception& e) {
            return R(std::unexpected(core::Error(e.what())));
        }
    } else {
        using Out = core::Result<R>;
        try {
            return Out(std::forward<F>(f)());
        } catch (const SQLite::Exception& e) {
            return Out(std::unexpected(sqlite_error(e)));
        } catch (const std::exception& e) {
            return Out(std::unexpected(core::Error(e.what())));
        }
    }
}

}  // namespace kestrune::db
