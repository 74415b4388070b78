// The connection pool and the connection API on a real store: limits and waits, arrival
// order, retirement, one borrow per thread, statement and transaction hygiene, concurrent
// writers and their turns, the busy time-out against another process and row decoding.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.hpp"
#include "platform/process.hpp"
#include "support/temp_store.hpp"

namespace db = kestrune::db;
namespace core = kestrune::core;
using kestrune::test::TempStore;
using namespace std::chrono_literals;

namespace {

// Waits (with a generous limit) until cond holds.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A thread that borrows one connection and keeps it until told to let go.
class Holder {
public:
    explicit Holder(db::Pool& pool) {
        thread_ = std::thread([this, &pool] {
            auto conn = pool.acquire();
            {
                std::lock_guard lock(mu_);
                acquired_ = conn.has_value();
                done_acquiring_ = true;
            }
            cv_.notify_all();
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return let_go_; });
        });
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_acquiring_; });
    }
    ~Holder() { release(); }
    bool acquired() {
        std::lock_guard lock(mu_);
        return acquired_;
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            let_go_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool acquired_ = false;
    bool done_acquiring_ = false;
    bool let_go_ = false;
    std::thread thread_;
};

TEST(Pool, WaitEndsWithTheTimeOutTextWhenAllConnectionsAreOut) {
    db::PoolOptions options;
    options.max_connections = 2;
    options.acquire_timeout = 150ms;
    TempStore store(options);
    ASSERT_TRUE(store.ok()) << store.error();

    Holder a(store.pool());
    Holder b(store.pool());
    ASSERT_TRUE(a.acquired());
    ASSERT_TRUE(b.acquired());
    EXPECT_EQ(store.pool().size(), 2u);

    auto started = std::chrono::steady_clock::now();
    auto refused = store.pool().acquire();
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "pool timed out while waiting for an open connection");
    EXPECT_EQ(refused.error().kind(), db::kPoolTimeoutKind);
    EXPECT_GE(waited, 150ms);
    EXPECT_EQ(store.pool().size(), 2u);
    EXPECT_EQ(store.pool().waiting(), 0u);

    // The borrower that gave up left the queue: a connection given back goes idle rather than to
    // it, and the next borrower takes that one at once. (A connection handed to a waiter is
    // WaitersAreServedInArrivalOrder's case, under a limit no waiter there comes near.)
    a.release();
    EXPECT_EQ(store.pool().idle_count(), 1u);
    auto next = store.pool().acquire();
    ASSERT_TRUE(next) << next.error().full_text();
    EXPECT_EQ(store.pool().size(), 2u);
    EXPECT_EQ(store.pool().idle_count(), 0u);
}

TEST(Pool, WaitersAreServedInArrivalOrder) {
    db::PoolOptions options;
    options.max_connections = 1;
    TempStore store(options);
    ASSERT_TRUE(store.ok()) << store.error();

    Holder holder(store.pool());
    ASSERT_TRUE(holder.acquired());
    std::mutex order_mu;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            auto conn = store.pool().acquire();
            ASSERT_TRUE(conn) << conn.error().full_text();
            std::lock_guard lock(order_mu);
            order.push_back(i);
        });
        ASSERT_TRUE(eventually([&] { return store.pool().waiting() == static_cast<std::size_t>(i + 1); }));
    }
    holder.release();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(store.pool().size(), 1u);
}

TEST(Pool, OneBorrowPerThread) {
    TempStore store;
    ASSERT_TRUE(store.ok()) << store.error();
    auto first = store.pool().acquire();
    ASSERT_TRUE(first);
    auto second = store.pool().acquire();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), db::kConnectionHeldText);
    // with() inside a borrowed connection is refused the same way, without waiting.
    auto nested = store.pool().execute("SELECT 1");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message(), db::kConnectionHeldText);
    first->release();
    auto again = store.pool().acquire();
    EXPECT_TRUE(again) << again.error().full_text();
}

TEST(Pool, IdleAndOldConnectionsAreRetired) {
    {
        db::PoolOptions options;
        options.idle_timeout = 40ms;
        TempStore store(options);
        ASSERT_TRUE(store.ok()) << store.error();
        ASSERT_TRUE(store.pool().execute("SELECT 1"));
        EXPECT_TRUE(eventually([&] { return store.pool().size() == 0 && store.pool().idle_count() == 0; }));
        // A fresh connection is opened on demand afterwards.
        EXPECT_TRUE(store.pool().execute("SELECT 1"));
    }
    {
        db::PoolOptions options;
        options.max_lifetime = 60ms;
        TempStore store(options);
        ASSERT_TRUE(store.ok()) << store.error();
        auto conn = store.pool().acquire();
        ASSERT_TRUE(conn);
        auto first_opened = (*conn)->opened_at();
        std::this_thread::sleep_for(80ms);  // outlive the lifetime (not a synchronisation)
        conn->release();
        auto next = store.pool().acquire();
        ASSERT_TRUE(next);
        EXPECT_GT((*next)->opened_at(), first_opened);
        EXPECT_LE(store.pool().size(), 1u);
    }
}

TEST(Pool, AWalkThatHasSeenEnoughReadsNoFurtherRow) {
    TempStore store;
    ASSERT_TRUE(store.ok()) << store.error();
    auto conn = store.pool().acquire();
    ASSERT_TRUE(conn);
    // The third row cannot be computed (SQLite refuses the overflow), so only a walk that never
    // asks for it succeeds.
    const std::string sql =
        "SELECT CASE WHEN column1 < 3 THEN column1 ELSE abs(-9223372036854775807 - 1) END AS n "
        "FROM (VALUES (1), (2), (3))";
    for (const bool stop_at_two : {true, false}) {
        SCOPED_TRACE(stop_at_two ? "stops at the second row" : "goes on");
        std::vector<int64_t> seen;
        auto st = (*conn)->walk(sql, {}, [&](const db::Row& row) -> core::Result<bool> {
            seen.push_back(TRY(row.int64("n")));
            return !(stop_at_two && seen.size() == 2);
        });
        EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
        EXPECT_EQ(static_cast<bool>(st), stop_at_two) << (st ? "" : st.error().full_text());
    }
    // The same statement is ready again for the next reader.
    int rows = 0;
    auto again = (*conn)->for_each(sql, {}, [&](const db::Row&) -> core::Status {
        ++rows;
        return {};
    });
    EXPECT_FALSE(again);
    EXPECT_EQ(rows, 2);
}

TEST(Pool, ConnectionGoesBackClean) {
    db::PoolOptions options;
    options.max_connections = 1;
    TempStore store(options);
    ASSERT_TRUE(store.ok()) << store.error();
    ASSERT_TRUE(
        store.pool().execute("INSERT INTO app_settings (key, value, updated_at_ms) VALUES ('a', '1', 1), "
                             "('b', '2', 1), ('c', '3', 1)"));
    {
        auto conn = store.pool().acquire();
        ASSERT_TRUE(conn);
        // A walk stopped after the first row, and a transaction left open through the raw handle.
        int seen = 0;
        auto st = (*conn)->for_each("SELECT key FROM app_settings", {}, [&](const db::Row&) -> core::Status {
            ++seen;
            return std::unexpected(core::Error("stop"));
        });
        EXPECT_FALSE(st);
        EXPECT_EQ(seen, 1);
        ASSERT_TRUE((*conn)->exec_script("BEGIN IMMEDIATE; DELETE FROM app_settings;"));
        EXPECT_TRUE((*conn)->in_transaction());
    }
    auto conn = store.pool().acquire();
    ASSERT_TRUE(conn);
    EXPECT_FALSE((*conn)->in_transaction());
    sqlite3* raw = (*conn)->raw().getHandle();
    for (sqlite3_stmt* s = sqlite3_next_stmt(raw, nullptr); s; s = sqlite3_next_stmt(raw, s)) {
        EXPECT_EQ(sqlite3_stmt_busy(s), 0) << sqlite3_sql(s);
    }
    auto count = (*conn)->query_int64("SELECT count(*) FROM app_settings");
    ASSERT_TRUE(count);
    EXPECT_EQ(**count, 3);
}

TEST(Pool, WriteTransactionCommitsOrRollsBack) {
    TempStore store;
    ASSERT_TRUE(store.ok()) << store.error();
    auto insert = [](const char* key) {
        return [key](db::Conn& c) -> core::Status {
            TRY(c.execute("INSERT INTO app_settings (key, value, updated_at_ms) VALUES (?, 'v', 1)", {key}));
            return {};
        };
    };
    ASSERT_TRUE(store.pool().write(insert("kept")));

    auto failed = store.pool().write([&](db::Conn& c) -> core::Status {
        TRY(insert("dropped")(c));
        return std::unexpected(core::Error("body failed"));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "body failed");

    // An exception from SQLiteCpp used directly inside the body is caught and rolls back too.
    auto thrown = store.pool().write([&](db::Conn& c) -> core::Status {
        TRY(insert("also dropped")(c));
        c.raw().exec("INSERT INTO no_such_table VALUES (1)");
        return {};
    });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message(), "no such table: no_such_table");
    EXPECT_EQ(thrown.error().kind(), db::kSqliteErrorKind);

    auto keys = store.pool().query_all("SELECT key FROM app_settings ORDER BY key", {},
                                       [](const db::Row& r) { return r.text("key"); });
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, std::vector<std::string>{"kept"});
}

// One app_settings row with the key.
core::Status insert_setting(db::Conn& c, const char* key) {
    TRY(c.execute("INSERT INTO app_settings (key, value, updated_at_ms) VALUES (?, 'v', 1)", {key}));
    return {};
}

// The app_settings keys as this thread sees them (inside its step, the step's own rows too).
std::vector<std::string> setting_keys(db::Pool& pool) {
    auto rows =
        pool.query_all("SELECT key FROM app_settings ORDER BY key", {}, [](const db::Row& r) { return r.text("key"); });
    return rows ? *rows : std::vector<std::string>{"<read failed>"};
}

// The same keys as another thread sees them: only what was committed.
std::vector<std::string> setting_keys_elsewhere(db::Pool& pool) {
    std::vector<std::string> out;
    std::thread([&] { out = setting_keys(pool); }).join();
    return out;
}

// A transaction() keeps its connection on the thread: the pool's own calls made inside it join
// it, a nested write that fails undoes only its own rows, and the whole commits or rolls back as
// one. Another thread sees nothing before the commit.
TEST(Pool, TransactionJoinsThePoolCallsMadeInsideIt) {
    TempStore store;
    ASSERT_TRUE(store.ok()) << store.error();
    db::Pool& pool = store.pool();
    auto insert = [&](const char* key) { return pool.write([key](db::Conn& c) { return insert_setting(c, key); }); };
    auto keys = [&] { return setting_keys(pool); };
    auto keys_elsewhere = [&] { return setting_keys_elsewhere(pool); };

    auto kept = pool.transaction([&](db::Conn&) -> core::Status {
        TRY(insert("a"));
        // A nested write whose second statement fails leaves no half of itself behind.
        auto half = pool.write([](db::Conn& c) -> core::Status {
            TRY(c.execute("INSERT INTO app_settings (key, value, updated_at_ms) VALUES ('half', 'v', 1)"));
            return std::unexpected(core::Error("second statement failed"));
        });
        EXPECT_FALSE(half);
        TRY(insert("b"));
        EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b"})) << "reads inside see the step's own rows";
        EXPECT_EQ(keys_elsewhere(), std::vector<std::string>{}) << "nothing is visible before the commit";
        return {};
    });
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b"}));

    auto dropped = pool.transaction([&](db::Conn&) -> core::Status {
        TRY(insert("c"));
        TRY(insert("a"));  // a duplicate key: the step fails
        return {};
    });
    ASSERT_FALSE(dropped);
    EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b"})) << "the failed step left none of its rows";

    // After the step the thread borrows as usual again.
    ASSERT_TRUE(insert("d"));
    EXPECT_EQ(keys_elsewhere(), (std::vector<std::string>{"a", "b", "d"}));
}

// A write of one statement joins a step without a savepoint: when it fails nothing of it stays and
// the step goes on; outside a step it is a write transaction of its own, visible at once.
TEST(Pool, WriteOfOneStatementJoinsAStepAsItStands) {
    TempStore store;
    ASSERT_TRUE(store.ok()) << store.error();
    db::Pool& pool = store.pool();
    auto insert_one = [&](const char* key) {
        return pool.write_one([key](db::Conn& c) { return insert_setting(c, key); });
    };
    auto keys = [&] { return setting_keys(pool); };
    auto keys_elsewhere = [&] { return setting_keys_elsewhere(pool); };

    ASSERT_TRUE(insert_one("a"));
    EXPECT_EQ(keys_elsewhere(), std::vector<std::string>{"a"});

    auto kept = pool.transaction([&](db::Conn&) -> core::Status {
        TRY(insert_one("b"));
        EXPECT_FALSE(insert_one("a")) << "a duplicate key";
        TRY(insert_one("c"));
        EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(keys_elsewhere(), std::vector<std::string>{"a"}) << "nothing is visible before the commit";
        return {};
    });
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(keys_elsewhere(), (std::vector<std::string>{"a", "b", "c"}));

    auto dropped = pool.transaction([&](db::Conn&) -> core::Status {
        TRY(insert_one("d"));
        return std::unexpected(core::Error("the step fails after the write"));
    });
    ASSERT_FALSE(dropped);
    EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b", "c"})) << "the step's roll-back takes the write too";
}

// A connection keeps the statements that open and end its steps prepared from one step to the
// next: a schema changed meanwhile through another connection does not stop the next step, its
// nested write or its roll-back.
TEST(Pool, StepsGoOnAfterAnotherConnectionChangesTheSchema) {
    db::PoolOptions options;
    options.max_connections = 1;
    TempStore store(options);
    ASSERT_TRUE(store.ok()) << store.error();
    db::Pool& pool = store.pool();
    auto step = [&](const std::string& key, bool fail) {
        return pool.transaction([&](db::Conn&) -> core::Status {
            TRY(pool.write([&](db::Conn& c) -> core::Status {
                TRY(c.execute("INSERT INTO app_settings (key, value, updated_at_ms) VALUES (?, 'v', 1)", {key}));
                return {};
            }));
            if (fail) return std::unexpected(core::Error("step failed"));
            return {};
        });
    };
    auto keys = [&] {
        auto rows = pool.query_all("SELECT key FROM app_settings ORDER BY key", {},
                                   [](const db::Row& r) { return r.text("key"); });
        return rows ? *rows : std::vector<std::string>{"<read failed>"};
    };
    ASSERT_TRUE(step("before", false));
    for (const char* ddl : {"CREATE TABLE schema_bump (x INTEGER)", "DROP TABLE schema_bump"}) {
        SCOPED_TRACE(ddl);
        {
            SQLite::Database other(pool.path().string(), SQLite::OPEN_READWRITE);
            other.exec(ddl);
        }
        const std::string key = std::string("after ") + ddl;
        auto dropped = step(key + " (failed)", true);
        ASSERT_FALSE(dropped);
        EXPECT_EQ(dropped.error().message(), "step failed");
        auto kept = step(key, false);
        ASSERT_TRUE(kept) << kept.error().message();
    }
    EXPECT_EQ(keys(), (std::vector<std::string>{"after CREATE TABLE schema_bump (x INTEGER)",
                                                "after DROP TABLE schema_bump", "before"}));
}

// Read-modify-write from several threads: with BEGIN IMMEDIATE none of them fails on a stale
// snapshot and no increment is lost.
TEST(Pool, ConcurrentWritersSerialise) {
    TempStore store;
    ASSERT_TRUE(store.ok()) << store.error();
    ASSERT_TRUE(store.pool().execute("INSERT INTO app_settings (key, value, updated_at_ms) VALUES ('n', '0', 0)"));
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    std::string first_failure;
    std::mutex failure_mu;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                auto st = store.pool().write([](db::Conn& c) -> core::Status {
                    auto n = TRY(c.query_int64("SELECT CAST(value AS INTEGER) FROM app_settings WHERE key = 'n'"));
                    TRY(c.execute("UPDATE app_settings SET value = ?, updated_at_ms = ? WHERE key = 'n'",
                                  {std::to_string(n.value_or(0) + 1), n.value_or(0) + 1}));
                    return {};
                });
                if (!st) {
                    std::lock_guard lock(failure_mu);
                    if (failures++ == 0) first_failure = st.error().full_text();
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << first_failure;
    auto n =
        store.pool().with([](db::Conn& c) { return c.query_text("SELECT value FROM app_settings WHERE key = 'n'"); });
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(**n, std::to_string(kThreads * kRounds));
}

// A write transaction held open by another process (the sqlite3 shell) until told to commit.
class OtherProcessWriter {
public:
    explicit OtherProcessWriter(const std::filesystem::path& store) {
        namespace process = kestrune::platform::process;
        process::Spec spec;
        spec.program = "sqlite3";
        spec.args = {"-batch", store.string()};
        spec.stdin_mode = process::Stdio::pipe;
        auto child = process::Child::spawn(spec);
        if (!child) {
            error_ = child.error().full_text();
            return;
        }
        child_ = std::move(*child);
        auto sent = child_->write_stdin(
            "BEGIN IMMEDIATE;\n"
            "INSERT INTO app_settings (key, value, updated_at_ms) VALUES ('other', '1', 1);\n"
            "SELECT 'held';\n");
        auto line = child_->read_line(process::Stream::out, 10s);
        if (!sent || !line || *line != std::optional<std::string>("held")) error_ = "the sqlite3 shell took no write lock";
    }
    ~OtherProcessWriter() {
        if (child_) child_->kill();
    }
    const std::string& error() const { return error_; }
    // Commits and waits for the shell to end; its exit code.
    int commit() {
        auto sent = child_->write_stdin("COMMIT;\n");
        child_->close_stdin();
        auto code = child_->wait(10s);
        return sent && code ? *code : -1;
    }

private:
    std::unique_ptr<kestrune::platform::process::Child> child_;
    std::string error_;
};

// The busy time-out is for writers of other processes: one holding the store's write lock makes
// a write of ours wait that long and fail; our readers go on.
TEST(Pool, WriterOfAnotherProcessMeetsTheBusyTimeOut) {
    db::PoolOptions options;
    options.busy_timeout = 200ms;
    TempStore store(options);
    ASSERT_TRUE(store.ok()) << store.error();
    OtherProcessWriter other(store.path());
    ASSERT_EQ(other.error(), "");

    auto started = std::chrono::steady_clock::now();
    auto blocked = store.pool().write([](db::Conn& c) -> core::Status {
        TRY(c.execute("INSERT INTO app_settings (key, value, updated_at_ms) VALUES ('x', '1', 1)"));
        return {};
    });
    auto waited = std::chrono::steady_clock::now() - started;
    // A reader is not blocked by the writer (write-ahead log), also on a connection opened now.
    auto read = store.pool().with([](db::Conn& c) { return c.query_int64("SELECT count(*) FROM app_settings"); });

    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "database is locked");
    EXPECT_TRUE(db::is_sqlite_code(blocked.error(), SQLITE_BUSY));
    EXPECT_GE(waited, 190ms);
    ASSERT_TRUE(read) << read.error().full_text();
    EXPECT_EQ(**read, 0);

    EXPECT_EQ(other.commit(), 0);
    auto after = store.pool().write([](db::Conn& c) -> core::Status {
        TRY(c.execute("INSERT INTO app_settings (key, value, updated_at_ms) VALUES ('x', '1', 1)"));
        return {};
    });
    EXPECT_TRUE(after) << after.error().full_text();
}

// A write of this process that holds the turn for ever so long (here well past the busy time-out).
class TurnHolder {
public:
    explicit TurnHolder(db::Pool& pool) {
        thread_ = std::thread([this, &pool] {
            auto st = pool.write([&](db::Conn& c) -> core::Status {
                TRY(c.execute("INSERT INTO app_settings (key, value, updated_at_ms) VALUES ('holder', '1', 1)"));
                std::unique_lock lock(mu_);
                holding_ = true;
                cv_.notify_all();
                cv_.wait(lock, [&] { return let_go_; });
                return {};
            });
            std::lock_guard lock(mu_);
            result_ = st ? "" : st.error().full_text();
            holding_ = true;  // also when the write failed before it held anything
            cv_.notify_all();
        });
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return holding_; });
    }
    ~TurnHolder() { release(); }
    // The holder's own result ("" for success), once released.
    std::string release() {
        {
            std::lock_guard lock(mu_);
            let_go_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool holding_ = false;
    bool let_go_ = false;
    std::string result_ = "not finished";
    std::thread thread_;
};

// Writers of this process queue for their turn, whatever the way they write, and write in the
// order they came, after waiting far longer than the busy time-out.
TEST(Pool, WritersOfThisProcessTakeTheirTurnsInArrivalOrder) {
    db::PoolOptions options;
    options.busy_timeout = 100ms;
    TempStore store(options);
    ASSERT_TRUE(store.ok()) << store.error();
    db::Pool& pool = store.pool();
    const std::string insert = "INSERT INTO app_settings (key, value, updated_at_ms) "
                               "VALUES (?, (SELECT count(*) FROM app_settings), 1)";
    struct Way {
        std::string name;
        std::function<core::Status(const std::string& key)> write;
    };
    const std::vector<Way> ways = {
        {"write", [&](const std::string& key) { return pool.write([&](db::Conn& c) -> core::Status {
             TRY(c.execute(insert, {key}));
             return {};
         }); }},
        {"transaction", [&](const std::string& key) { return pool.transaction([&](db::Conn&) -> core::Status {
             // A write inside the step joins it: the thread's turn is taken once.
             TRY(pool.write([&](db::Conn& c) -> core::Status {
                 TRY(c.execute(insert, {key}));
                 return {};
             }));
             return {};
         }); }},
        {"write_one", [&](const std::string& key) { return pool.write_one([&](db::Conn& c) -> core::Status {
             TRY(c.execute(insert, {key}));
             return {};
         }); }},
        {"execute", [&](const std::string& key) -> core::Status {
             TRY(pool.execute(insert, {key}));
             return {};
         }},
        // A statement that writes outside a transaction, on a connection borrowed for reading.
        {"with", [&](const std::string& key) { return pool.with([&](db::Conn& c) -> core::Status {
             TRY(c.execute(insert, {key}));
             return {};
         }); }},
    };

    std::vector<std::string> errors(ways.size());
    std::vector<std::thread> writers;
    {
        TurnHolder holder(pool);
        for (std::size_t i = 0; i < ways.size(); ++i) {
            writers.emplace_back([&, i] {
                auto st = ways[i].write(ways[i].name);
                errors[i] = st ? "" : st.error().full_text();
            });
            ASSERT_TRUE(eventually([&] { return pool.writers_waiting() == i + 1; })) << ways[i].name;
        }
        std::this_thread::sleep_for(300ms);  // well past the busy time-out: nobody gives up
        EXPECT_EQ(pool.writers_waiting(), ways.size());
        EXPECT_EQ(holder.release(), "");
    }
    for (auto& t : writers) t.join();
    for (std::size_t i = 0; i < ways.size(); ++i) EXPECT_EQ(errors[i], "") << ways[i].name;
    // Each row's value counts the rows written before it.
    for (std::size_t i = 0; i < ways.size(); ++i) {
        auto value = pool.with([&](db::Conn& c) {
            return c.query_text("SELECT value FROM app_settings WHERE key = ?", {ways[i].name});
        });
        ASSERT_TRUE(value && *value) << ways[i].name;
        EXPECT_EQ(**value, std::to_string(i + 1)) << ways[i].name;
    }
}

// Queued writers hold no connection: with more of them than the pool has connections, a reader
// still gets one at once.
TEST(Pool, QueuedWritersLeaveTheConnectionsToReaders) {
    db::PoolOptions options;
    options.max_connections = 2;
    options.acquire_timeout = 5s;
    TempStore store(options);
    ASSERT_TRUE(store.ok()) << store.error();
    db::Pool& pool = store.pool();
    constexpr std::size_t kWriters = 6;
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    {
        TurnHolder holder(pool);
        for (std::size_t i = 0; i < kWriters; ++i) {
            writers.emplace_back([&, i] {
                auto st = pool.execute("INSERT INTO app_settings (key, value, updated_at_ms) VALUES (?, '1', 1)",
                                       {"w" + std::to_string(i)});
                if (!st) ++failed;
            });
        }
        ASSERT_TRUE(eventually([&] { return pool.writers_waiting() == kWriters; }));
        EXPECT_LE(pool.size(), 2u);
        auto started = std::chrono::steady_clock::now();
        auto read = pool.with([](db::Conn& c) { return c.query_int64("SELECT count(*) FROM app_settings"); });
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        ASSERT_TRUE(read) << read.error().full_text();
        EXPECT_EQ(**read, 0);
        EXPECT_EQ(holder.release(), "");
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(failed.load(), 0);
    auto count = pool.with([](db::Conn& c) { return c.query_int64("SELECT count(*) FROM app_settings"); });
    ASSERT_TRUE(count);
    EXPECT_EQ(**count, static_cast<int64_t>(kWriters + 1));
}

// A writer whose turn does not come within the pool's wait limit fails with that limit in its
// text and leaves the queue: the writers after it are not held up by it.
TEST(Pool, AWriterThatWaitsPastTheLimitGivesUpAndTheQueueGoesOn) {
    db::PoolOptions options;
    options.acquire_timeout = 300ms;
    TempStore store(options);
    ASSERT_TRUE(store.ok()) << store.error();
    db::Pool& pool = store.pool();
    auto write = [&](const std::string& key) {
        return pool.write([&](db::Conn& c) -> core::Status {
            TRY(c.execute("INSERT INTO app_settings (key, value, updated_at_ms) VALUES (?, '1', 1)", {key}));
            return {};
        });
    };
    {
        TurnHolder holder(pool);
        auto started = std::chrono::steady_clock::now();
        auto late = write("late");
        auto waited = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().message(), "pool timed out after 300ms waiting for its turn to write");
        EXPECT_EQ(late.error().kind(), db::kPoolTimeoutKind);
        EXPECT_GE(waited, 290ms);
        EXPECT_EQ(pool.writers_waiting(), 0u);
        EXPECT_EQ(holder.release(), "");
    }
    auto next = write("next");
    EXPECT_TRUE(next) << next.error().full_text();
    auto keys = pool.with([](db::Conn& c) { return c.query_int64("SELECT count(*) FROM app_settings WHERE key = 'late'"); });
    ASSERT_TRUE(keys);
    EXPECT_EQ(**keys, 0);
}

TEST(Pool, WriterWaitingWithinTheBusyTimeOutSucceeds) {
    TempStore store;  // 5 s busy time-out
    ASSERT_TRUE(store.ok()) << store.error();
    std::latch holding(1);
    std::thread writer([&] {
        auto st = store.pool().write([&](db::Conn& c) -> core::Status {
            TRY(c.execute("INSERT INTO app_settings (key, value, updated_at_ms) VALUES ('w', '1', 1)"));
            holding.count_down();
            std::this_thread::sleep_for(100ms);  // keep the lock a little while (not a synchronisation)
            return {};
        });
        EXPECT_TRUE(st) << st.error().full_text();
    });
    holding.wait();
    auto st = store.pool().write([](db::Conn& c) -> core::Status {
        TRY(c.execute("INSERT INTO app_settings (key, value, updated_at_ms) VALUES ('x', '1', 1)"));
        return {};
    });
    writer.join();
    EXPECT_TRUE(st) << st.error().full_text();
}

enum class Shade { Light, Dark };
std::optional<Shade> parse_shade(std::string_view text) {
    if (text == "light") return Shade::Light;
    if (text == "dark") return Shade::Dark;
    return std::nullopt;
}

TEST(Rows, DecodeByColumnName) {
    TempStore store;
    ASSERT_TRUE(store.ok()) << store.error();
    auto created = store.pool().execute(
        "CREATE TABLE sample (id TEXT, n INTEGER, r REAL, t TEXT, f INTEGER, shade TEXT, b BLOB, missing_text TEXT)");
    ASSERT_TRUE(created) << created.error().full_text();
    ASSERT_TRUE(
        store.pool().execute("INSERT INTO sample VALUES ('0190F5A1-7B2C-7D3E-8F40-123456789ABC', 42, 2.5, 'hello', 2, "
                             "'dark', x'00ff', NULL)"));
    ASSERT_TRUE(
        store.pool().execute("INSERT INTO sample VALUES ('not-a-uuid', 'forty', 7, 12, -1, 'Dark', 'text', NULL)"));

    struct Read {
        std::string id;
        int64_t n;
        double r;
        std::string t;
        bool f;
        Shade shade;
        db::Blob b;
        std::optional<std::string> nothing;
    };
    auto decode = [](const db::Row& row) -> core::Result<Read> {
        return Read{TRY(row.uuid("id")), TRY(row.int64("n")),
                    TRY(row.real("r")),  TRY(row.text("t")),
                    TRY(row.flag("f")),  TRY(row.enumeration("shade", parse_shade, "invalid shade")),
                    TRY(row.blob("b")),  TRY(row.opt_text("missing_text"))};
    };
    auto good = store.pool().query_opt("SELECT * FROM sample WHERE rowid = 1", {}, decode);
    ASSERT_TRUE(good) << good.error().full_text();
    ASSERT_TRUE(*good);
    EXPECT_EQ((*good)->id, "0190f5a1-7b2c-7d3e-8f40-123456789abc");
    EXPECT_EQ((*good)->n, 42);
    EXPECT_EQ((*good)->r, 2.5);
    EXPECT_EQ((*good)->t, "hello");
    EXPECT_TRUE((*good)->f);  // any non-zero value
    EXPECT_EQ((*good)->shade, Shade::Dark);
    EXPECT_EQ((*good)->b, (db::Blob{0x00, 0xff}));
    EXPECT_FALSE((*good)->nothing);

    // Each bad column fails the read with its own text.
    const struct {
        const char* label;
        std::function<core::Status(const db::Row&)> read;
        std::string text;
    } cases[] = {
        {"uuid",
         [](const db::Row& r) -> core::Status {
             TRY(r.uuid("id"));
             return {};
         },
         "error decoding column \"id\": invalid character: found `n` at 1"},
        {"integer from text",
         [](const db::Row& r) -> core::Status {
             TRY(r.int64("n"));
             return {};
         },
         "error decoding column \"n\": mismatched types: expected INTEGER, found TEXT"},
        {"text from integer",
         [](const db::Row& r) -> core::Status {
             TRY(r.text("f"));
             return {};
         },
         "error decoding column \"f\": mismatched types: expected TEXT, found INTEGER"},
        {"null where required",
         [](const db::Row& r) -> core::Status {
             TRY(r.text("missing_text"));
             return {};
         },
         "error decoding column \"missing_text\": unexpected NULL"},
        {"missing column",
         [](const db::Row& r) -> core::Status {
             TRY(r.int64("absent"));
             return {};
         },
         "error decoding column \"absent\": no such column"},
        {"enumeration is case-sensitive",
         [](const db::Row& r) -> core::Status {
             TRY(r.enumeration("shade", parse_shade, "invalid shade"));
             return {};
         },
         "invalid shade"},
    };
    for (const auto& c : cases) {
        auto st = store.pool().with(
            [&](db::Conn& conn) { return conn.for_each("SELECT * FROM sample WHERE rowid = 2", {}, c.read); });
        ASSERT_FALSE(st) << c.label;
        EXPECT_EQ(st.error().message().substr(0, c.text.size()), c.text) << c.label << ": " << st.error().message();
    }

    // A list read stops at the first row that fails.
    auto all = store.pool().query_all("SELECT * FROM sample ORDER BY rowid", {}, decode);
    ASSERT_FALSE(all);

    // Lenient reads: absent or unreadable columns take the default; REAL widens an integer.
    auto lenient = store.pool().query_opt("SELECT * FROM sample WHERE rowid = 2", {}, [](const db::Row& r) {
        return core::Result<std::string>(std::to_string(r.int64_or("n", 5)) + "|" +
                                         std::to_string(r.int64_or("gone", 6)) + "|" + r.text_or("gone", "dflt") + "|" +
                                         (r.flag_or("f", false) ? "t" : "f") + "|" +
                                         std::to_string(r.real_or("r", 0.0)));
    });
    ASSERT_TRUE(lenient && *lenient);
    EXPECT_EQ(**lenient, "5|6|dflt|t|7.000000");
}

}  // namespace

namespace {

// The write-ahead log is copied back into the database as it grows, also when the writes never
// pause for the background checkpoint: the log stays far smaller than what the commits wrote. Closing
// the store copies the rest back and removes the log, and every row is in the database file.
TEST(Pool, WriteAheadLogStaysBoundedAndClosingCopiesItBack) {
    constexpr int kCommits = 6000;
    kestrune::test::TempDir copy_dir("kestrune-wal");
    const std::filesystem::path path = copy_dir.path() / "copy.sqlite3";
    std::filesystem::path wal;
    {
        TempStore store;
        ASSERT_TRUE(store.ok()) << store.error();
        wal = store.path().string() + "-wal";
        ASSERT_TRUE(store.pool().execute("CREATE TABLE wal_rows (id INTEGER PRIMARY KEY, body BLOB NOT NULL)"));
        // A 3,000-byte row fills most of a page: every commit adds at least one page to the log.
        for (int i = 0; i < kCommits; ++i)
            ASSERT_TRUE(store.pool().execute("INSERT INTO wal_rows (body) VALUES (randomblob(3000))"));
        auto page_size = store.pool().with([](db::Conn& c) { return c.query_int64("PRAGMA page_size"); });
        ASSERT_TRUE(page_size && *page_size);
        ASSERT_TRUE(std::filesystem::exists(wal));
        const auto frames = std::filesystem::file_size(wal) / static_cast<std::uintmax_t>(**page_size + 24);
        EXPECT_LT(frames, static_cast<std::uintmax_t>(kCommits / 2));

        store.close();
        EXPECT_FALSE(std::filesystem::exists(wal));
        // Read back from a copy of the database file alone: nothing may have stayed in the log.
        std::filesystem::copy_file(store.path(), path);
    }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM wal_rows", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(st, 0), kCommits);
    sqlite3_finalize(st);
    sqlite3_close(raw);
}

}  // namespace
