// The store's connection pool and its opening: init_database opens "kestrune.sqlite3" (or any
// path), checks its integrity and migrates it; the returned Pool is the only way into the
// database for the rest of the process.
//
// Usage from a repository:
//   auto rows = pool.with([&](db::Conn& c) { return c.query_all(sql, {id}, decode_turn); });
//   auto st = pool.write([&](db::Conn& c) -> core::Status { TRY(c.execute(...)); return {}; });
// A connection is borrowed for one statement or one transaction and never held across a call
// out (model, MCP, process). A thread holds at most one connection of a pool at a time:
// functions that run inside a transaction take the Conn& instead of borrowing again.
// Writers take their turn (db/write_turn.hpp) before they borrow a connection: queued writers
// hold none, so readers never wait for them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/write_turn.hpp"

struct sqlite3;

namespace kestrune::db {

struct PoolOptions {
    std::size_t max_connections = 5;
    // Longest wait for a free connection, and for a writer's turn among this process's writers.
    std::chrono::milliseconds acquire_timeout{30'000};
    // An idle connection is closed after this long unused.
    std::chrono::milliseconds idle_timeout{600'000};
    // A connection is retired after this long open.
    std::chrono::milliseconds max_lifetime{1'800'000};
    // A statement that finds the database locked (by another process: this one's writers take
    // turns) waits this long before failing.
    std::chrono::milliseconds busy_timeout{5'000};
    // Each connection is tested (SELECT 1) before it is handed out.
    bool test_before_acquire = true;
};

class Pool;

// A borrowed connection; goes back to its pool (statements reset) when destroyed.
class PooledConn {
public:
    PooledConn() = default;
    PooledConn(PooledConn&& other) noexcept;
    PooledConn& operator=(PooledConn&& other) noexcept;
    PooledConn(const PooledConn&) = delete;
    PooledConn& operator=(const PooledConn&) = delete;
    ~PooledConn();

    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_.get(); }
    explicit operator bool() const { return conn_ != nullptr; }
    // Gives the connection back now.
    void release();

private:
    friend class Pool;
    PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, std::thread::id borrower);

    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Conn> conn_;
    // The thread that borrowed it.
    std::thread::id borrower_;
    // A writer's turn, left once the connection is back (its log restart included).
    WriteTurn::Hold turn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
    // Creates the pool and opens its first connection at once, so a file that cannot be opened
    // fails here. No integrity check, no migrations: see init_database.
    static core::Result<std::shared_ptr<Pool>> connect(const std::filesystem::path& path, PoolOptions options = {});
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Borrows a connection, waiting (in arrival order) up to acquire_timeout; fails with
    // kPoolTimedOutText after that, or with kConnectionHeldText when this thread already holds
    // one of this pool's connections.
    core::Result<PooledConn> acquire();

    // Runs f(Conn&) on a borrowed connection. f returns a Result<T> or a Status.
    template <class F>
    auto with(F&& f) -> std::invoke_result_t<F, Conn&> {
        using R = std::invoke_result_t<F, Conn&>;
        if (Conn* held = pinned_conn()) {
            if (!held->in_transaction()) return R(std::unexpected(core::Error(std::string(kStepRolledBackText))));
            return guard([&]() -> R { return f(*held); });
        }
        auto conn = acquire();
        if (!conn) return R(std::unexpected(std::move(conn).error()));
        return guard([&]() -> R { return f(**conn); });
    }
    // Runs f(Conn&) inside a write transaction (BEGIN IMMEDIATE) on a borrowed connection, once
    // this thread's turn among the process's writers has come.
    template <class F>
    auto write(F&& f) -> std::invoke_result_t<F, Conn&> {
        return run_write(std::forward<F>(f), false);
    }

    // Like write(), for an f whose only write is one statement (with any reads it needs before
    // it): inside this thread's transaction() it joins as it stands, without a savepoint of its
    // own, since a statement that fails leaves nothing behind anyway. A savepoint costs two more
    // statements and a copy of every page the write touches.
    template <class F>
    auto write_one(F&& f) -> std::invoke_result_t<F, Conn&> {
        if (pinned_conn()) return with(std::forward<F>(f));
        return run_write(std::forward<F>(f), false);
    }

    // Runs f(Conn&) as one write transaction (BEGIN IMMEDIATE) on a connection that stays with
    // this thread until f returns. Meanwhile every with() and write() of this pool on this
    // thread runs on that connection and joins the transaction (a write under a savepoint of its
    // own), so the repository calls of one step commit together or not at all, and an
    // interrupted process leaves the rows of whole steps. Nested, it joins the open one. f must
    // not call out (model, MCP, process) nor wait for another thread that writes to this store.
    template <class F>
    auto transaction(F&& f) -> std::invoke_result_t<F, Conn&> {
        return run_write(std::forward<F>(f), true);
    }

    // One-statement shortcuts.
    core::Result<int64_t> execute(std::string_view sql, const Params& params = {});
    template <class D>
    core::Result<std::vector<DecodedType<D>>> query_all(std::string_view sql, const Params& params, D&& decode) {
        return with([&](Conn& c) { return c.query_all(sql, params, decode); });
    }
    template <class D>
    core::Result<std::optional<DecodedType<D>>> query_opt(std::string_view sql, const Params& params, D&& decode) {
        return with([&](Conn& c) { return c.query_opt(sql, params, decode); });
    }

    // Closes the idle connections and refuses new borrowers; borrowed ones close on return.
    void close();

    const std::filesystem::path& path() const { return path_; }
    const PoolOptions& options() const { return options_; }
    // Connections open (borrowed, idle or being opened) and idle ones.
    std::size_t size() const;
    std::size_t idle_count() const;
    // Borrowers waiting for a connection.
    std::size_t waiting() const;
    // Writers waiting for their turn.
    std::size_t writers_waiting() const { return turn_.waiting(); }

private:
    friend class PooledConn;
    // Marks conn as this thread's connection of this pool while a transaction() runs.
    class Pin {
    public:
        Pin(const Pool& pool, Conn& conn);
        ~Pin();
        Pin(const Pin&) = delete;
        Pin& operator=(const Pin&) = delete;

    private:
        friend class Pool;
        const Pool* pool_;
        Conn* conn_;
        Pin* outer_;
    };
    // A write transaction: joined under a savepoint when this thread holds a connection of this
    // pool in a transaction(), else on a borrowed connection, which `pin` keeps as this thread's
    // until f returns.
    template <class F>
    auto run_write(F&& f, bool pin) -> std::invoke_result_t<F, Conn&> {
        using R = std::invoke_result_t<F, Conn&>;
        if (Conn* held = pinned_conn()) {
            if (!held->in_transaction()) return R(std::unexpected(core::Error(std::string(kStepRolledBackText))));
            return held->write_transaction(std::forward<F>(f));
        }
        auto conn = acquire_for_write();
        if (!conn) return R(std::unexpected(std::move(conn).error()));
        std::optional<Pin> pinned;
        if (pin) pinned.emplace(*this, **conn);
        return (*conn)->write_transaction(std::forward<F>(f));
    }
    // The connection this thread holds in a transaction() of this pool, or null.
    Conn* pinned_conn() const;
    // This thread's open transaction() scopes, innermost first.
    static thread_local Pin* pinned_top_;
    struct Idle {
        std::unique_ptr<Conn> conn;
        std::chrono::steady_clock::time_point since;
    };
    struct Waiter {
        std::unique_ptr<Conn> handed;  // a connection given directly by a releaser
        bool may_open = false;         // a slot freed: the waiter opens a connection itself
    };

    Pool(std::filesystem::path path, PoolOptions options);
    // Waits for this thread's turn to write, then borrows a connection that keeps the turn until
    // it goes back. Refuses at once, as acquire() does, a thread that holds a connection already.
    core::Result<PooledConn> acquire_for_write();
    core::Result<std::unique_ptr<Conn>> open_connection();
    bool expired(const Conn& conn, std::chrono::steady_clock::time_point now) const;
    void give_back(std::unique_ptr<Conn> conn, std::thread::id borrower);
    // With the lock held.
    void forget_borrower_locked(std::thread::id borrower);
    // With the lock held: a freed slot goes to the oldest waiter.
    void pass_slot_locked();
    void reaper_loop();
    // Called by SQLite after each commit of a pool connection with the pages now in the
    // write-ahead log; asks the reaper for a checkpoint once the log has grown, and the next
    // give_back for a restart of the log once it has grown past what the reaper keeps up with.
    static int wal_committed(void* pool, sqlite3* db, const char* schema, int pages);
    // On a connection going back, with no lock held: copies the whole log back and has the next
    // write start it over.
    void restart_log(Conn& conn);
    // On the reaper, lock held (released while it runs): copies the log back into the database
    // on an idle connection.
    void checkpoint_locked(std::unique_lock<std::mutex>& lock);

    std::filesystem::path path_;
    PoolOptions options_;
    // The order of this process's writers; a writer waits for it as long as for a connection.
    WriteTurn turn_;

    mutable std::mutex mutex_;
    std::condition_variable waiters_cv_;
    std::deque<Waiter*> waiters_;
    std::vector<Idle> idle_;
    std::size_t size_ = 0;
    bool closed_ = false;
    // Threads that hold a connection now (one entry per borrowed connection).
    std::vector<std::thread::id> borrowers_;

    std::condition_variable reaper_cv_;
    std::thread reaper_;
    // A commit left the write-ahead log past the checkpoint size; the reaper runs one as soon as a
    // connection is idle.
    bool checkpoint_due_ = false;
    // The reaper was asked for a checkpoint since the log last started over.
    std::atomic<bool> checkpoint_asked_{false};
    // A commit left the log past the size at which the next connection going back restarts it.
    std::atomic<bool> restart_due_{false};
    // Held while one of the pool's connections runs a checkpoint, so a writer that must bound the
    // log waits for the reaper's run instead of failing beside it. Taken before the connection's
    // own (SQLite) mutex, never inside it.
    std::mutex checkpoint_mutex_;
};

// The database file name inside the data root.
inline constexpr std::string_view kDatabaseFileName = "kestrune.sqlite3";

// Error texts of the opening.
inline constexpr std::string_view kCreateDirFailedText = "failed to create db directory: ";
inline constexpr std::string_view kConnectFailedText = "failed to connect to SQLite";
inline constexpr std::string_view kIntegrityRunFailedText = "integrity check failed";
inline constexpr std::string_view kIntegrityFailedText = "database integrity check failed: ";
inline constexpr std::string_view kMigrationFailedText = "migration failed";

// Creates the database file user-only (0600) when it is missing and makes an existing one and its
// "-wal" and "-shm" files user-only; SQLite then creates the side files with the same mode.
core::Status make_store_files_private(const std::filesystem::path& path);

// Opens the store at path: creates the parent folders, makes its files user-only, connects the pool (one connection at
// once), runs PRAGMA quick_check, applies the embedded migrations, and logs each step.
core::Result<std::shared_ptr<Pool>> init_database(const std::filesystem::path& path);
// The same with other pool limits (tests shorten the waits).
core::Result<std::shared_ptr<Pool>> init_database(const std::filesystem::path& path, const PoolOptions& options);

}  // namespace kestrune::db
