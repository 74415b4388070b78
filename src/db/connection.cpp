#include "db/connection.hpp"

#include <sqlite3.h>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "core/uuid.hpp"
#include "db/wal_batch_vfs.hpp"

namespace kestrune::db {

namespace conn_detail {

// The settings every new connection gets, in this order: auto_vacuum must come before the
// journal mode, because switching to WAL writes the header that fixes the vacuum mode.
constexpr std::string_view kConnectionPragmas[] = {
    "PRAGMA auto_vacuum = INCREMENTAL",
    "PRAGMA journal_mode = WAL",
    "PRAGMA foreign_keys = ON",
    "PRAGMA synchronous = NORMAL",
};

// The value PRAGMA auto_vacuum reads back for INCREMENTAL.
constexpr int kIncrementalAutoVacuum = 2;

// Prepared statements kept per connection; a full cache is simply dropped and rebuilt.
constexpr std::size_t kStatementCacheLimit = 128;

core::Error decode_error(std::string_view column, std::string_view reason) {
    return core::Error(fmt::format("error decoding column \"{}\": {}", column, reason))
        .with_kind(std::string(kDecodeErrorKind));
}

std::string_view storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

}  // namespace conn_detail

// ---------------------------------------------------------------- Row

Row::Row(SQLite::Statement& statement) : statement_(statement) {
    const int n = statement_.getColumnCount();
    names_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) names_.emplace_back(statement_.getColumnName(i));
}

int Row::column_count() const {
    return static_cast<int>(names_.size());
}

std::string Row::column_name(int index) const {
    if (index < 0 || index >= column_count()) return {};
    return names_[static_cast<std::size_t>(index)];
}

int Row::index_of(std::string_view column) const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (column == names_[i]) return static_cast<int>(i);
    }
    return -1;
}

core::Result<int> Row::require(std::string_view column) const {
    int i = index_of(column);
    if (i < 0) return std::unexpected(conn_detail::decode_error(column, "no such column"));
    return i;
}

bool Row::has(std::string_view column) const {
    return index_of(column) >= 0;
}

bool Row::is_null(std::string_view column) const {
    int i = index_of(column);
    return i < 0 || statement_.getColumn(i).isNull();
}

core::Result<std::optional<std::string>> Row::opt_text(std::string_view column) const {
    int i = TRY(require(column));
    auto col = statement_.getColumn(i);
    int type = col.getType();
    if (type == SQLITE_NULL) return std::optional<std::string>{};
    if (type != SQLITE_TEXT) {
        return std::unexpected(conn_detail::decode_error(
            column, fmt::format("mismatched types: expected TEXT, found {}", conn_detail::storage_class_name(type))));
    }
    const char* p = col.getText();
    return std::optional<std::string>(std::string(p, static_cast<std::size_t>(col.getBytes())));
}

core::Result<std::string> Row::text(std::string_view column) const {
    auto v = TRY(opt_text(column));
    if (!v) return std::unexpected(conn_detail::decode_error(column, "unexpected NULL"));
    return std::move(*v);
}

core::Result<std::optional<int64_t>> Row::opt_int64(std::string_view column) const {
    int i = TRY(require(column));
    auto col = statement_.getColumn(i);
    int type = col.getType();
    if (type == SQLITE_NULL) return std::optional<int64_t>{};
    if (type != SQLITE_INTEGER) {
        return std::unexpected(conn_detail::decode_error(
            column,
            fmt::format("mismatched types: expected INTEGER, found {}", conn_detail::storage_class_name(type))));
    }
    return std::optional<int64_t>(col.getInt64());
}

core::Result<int64_t> Row::int64(std::string_view column) const {
    auto v = TRY(opt_int64(column));
    if (!v) return std::unexpected(conn_detail::decode_error(column, "unexpected NULL"));
    return *v;
}

core::Result<std::optional<double>> Row::opt_real(std::string_view column) const {
    int i = TRY(require(column));
    auto col = statement_.getColumn(i);
    int type = col.getType();
    if (type == SQLITE_NULL) return std::optional<double>{};
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
        return std::unexpected(conn_detail::decode_error(
            column, fmt::format("mismatched types: expected REAL, found {}", conn_detail::storage_class_name(type))));
    }
    return std::optional<double>(col.getDouble());
}

core::Result<double> Row::real(std::string_view column) const {
    auto v = TRY(opt_real(column));
    if (!v) return std::unexpected(conn_detail::decode_error(column, "unexpected NULL"));
    return *v;
}

core::Result<bool> Row::flag(std::string_view column) const {
    auto v = TRY(int64(column));
    return v != 0;
}

core::Result<Blob> Row::blob(std::string_view column) const {
    int i = TRY(require(column));
    auto col = statement_.getColumn(i);
    int type = col.getType();
    if (type != SQLITE_BLOB && type != SQLITE_TEXT) {
        return std::unexpected(conn_detail::decode_error(
            column, fmt::format("mismatched types: expected BLOB, found {}", conn_detail::storage_class_name(type))));
    }
    const auto* p = static_cast<const uint8_t*>(col.getBlob());
    int n = col.getBytes();
    return Blob(p, p + n);
}

core::Result<std::string> Row::uuid(std::string_view column) const {
    auto raw = TRY(text(column));
    auto parsed = core::parse_uuid(raw);
    // The parser's own text, after the column's name.
    if (!parsed) return std::unexpected(conn_detail::decode_error(column, parsed.error().full_text()));
    return std::move(*parsed);
}

core::Result<std::optional<std::string>> Row::opt_uuid(std::string_view column) const {
    auto raw = TRY(opt_text(column));
    if (!raw) return std::optional<std::string>{};
    auto parsed = core::parse_uuid(*raw);
    if (!parsed) return std::unexpected(conn_detail::decode_error(column, parsed.error().full_text()));
    return std::optional<std::string>(std::move(*parsed));
}

int64_t Row::int64_or(std::string_view column, int64_t fallback) const {
    if (!has(column)) return fallback;
    auto v = opt_int64(column);
    return v && *v ? **v : fallback;
}

double Row::real_or(std::string_view column, double fallback) const {
    if (!has(column)) return fallback;
    auto v = opt_real(column);
    return v && *v ? **v : fallback;
}

bool Row::flag_or(std::string_view column, bool fallback) const {
    if (!has(column)) return fallback;
    auto v = opt_int64(column);
    return v && *v ? **v != 0 : fallback;
}

std::string Row::text_or(std::string_view column, std::string_view fallback) const {
    if (!has(column)) return std::string(fallback);
    auto v = opt_text(column);
    return v && *v ? std::move(**v) : std::string(fallback);
}

std::optional<std::string> Row::opt_text_or_none(std::string_view column) const {
    if (!has(column)) return std::nullopt;
    auto v = opt_text(column);
    return v ? std::move(*v) : std::nullopt;
}

std::optional<int64_t> Row::opt_int64_or_none(std::string_view column) const {
    if (!has(column)) return std::nullopt;
    auto v = opt_int64(column);
    return v ? *v : std::nullopt;
}

// ---------------------------------------------------------------- Conn

namespace conn_detail {

// Whether running `sql` changes the database (SQLite's own judgement, from a statement prepared
// for the question): such a statement run outside a transaction needs the writers' turn.
bool statement_writes(SQLite::Database& db, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db.getHandle(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    const bool writes = rc != SQLITE_OK || (raw != nullptr && sqlite3_stmt_readonly(raw) == 0);
    sqlite3_finalize(raw);
    return writes;
}

}  // namespace conn_detail

struct Conn::CachedStatement {
    explicit CachedStatement(SQLite::Database& db, const std::string& sql)
        : statement(db, sql), writes(conn_detail::statement_writes(db, sql)) {}
    SQLite::Statement statement;
    const bool writes;
    bool in_use = false;
};

// One use of a prepared statement: a cached one when it is free, else a private one (the same
// SQL run again while its first run is still being walked). Reset and unbound afterwards, so
// no read lock or bound value outlives the call.
class Conn::StatementUse {
public:
    StatementUse(Conn& conn, std::string_view sql) {
        auto it = conn.cache_.find(sql);
        if (it != conn.cache_.end() && !it->second->in_use) {
            cached_ = it->second.get();
        } else if (it == conn.cache_.end()) {
            if (conn.cache_.size() >= conn_detail::kStatementCacheLimit) conn.evict_unused();
            auto entry = std::make_unique<CachedStatement>(*conn.db_, std::string(sql));
            cached_ = entry.get();
            conn.cache_.emplace(std::string(sql), std::move(entry));
        } else {
            own_ = std::make_unique<SQLite::Statement>(*conn.db_, std::string(sql));
            own_writes_ = conn_detail::statement_writes(*conn.db_, std::string(sql));
        }
        if (cached_) cached_->in_use = true;
    }
    ~StatementUse() {
        SQLite::Statement& s = get();
        s.tryReset();
        try {
            s.clearBindings();
        } catch (const SQLite::Exception&) {
            // A statement that cannot be unbound is dropped with its use below.
        }
        if (cached_) cached_->in_use = false;
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

    SQLite::Statement& get() { return cached_ ? cached_->statement : *own_; }
    bool writes() const { return cached_ ? cached_->writes : own_writes_; }

    void bind(const Params& params) {
        SQLite::Statement& s = get();
        const int expected = s.getBindParameterCount();
        if (static_cast<std::size_t>(expected) != params.size()) {
            throw std::runtime_error(
                fmt::format("statement expects {} parameter(s), {} given", expected, params.size()));
        }
        for (std::size_t i = 0; i < params.size(); ++i) {
            const int index = static_cast<int>(i) + 1;
            std::visit(
                [&](const auto& v) {
                    using V = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<V, std::monostate>) {
                        s.bind(index);
                    } else if constexpr (std::is_same_v<V, Blob>) {
                        s.bind(index, static_cast<const void*>(v.data()), static_cast<int>(v.size()));
                    } else {
                        s.bind(index, v);
                    }
                },
                params[i].value());
        }
    }

private:
    CachedStatement* cached_ = nullptr;
    std::unique_ptr<SQLite::Statement> own_;
    bool own_writes_ = true;
};

Conn::Conn(std::unique_ptr<SQLite::Database> db, WriteTurn* turn)
    : db_(std::move(db)), opened_at_(std::chrono::steady_clock::now()), turn_(turn) {}

Conn::~Conn() {
    // Statements must be finalized before the database handle closes.
    cache_.clear();
    db_.reset();
}

core::Result<std::unique_ptr<Conn>> Conn::open(const std::string& path, std::chrono::milliseconds busy_timeout,
                                               WriteTurn* turn) {
    return guard([&]() -> core::Result<std::unique_ptr<Conn>> {
        auto db = std::make_unique<SQLite::Database>(path.c_str(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                     static_cast<int>(busy_timeout.count()), wal_batch_vfs_name());
        for (auto pragma : conn_detail::kConnectionPragmas) {
            // Re-stating INCREMENTAL on a store that already has it takes the write lock, so a
            // connection opened while another one writes would wait out the busy time-out and
            // fail. The setting only matters for a new file; skip it when already in place.
            if (pragma == conn_detail::kConnectionPragmas[0] &&
                db->execAndGet("PRAGMA auto_vacuum").getInt() == conn_detail::kIncrementalAutoVacuum) {
                continue;
            }
            db->exec(std::string(pragma));
        }
        return std::unique_ptr<Conn>(new Conn(std::move(db), turn));
    });
}

SQLite::Database& Conn::raw() {
    return *db_;
}

void Conn::evict_unused() {
    for (auto it = cache_.begin(); it != cache_.end();) {
        if (!it->second->in_use) {
            it = cache_.erase(it);
        } else {
            ++it;
        }
    }
}

core::Result<WriteTurn::Hold> Conn::turn_for(const StatementUse& use) {
    if (turn_ == nullptr || !use.writes() || in_transaction()) return WriteTurn::Hold();
    return turn_->take();
}

core::Status Conn::exec_script(std::string_view sql) {
    WriteTurn::Hold turn;
    if (turn_ != nullptr && !in_transaction()) turn = TRY(turn_->take());
    return guard([&] { db_->exec(std::string(sql)); });
}

core::Status Conn::control(std::string_view sql) {
    return guard([&] {
        StatementUse use(*this, sql);
        while (use.get().executeStep()) {
        }
    });
}

core::Result<int64_t> Conn::execute(std::string_view sql, const Params& params) {
    return guard([&]() -> core::Result<int64_t> {
        // Left after the statement's reset, which ends the transaction SQLite opened for it.
        WriteTurn::Hold turn;
        StatementUse use(*this, sql);
        use.bind(params);
        auto& s = use.get();
        turn = TRY(turn_for(use));
        while (s.executeStep()) {
        }
        return static_cast<int64_t>(sqlite3_changes64(db_->getHandle()));
    });
}

int64_t Conn::last_insert_rowid() {
    return db_->getLastInsertRowid();
}

core::Status Conn::for_each(std::string_view sql, const Params& params,
                            const std::function<core::Status(const Row&)>& each) {
    return walk(sql, params, [&](const Row& row) -> core::Result<bool> {
        TRY(each(row));
        return true;
    });
}

core::Status Conn::walk(std::string_view sql, const Params& params,
                        const std::function<core::Result<bool>(const Row&)>& each) {
    return guard([&]() -> core::Status {
        // Left after the statement's reset, which ends the transaction SQLite opened for it.
        WriteTurn::Hold turn;
        StatementUse use(*this, sql);
        use.bind(params);
        auto& s = use.get();
        turn = TRY(turn_for(use));
        Row row(s);
        while (s.executeStep()) {
            if (!TRY(each(row))) break;
        }
        return {};
    });
}

core::Status Conn::query_first(std::string_view sql, const Params& params,
                               const std::function<core::Status(const Row&)>& each) {
    return guard([&]() -> core::Status {
        // Left after the statement's reset, which ends the transaction SQLite opened for it.
        WriteTurn::Hold turn;
        StatementUse use(*this, sql);
        use.bind(params);
        auto& s = use.get();
        turn = TRY(turn_for(use));
        if (s.executeStep()) {
            Row row(s);
            TRY(each(row));
        }
        return {};
    });
}

core::Result<std::optional<int64_t>> Conn::query_int64(std::string_view sql, const Params& params) {
    std::optional<int64_t> out;
    TRY(query_first(sql, params, [&](const Row& row) -> core::Status {
        auto name = row.column_name(0);
        out = TRY(row.opt_int64(name));
        return {};
    }));
    return out;
}

core::Result<std::optional<std::string>> Conn::query_text(std::string_view sql, const Params& params) {
    std::optional<std::string> out;
    TRY(query_first(sql, params, [&](const Row& row) -> core::Status {
        auto name = row.column_name(0);
        out = TRY(row.opt_text(name));
        return {};
    }));
    return out;
}

bool Conn::in_transaction() {
    return sqlite3_get_autocommit(db_->getHandle()) == 0;
}

void Conn::rollback_quietly() {
    if (in_transaction()) db_->tryExec("ROLLBACK");
}

void Conn::undo_savepoint_quietly() {
    // An error that made SQLite roll the whole transaction back leaves no savepoint to undo.
    if (!in_transaction()) return;
    db_->tryExec("ROLLBACK TO kestrune_nested");
    db_->tryExec("RELEASE kestrune_nested");
}

void Conn::reset_statements() {
    // Each use resets its statement already; only one left mid-walk holds a read lock. Resetting
    // every cached statement on each return cost more than the step it followed.
    sqlite3* handle = db_->getHandle();
    for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s; s = sqlite3_next_stmt(handle, s)) {
        if (sqlite3_stmt_busy(s) != 0) sqlite3_reset(s);
    }
}

bool Conn::ping() {
    auto r = query_int64("SELECT 1");
    return r && *r && **r == 1;
}

}  // namespace kestrune::db
