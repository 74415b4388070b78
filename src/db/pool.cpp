#include "db/pool.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>

#include "core/log.hpp"
#include "db/migration.hpp"

namespace kestrune::db {

namespace pool_detail {

constexpr std::string_view kPoolTarget = "kestrune_db::pool";
constexpr std::string_view kMigrationTarget = "kestrune_db::migration";

std::chrono::milliseconds reaper_period(const PoolOptions& o) {
    auto period = std::min(o.idle_timeout, o.max_lifetime) / 2;
    return std::clamp(period, std::chrono::milliseconds(10), std::chrono::milliseconds(30'000));
}

// The write-ahead log is copied back into the database once it holds this many pages (SQLite's
// own default), off the thread that committed: on the pool's reaper.
constexpr int kCheckpointPages = 1000;
// A log that keeps growing because writes never pause long enough for the reaper is copied back
// by the committing connection itself at this size, so the log stays bounded under any load.
constexpr int kInlineCheckpointPages = 2 * kCheckpointPages;

}  // namespace pool_detail

// ---------------------------------------------------------------- PooledConn

PooledConn::PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, std::thread::id borrower)
    : pool_(std::move(pool)), conn_(std::move(conn)), borrower_(borrower) {}

PooledConn::PooledConn(PooledConn&& other) noexcept
    : pool_(std::move(other.pool_)),
      conn_(std::move(other.conn_)),
      borrower_(other.borrower_),
      turn_(std::move(other.turn_)) {}

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
        borrower_ = other.borrower_;
        turn_ = std::move(other.turn_);
    }
    return *this;
}

PooledConn::~PooledConn() {
    release();
}

void PooledConn::release() {
    if (conn_ && pool_) {
        auto pool = std::move(pool_);
        pool->give_back(std::move(conn_), borrower_);
    }
    turn_.reset();
}

// ---------------------------------------------------------------- Pool

thread_local Pool::Pin* Pool::pinned_top_ = nullptr;

Pool::Pin::Pin(const Pool& pool, Conn& conn) : pool_(&pool), conn_(&conn), outer_(pinned_top_) {
    pinned_top_ = this;
}

Pool::Pin::~Pin() {
    pinned_top_ = outer_;
}

Conn* Pool::pinned_conn() const {
    for (const Pin* pin = pinned_top_; pin; pin = pin->outer_) {
        if (pin->pool_ == this) return pin->conn_;
    }
    return nullptr;
}

Pool::Pool(std::filesystem::path path, PoolOptions options)
    : path_(std::move(path)), options_(options), turn_(options.acquire_timeout) {
    if (options_.max_connections == 0) options_.max_connections = 1;
}

Pool::~Pool() {
    close();
    if (reaper_.joinable()) reaper_.join();
}

core::Result<std::shared_ptr<Pool>> Pool::connect(const std::filesystem::path& path, PoolOptions options) {
    std::shared_ptr<Pool> pool(new Pool(path, options));
    auto first = pool->open_connection();
    if (!first) return std::unexpected(std::move(first).error());
    {
        std::lock_guard lock(pool->mutex_);
        pool->size_ = 1;
        pool->idle_.push_back(Idle{std::move(*first), std::chrono::steady_clock::now()});
    }
    pool->reaper_ = std::thread([raw = pool.get()] { raw->reaper_loop(); });
    return pool;
}

core::Result<std::unique_ptr<Conn>> Pool::open_connection() {
    auto conn = TRY(Conn::open(path_.string(), options_.busy_timeout, &turn_));
    // Replaces SQLite's automatic checkpoint, which would run on the committing thread.
    sqlite3_wal_hook(conn->raw().getHandle(), &Pool::wal_committed, this);
    return conn;
}

int Pool::wal_committed(void* pool, sqlite3*, const char*, int pages) {
    // Runs inside SQLite, with the committing connection's mutex held: it only leaves word for
    // others and takes no lock that is held around a call into SQLite (a checkpoint here would
    // take checkpoint_mutex_ in the opposite order to the reaper's run).
    auto* self = static_cast<Pool*>(pool);
    if (pages < pool_detail::kCheckpointPages) {
        // The log started over: the next time it grows, the reaper is asked again.
        if (self->checkpoint_asked_.load(std::memory_order_relaxed))
            self->checkpoint_asked_.store(false, std::memory_order_relaxed);
    } else if (pages >= pool_detail::kInlineCheckpointPages) {
        // A log the reaper could not keep up with: the next connection that goes back to the pool
        // restarts it (give_back), on the thread that borrowed it.
        self->restart_due_.store(true, std::memory_order_relaxed);
    } else if (!self->checkpoint_asked_.exchange(true, std::memory_order_relaxed)) {
        // Once per growth of the log: checkpoints run back to back would hold the locks a writer
        // needs to start the log over.
        std::lock_guard lock(self->mutex_);
        self->checkpoint_due_ = true;
        self->reaper_cv_.notify_all();
    }
    return SQLITE_OK;
}

void Pool::restart_log(Conn& conn) {
    // Writes that never pause leave the reaper no moment at which everything is copied back, so
    // the log would never start over. RESTART waits (within the busy time-out) for readers of the
    // log, so the next write starts the log from its beginning; a time-out is simply tried again
    // after a later commit. A checkpoint holds SQLite's checkpoint lock, and a second one fails at
    // once rather than wait for it: waiting here for the reaper's run keeps a slow disk from
    // letting the log grow past its bound while that run copies.
    std::lock_guard checkpointing(checkpoint_mutex_);
    sqlite3_wal_checkpoint_v2(conn.raw().getHandle(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
}

void Pool::checkpoint_locked(std::unique_lock<std::mutex>& lock) {
    checkpoint_due_ = false;
    std::unique_ptr<Conn> conn = std::move(idle_.back().conn);
    idle_.pop_back();
    lock.unlock();
    {
        // PASSIVE: copies what no reader still needs and never blocks a writer or a reader.
        std::lock_guard checkpointing(checkpoint_mutex_);
        sqlite3_wal_checkpoint_v2(conn->raw().getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    // Back like any borrowed connection: to a waiter, to the idle list, or closed when the pool is.
    give_back(std::move(conn), std::this_thread::get_id());
    lock.lock();
}

bool Pool::expired(const Conn& conn, std::chrono::steady_clock::time_point now) const {
    return now - conn.opened_at() >= options_.max_lifetime;
}

core::Result<PooledConn> Pool::acquire() {
    const auto self_id = std::this_thread::get_id();
    const auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;

    std::unique_ptr<Conn> conn;
    bool open_new = false;
    {
        std::unique_lock lock(mutex_);
        if (closed_) return std::unexpected(core::Error(std::string(kPoolClosedText)));
        // A second borrow on a thread that already holds one could wait forever on itself once
        // the pool is exhausted, so it is refused at once.
        if (std::find(borrowers_.begin(), borrowers_.end(), self_id) != borrowers_.end()) {
            return std::unexpected(core::Error(std::string(kConnectionHeldText)));
        }
        // Waiters are served in arrival order: nobody overtakes a queue.
        if (waiters_.empty() && !idle_.empty()) {
            conn = std::move(idle_.back().conn);
            idle_.pop_back();
        } else if (waiters_.empty() && size_ < options_.max_connections) {
            ++size_;
            open_new = true;
        } else {
            Waiter self;
            waiters_.push_back(&self);
            bool woke = waiters_cv_.wait_until(lock, deadline, [&] { return self.handed || self.may_open || closed_; });
            if (!woke || (!self.handed && !self.may_open)) {
                waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), &self), waiters_.end());
                if (closed_) return std::unexpected(core::Error(std::string(kPoolClosedText)));
                return std::unexpected(
                    core::Error(std::string(kPoolTimedOutText)).with_kind(std::string(kPoolTimeoutKind)));
            }
            if (self.handed) {
                conn = std::move(self.handed);
            } else {
                open_new = true;
            }
        }
        borrowers_.push_back(self_id);
    }

    // A connection that outlived its lifetime or fails its test is replaced in the same slot.
    if (conn) {
        bool stale = expired(*conn, std::chrono::steady_clock::now());
        if (!stale && options_.test_before_acquire && !conn->ping()) stale = true;
        if (stale) {
            conn.reset();
            open_new = true;
        }
    }
    if (open_new) {
        auto opened = open_connection();
        if (!opened) {
            std::lock_guard lock(mutex_);
            forget_borrower_locked(self_id);
            --size_;
            pass_slot_locked();
            return std::unexpected(std::move(opened).error());
        }
        conn = std::move(*opened);
    }
    return PooledConn(shared_from_this(), std::move(conn), self_id);
}

core::Result<PooledConn> Pool::acquire_for_write() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return std::unexpected(core::Error(std::string(kPoolClosedText)));
        // Refused before the wait: this thread's own connection could be what the writer ahead of
        // it waits for.
        if (std::find(borrowers_.begin(), borrowers_.end(), std::this_thread::get_id()) != borrowers_.end()) {
            return std::unexpected(core::Error(std::string(kConnectionHeldText)));
        }
    }
    auto turn = TRY(turn_.take());
    auto conn = TRY(acquire());
    conn.turn_ = std::move(turn);
    return conn;
}

void Pool::forget_borrower_locked(std::thread::id borrower) {
    auto it = std::find(borrowers_.begin(), borrowers_.end(), borrower);
    if (it != borrowers_.end()) borrowers_.erase(it);
}

void Pool::give_back(std::unique_ptr<Conn> conn, std::thread::id borrower) {
    // Nothing of a borrower's work may leak to the next one: no open read cursor, no
    // transaction left behind by a body that forgot to end it.
    conn->reset_statements();
    bool broken = false;
    if (conn->in_transaction()) {
        broken = !conn->exec_script("ROLLBACK").has_value();
    }
    // Outside SQLite's commit hook and with no lock of the pool held: checkpoint_mutex_ is always
    // taken before a connection's own mutex. The restart takes SQLite's write lock, so it needs the
    // writers' turn; a reader going back while a writer has it or waits for it leaves the restart
    // to that writer's return.
    if (!broken && restart_due_.exchange(false, std::memory_order_relaxed)) {
        if (const WriteTurn::Hold turn = turn_.try_take()) {
            restart_log(*conn);
        } else {
            restart_due_.store(true, std::memory_order_relaxed);
        }
    }
    std::unique_ptr<Conn> to_close;
    {
        std::lock_guard lock(mutex_);
        forget_borrower_locked(borrower);
        if (closed_ || broken || expired(*conn, std::chrono::steady_clock::now())) {
            to_close = std::move(conn);
            --size_;
            pass_slot_locked();
        } else if (!waiters_.empty()) {
            Waiter* w = waiters_.front();
            waiters_.pop_front();
            w->handed = std::move(conn);
            waiters_cv_.notify_all();
        } else {
            idle_.push_back(Idle{std::move(conn), std::chrono::steady_clock::now()});
            if (checkpoint_due_) reaper_cv_.notify_all();
        }
    }
    // to_close is closed here, outside the lock.
}

void Pool::pass_slot_locked() {
    if (closed_ || waiters_.empty() || size_ >= options_.max_connections) return;
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->may_open = true;
    ++size_;
    waiters_cv_.notify_all();
}

void Pool::reaper_loop() {
    const auto period = pool_detail::reaper_period(options_);
    std::unique_lock lock(mutex_);
    while (!closed_) {
        reaper_cv_.wait_for(lock, period, [&] { return closed_ || (checkpoint_due_ && !idle_.empty()); });
        if (closed_) break;
        if (checkpoint_due_ && !idle_.empty()) checkpoint_locked(lock);
        if (closed_) break;
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<Conn>> retired;
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (now - it->since >= options_.idle_timeout || expired(*it->conn, now)) {
                retired.push_back(std::move(it->conn));
                it = idle_.erase(it);
                --size_;
            } else {
                ++it;
            }
        }
        if (!retired.empty()) {
            lock.unlock();
            retired.clear();
            lock.lock();
        }
    }
}

void Pool::close() {
    std::vector<Idle> idle;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        idle.swap(idle_);
        size_ -= idle.size();
        waiters_cv_.notify_all();
        reaper_cv_.notify_all();
    }
}

std::size_t Pool::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

std::size_t Pool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

std::size_t Pool::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

core::Result<int64_t> Pool::execute(std::string_view sql, const Params& params) {
    // Nearly always a write: the turn is taken before a connection is borrowed.
    if (pinned_conn() != nullptr) return with([&](Conn& c) { return c.execute(sql, params); });
    auto conn = TRY(acquire_for_write());
    return conn->execute(sql, params);
}

// ---------------------------------------------------------------- init_database

core::Status make_store_files_private(const std::filesystem::path& path) {
    // SQLite gives the -wal and -shm files the mode of the database file, so a database created
    // user-only keeps all three user-only; older files are tightened as they are found.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(core::Error("cannot open " + path.string())
                                   .add_cause(std::error_code(errno, std::generic_category()).message()));
    }
    const bool tightened = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!tightened) {
        return std::unexpected(core::Error("cannot make " + path.string() + " user-only")
                                   .add_cause(std::error_code(errno, std::generic_category()).message()));
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        std::filesystem::path side = path;
        side += suffix;
        // A side file that does not exist is made by SQLite with the database's mode.
        if (::chmod(side.c_str(), 0600) != 0 && errno != ENOENT) {
            return std::unexpected(core::Error("cannot make " + side.string() + " user-only")
                                       .add_cause(std::error_code(errno, std::generic_category()).message()));
        }
    }
    return {};
}

core::Result<std::shared_ptr<Pool>> init_database(const std::filesystem::path& path) {
    return init_database(path, PoolOptions{});
}

core::Result<std::shared_ptr<Pool>> init_database(const std::filesystem::path& path, const PoolOptions& options) {
    if (auto dir = path.parent_path(); !dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            return std::unexpected(
                core::Error(std::string(kCreateDirFailedText) + dir.string()).add_cause(ec.message()));
        }
    }

    TRY_CTX(make_store_files_private(path), std::string(kConnectFailedText));
    auto pool = TRY_CTX(Pool::connect(path, options), std::string(kConnectFailedText));
    core::log::info(pool_detail::kPoolTarget, fmt::format("SQLite connected: {}", path.string()));

    auto check = pool->with([](Conn& c) { return c.query_text("PRAGMA quick_check"); });
    if (!check) return std::unexpected(std::move(check).error().context(std::string(kIntegrityRunFailedText)));
    if (!*check) {
        return std::unexpected(
            core::Error(std::string(kIntegrityRunFailedText)).add_cause("PRAGMA quick_check returned no row"));
    }
    if (**check != "ok") {
        return std::unexpected(core::Error(std::string(kIntegrityFailedText) + **check));
    }
    core::log::info(pool_detail::kPoolTarget, "SQLite integrity check passed");

    TRY_CTX(run_migrations(*pool), std::string(kMigrationFailedText));
    core::log::info(pool_detail::kMigrationTarget, "SQLite migrations complete");
    return pool;
}

}  // namespace kestrune::db
