// One open SQLite connection as the repositories see it: run a statement or a script, read rows
// and decode them by column name, and run a write transaction (always BEGIN IMMEDIATE). Prepared
// statements are cached per connection and reset after every use.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/enum_text.hpp"
#include "core/result.hpp"
#include "db/error.hpp"
#include "db/write_turn.hpp"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace kestrune::db {

using Blob = std::vector<uint8_t>;

// A value bound to a "?" of a statement. Booleans bind as 0/1 (flag columns), empty optionals
// and nullptr bind NULL.
class Param {
public:
    using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;

    Param(std::nullptr_t) {}
    Param(std::nullopt_t) {}
    Param(bool v) : value_(int64_t{v ? 1 : 0}) {}
    // Every integer kind binds as a 64-bit integer; unsigned 64-bit values keep their bit
    // pattern (SQLite integers are signed).
    template <std::integral T>
    requires(!std::same_as<T, bool>) Param(T v) : value_(static_cast<int64_t>(v)) {}
    Param(double v) : value_(v) {}
    Param(float v) : value_(static_cast<double>(v)) {}
    Param(const char* v) : value_(v ? Value(std::string(v)) : Value()) {}
    Param(std::string_view v) : value_(std::string(v)) {}
    Param(const std::string& v) : value_(v) {}
    Param(std::string&& v) : value_(std::move(v)) {}
    Param(const Blob& v) : value_(v) {}
    Param(Blob&& v) : value_(std::move(v)) {}
    // An enumeration with declared texts binds as its stored text.
    template <core::TextEnum E>
    Param(E v) : value_(std::string(core::enum_text(v))) {}
    template <class T>
    Param(const std::optional<T>& v) : Param(v ? Param(*v) : Param(nullptr)) {}

    const Value& value() const { return value_; }

private:
    Value value_;
};
using Params = std::vector<Param>;

// The current row of a running statement. Columns are found by name; every typed read fails with
// a decode error naming the column when it is missing, NULL where a value is required, or of the
// wrong storage class. The lenient *_or reads serve columns added by later migrations: absent or
// unreadable gives the default.
class Row {
public:
    explicit Row(SQLite::Statement& statement);

    bool has(std::string_view column) const;
    // True when the column is missing or holds NULL.
    bool is_null(std::string_view column) const;

    core::Result<std::string> text(std::string_view column) const;
    core::Result<std::optional<std::string>> opt_text(std::string_view column) const;
    core::Result<int64_t> int64(std::string_view column) const;
    core::Result<std::optional<int64_t>> opt_int64(std::string_view column) const;
    // REAL columns; an INTEGER value is widened.
    core::Result<double> real(std::string_view column) const;
    core::Result<std::optional<double>> opt_real(std::string_view column) const;
    // Flag columns are stored 0/1 and read true for any non-zero value.
    core::Result<bool> flag(std::string_view column) const;
    core::Result<Blob> blob(std::string_view column) const;
    // An id column: the text parsed as a UUID and given back in hyphenated lower-case form; a
    // text that is not a UUID fails the read with the column's name and the UUID parser's error.
    core::Result<std::string> uuid(std::string_view column) const;
    core::Result<std::optional<std::string>> opt_uuid(std::string_view column) const;

    // An enumeration column: the text parsed with parse (which returns no value for unknown
    // texts); an unknown text fails with invalid_text ("invalid item kind").
    template <class E>
    core::Result<E> enumeration(std::string_view column, std::optional<E> (*parse)(std::string_view),
                                std::string_view invalid_text) const {
        auto raw = TRY(text(column));
        if (auto v = parse(raw)) return *v;
        return std::unexpected(core::Error(std::string(invalid_text)).with_kind(std::string(kDecodeErrorKind)));
    }
    template <class E>
    core::Result<std::optional<E>> opt_enumeration(std::string_view column, std::optional<E> (*parse)(std::string_view),
                                                   std::string_view invalid_text) const {
        auto raw = TRY(opt_text(column));
        if (!raw) return std::optional<E>{};
        if (auto v = parse(*raw)) return std::optional<E>(*v);
        return std::unexpected(core::Error(std::string(invalid_text)).with_kind(std::string(kDecodeErrorKind)));
    }

    // Lenient reads.
    int64_t int64_or(std::string_view column, int64_t fallback) const;
    double real_or(std::string_view column, double fallback) const;
    bool flag_or(std::string_view column, bool fallback) const;
    std::string text_or(std::string_view column, std::string_view fallback) const;
    std::optional<std::string> opt_text_or_none(std::string_view column) const;
    std::optional<int64_t> opt_int64_or_none(std::string_view column) const;

    int column_count() const;
    // The name of the column at index (empty when out of range).
    std::string column_name(int index) const;

private:
    // -1 when the row has no such column.
    int index_of(std::string_view column) const;
    core::Result<int> require(std::string_view column) const;

    SQLite::Statement& statement_;
    // The statement's column names, read once: asking SQLite for a name takes its mutex, and a
    // decoder looks every column up by name on every row.
    std::vector<std::string> names_;
};

// A decoder turns a row into a record: Result<T>(const Row&).
template <class D>
using DecodedType = typename std::invoke_result_t<D, const Row&>::value_type;

class Conn {
public:
    // Opens the file read-write (created when missing) and applies the connection settings:
    // auto_vacuum INCREMENTAL, journal_mode WAL, foreign_keys ON, synchronous NORMAL, in this
    // order, and the busy time-out. With `turn` (its pool's), every write transaction and every
    // statement that writes outside one waits for this thread's turn among the process's writers.
    static core::Result<std::unique_ptr<Conn>> open(const std::string& path, std::chrono::milliseconds busy_timeout,
                                                    WriteTurn* turn = nullptr);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // The SQLiteCpp handle, for what this class does not cover. Exceptions thrown through it
    // must be caught with db::guard.
    SQLite::Database& raw();

    // Runs a script of one or more statements without parameters; outside a transaction it is
    // counted as a write (it takes the writers' turn).
    core::Status exec_script(std::string_view sql);
    // Runs one statement; gives the number of rows it changed.
    core::Result<int64_t> execute(std::string_view sql, const Params& params = {});
    int64_t last_insert_rowid();

    // Runs a query and calls each(row) for every row; the first error from each ends the walk
    // and is returned.
    core::Status for_each(std::string_view sql, const Params& params,
                          const std::function<core::Status(const Row&)>& each);
    // Like for_each, for a reader that may have seen enough: each returns whether to go on, and
    // the rows after a false are not read.
    core::Status walk(std::string_view sql, const Params& params,
                      const std::function<core::Result<bool>(const Row&)>& each);

    // Every row decoded; the first row that fails stops the read with its error.
    template <class D>
    core::Result<std::vector<DecodedType<D>>> query_all(std::string_view sql, const Params& params, D&& decode) {
        std::vector<DecodedType<D>> out;
        TRY(for_each(sql, params, [&](const Row& row) -> core::Status {
            auto v = decode(row);
            if (!v) return std::unexpected(std::move(v).error());
            out.push_back(std::move(*v));
            return {};
        }));
        return out;
    }

    // The first row decoded, or nullopt when there is none.
    template <class D>
    core::Result<std::optional<DecodedType<D>>> query_opt(std::string_view sql, const Params& params, D&& decode) {
        std::optional<DecodedType<D>> out;
        TRY(query_first(sql, params, [&](const Row& row) -> core::Status {
            auto v = decode(row);
            if (!v) return std::unexpected(std::move(v).error());
            out = std::move(*v);
            return {};
        }));
        return out;
    }

    // Single-value shortcuts over the first column of the first row.
    core::Result<std::optional<int64_t>> query_int64(std::string_view sql, const Params& params = {});
    core::Result<std::optional<std::string>> query_text(std::string_view sql, const Params& params = {});

    // Runs body(conn) inside BEGIN IMMEDIATE ... COMMIT; an error (or exception) from body or
    // from COMMIT rolls back. Inside an open transaction the body runs under a savepoint of its
    // own: its failure undoes its own writes only, and the outer transaction goes on.
    template <class F>
    auto write_transaction(F&& body) -> std::invoke_result_t<F, Conn&> {
        return run_transaction(kBeginWrite, std::forward<F>(body));
    }
    // A read-only snapshot (plain BEGIN), for reads that must see one consistent state.
    template <class F>
    auto read_transaction(F&& body) -> std::invoke_result_t<F, Conn&> {
        return run_transaction("BEGIN", std::forward<F>(body));
    }

    bool in_transaction();
    // Resets every cached statement (done before the connection goes back to its pool).
    void reset_statements();
    // A cheap liveness test (SELECT 1).
    bool ping();

    std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

private:
    Conn(std::unique_ptr<SQLite::Database> db, WriteTurn* turn);

    core::Status query_first(std::string_view sql, const Params& params,
                             const std::function<core::Status(const Row&)>& each);

    template <class F>
    auto run_transaction(std::string_view begin, F&& body) -> std::invoke_result_t<F, Conn&> {
        using R = std::invoke_result_t<F, Conn&>;
        if (in_transaction()) {
            // A read joins what is open; a nested write keeps its all-or-nothing promise.
            if (begin != kBeginWrite) return guard([&]() -> R { return body(*this); });
            if (auto marked = control(kSavepoint); !marked) return R(std::unexpected(std::move(marked).error()));
            R result = guard([&]() -> R { return body(*this); });
            if (!result) {
                undo_savepoint_quietly();
                return result;
            }
            if (auto released = control(kReleaseSavepoint); !released) {
                undo_savepoint_quietly();
                return R(std::unexpected(std::move(released).error()));
            }
            return result;
        }
        // A write transaction waits for this thread's turn before it asks SQLite for the lock.
        WriteTurn::Hold turn;
        if (begin == kBeginWrite && turn_ != nullptr) {
            auto taken = turn_->take();
            if (!taken) return R(std::unexpected(std::move(taken).error()));
            turn = std::move(*taken);
        }
        if (auto started = control(begin); !started) return R(std::unexpected(std::move(started).error()));
        R result = guard([&]() -> R { return body(*this); });
        if (!result) {
            rollback_quietly();
            return result;
        }
        if (auto committed = control(kCommit); !committed) {
            rollback_quietly();
            return R(std::unexpected(std::move(committed).error()));
        }
        return result;
    }
    static constexpr std::string_view kBeginWrite = "BEGIN IMMEDIATE";
    static constexpr std::string_view kSavepoint = "SAVEPOINT kestrune_nested";
    static constexpr std::string_view kReleaseSavepoint = "RELEASE kestrune_nested";
    static constexpr std::string_view kCommit = "COMMIT";
    // Runs a statement that opens or ends a transaction or savepoint through the statement
    // cache: every step of a turn begins and commits one, and parsing those texts again each
    // time cost more than the step's own small writes.
    core::Status control(std::string_view sql);
    void rollback_quietly();
    void undo_savepoint_quietly();
    // The writers' turn for a statement about to run: taken when it writes outside a transaction
    // (SQLite then opens one just for it), else an empty hold.
    class StatementUse;
    core::Result<WriteTurn::Hold> turn_for(const StatementUse& use);
    void evict_unused();

    struct CachedStatement;
    friend class StatementUse;

    std::unique_ptr<SQLite::Database> db_;
    // Looked up by the caller's text as it is, without a copy of it.
    struct SqlHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view sql) const noexcept { return std::hash<std::string_view>{}(sql); }
    };
    std::unordered_map<std::string, std::unique_ptr<CachedStatement>, SqlHash, std::equal_to<>> cache_;
    std::chrono::steady_clock::time_point opened_at_;
    WriteTurn* turn_ = nullptr;
};

}  // namespace kestrune::db
