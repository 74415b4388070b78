// Shared set-up of the conversation store tests: a migrated store in a temp folder with pinned
// ids and clock, a session with its root thread and a first turn, and raw-SQL helpers for rows
// that the repositories would never write themselves (bad enumeration texts, odd ids).
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/item.hpp"
#include "db/repository/session.hpp"
#include "db/repository/turn.hpp"
#include "support/background_tasks.hpp"
#include "support/store_queries.hpp"
#include "support/temp_store.hpp"

namespace kestrune::domain {}

namespace kestrune::test::conversation {

// The store tests bring these in with one using-directive, together with the helpers below.
namespace core = kestrune::core;
namespace db = kestrune::db;
namespace domain = kestrune::domain;

// Runs one statement on the store, failing the test when it fails.
inline void exec_sql(db::Pool& pool, std::string_view sql, const db::Params& params = {}) {
    auto r = pool.execute(sql, params);
    ASSERT_TRUE(r.has_value()) << r.error().full_text() << "\n" << sql;
}

// Runs one statement with CHECK constraints and foreign keys switched off on that connection, to
// plant rows that the schema would refuse (as a damaged or foreign file could hold).
inline void exec_unchecked(db::Pool& pool, std::string_view sql, const db::Params& params = {}) {
    auto r = pool.with([&](db::Conn& c) -> core::Status {
        TRY(c.exec_script("PRAGMA ignore_check_constraints = ON; PRAGMA foreign_keys = OFF"));
        auto done = c.execute(sql, params);
        TRY(c.exec_script("PRAGMA ignore_check_constraints = OFF; PRAGMA foreign_keys = ON"));
        if (!done) return std::unexpected(done.error());
        return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().full_text() << "\n" << sql;
}

inline int64_t count_rows(db::Pool& pool, std::string_view sql, const db::Params& params = {}) {
    return test::query_number(pool, sql, params);
}
inline std::string text_of(db::Pool& pool, std::string_view sql, const db::Params& params = {}) {
    return test::query_text(pool, sql, params);
}

// Every statement run, by its text, while the recorder lives, on the connection of `pool` that was
// handed out when it was made: with a pool of one connection (one_connection()), every statement.
class StatementRecorder {
public:
    explicit StatementRecorder(db::Pool& pool) : pool_(pool) { trace(&record); }
    ~StatementRecorder() { trace(nullptr); }
    StatementRecorder(const StatementRecorder&) = delete;
    StatementRecorder& operator=(const StatementRecorder&) = delete;

    std::vector<std::string>& seen() { return seen_; }

private:
    static int record(unsigned /*kind*/, void* seen, void* statement, void* /*text*/) {
        if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement)))
            static_cast<std::vector<std::string>*>(seen)->emplace_back(sql);
        return 0;
    }
    void trace(int (*callback)(unsigned, void*, void*, void*)) {
        auto traced = pool_.with([&](db::Conn& c) -> core::Status {
            sqlite3_trace_v2(c.raw().getHandle(), callback ? SQLITE_TRACE_STMT : 0, callback, &seen_);
            return {};
        });
        EXPECT_TRUE(traced) << traced.error().full_text();
    }

    db::Pool& pool_;
    std::vector<std::string> seen_;
};

// The plan lines SQLite gives for `sql` (parameters unbound).
inline std::vector<std::string> query_plan(db::Pool& pool, const std::string& sql) {
    std::vector<std::string> lines;
    auto asked = pool.with([&](db::Conn& c) -> core::Status {
        sqlite3* db = c.raw().getHandle();
        sqlite3_stmt* stmt = nullptr;
        const std::string explain = "EXPLAIN QUERY PLAN " + sql;
        if (sqlite3_prepare_v2(db, explain.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            return core::fail(sqlite3_errmsg(db));
        while (sqlite3_step(stmt) == SQLITE_ROW)
            lines.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
        sqlite3_finalize(stmt);
        return {};
    });
    EXPECT_TRUE(asked) << asked.error().full_text() << "\n" << sql;
    return lines;
}

// A pool of one connection, so a StatementRecorder sees every statement; no test statement runs
// before a connection is handed out.
inline db::PoolOptions one_connection() {
    db::PoolOptions options;
    options.max_connections = 1;
    options.test_before_acquire = false;
    return options;
}

// A row altered past the schema's checks by `set_clause` (of an UPDATE of one fresh row) and the
// error text reading it back must carry; "" when the row still decodes.
struct DecodeCase {
    std::string name;
    std::string set_clause;
    std::string error;
};

// Checks that a read failed with a text holding `part`.
template <class Read>
void expect_read_error(const Read& read, const std::string& part) {
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().full_text().find(part), std::string::npos) << read.error().full_text();
}

// A fixture with a migrated store, pinned ids (base time 1700000000000) and a manual clock.
class ConversationStoreTest : public ::testing::Test {
protected:
    explicit ConversationStoreTest(const db::PoolOptions& options = {})
        : ids_(1'700'000'000'000ULL, 1), clock_(1'000), store_(options) {
        env_.ids = &ids_;
        env_.clock = &clock_;
    }

    // Work the test left on the shared task pool (a turn's detached store write) still uses the
    // clock and ids below: it must end before they go.
    ~ConversationStoreTest() override { wait_for_background_tasks(); }

    void SetUp() override { ASSERT_TRUE(store_.ok()) << store_.error(); }

    db::Pool& pool() { return store_.pool(); }

    // A session with its root thread.
    db::Session make_session(std::string title = "New Session") {
        db::NewSession in;
        in.title = std::move(title);
        in.created_at_ms = in.updated_at_ms = in.recency_at_ms = clock_.now_ms();
        auto s = db::create_session(pool(), in, env_);
        EXPECT_TRUE(s.has_value()) << s.error().full_text();
        return s ? *s : db::Session{};
    }

    db::Turn make_turn(const std::string& thread_id) {
        auto t = db::create_turn(pool(), thread_id, env_);
        EXPECT_TRUE(t.has_value()) << t.error().full_text();
        return t ? *t : db::Turn{};
    }

    db::NewItem new_item(const db::Session& s, const db::Turn& t, std::string content,
                         db::ItemKind kind = db::ItemKind::Message,
                         std::optional<db::ItemRole> role = db::ItemRole::User,
                         db::ItemStatus status = db::ItemStatus::Completed) {
        db::NewItem in;
        in.session_id = s.id;
        in.thread_id = t.thread_id;
        in.turn_id = t.id;
        in.kind = kind;
        in.role = role;
        in.phase = db::ItemPhase::None;
        in.status = status;
        in.content_json = std::move(content);
        return in;
    }

    db::Item append(const db::NewItem& in) {
        auto it = db::append_item(pool(), in, env_);
        EXPECT_TRUE(it.has_value()) << it.error().full_text();
        return it ? *it : db::Item{};
    }

    core::SequentialIds ids_;
    core::ManualClock clock_;
    db::StoreEnv env_;
    TempStore store_;
};

}  // namespace kestrune::test::conversation
