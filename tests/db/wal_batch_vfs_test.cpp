// The store's file layer gathers a commit's log frames into one write. Checked on real SQLite files:
// what it writes is what SQLite meant to write (read back through the plain layer, in this process
// and after the writer was killed), a commit is in the file when it returns, a reader beside the
// writer never meets a frame that is not there yet, and a write that fails fails its commit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "db/wal_batch_vfs.hpp"
#include "support/temp_dir.hpp"

using kestrune::test::TempDir;

namespace {

// An open connection, through the gathering layer or the plain one.
class Db {
public:
    Db(const std::filesystem::path& path, bool gathering) {
        const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                       gathering ? kestrune::db::wal_batch_vfs_name() : nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_busy_timeout(db_, 5000);
            exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0");
        }
    }
    ~Db() { sqlite3_close_v2(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
    std::string error() const { return sqlite3_errmsg(db_); }

    // The first column of the first row, as text ("" without a row); `rc` gets the last step's code.
    std::string value(const std::string& sql, int* rc = nullptr) {
        sqlite3_stmt* stmt = nullptr;
        int step = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
        std::string out;
        if (step == SQLITE_OK) {
            step = sqlite3_step(stmt);
            if (step == SQLITE_ROW) {
                const auto* text = sqlite3_column_text(stmt, 0);
                out = text ? reinterpret_cast<const char*>(text) : "";
            }
        }
        sqlite3_finalize(stmt);
        if (rc) *rc = step;
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

// Rows 1..n of `value`, for INSERT ... SELECT.
std::string series(int n) {
    return "(WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s WHERE value < " +
           std::to_string(n) + ") SELECT value FROM s)";
}

// The writes SQLite's file layers hand to the system's own layer for a write-ahead log, counted by a
// layer of this program's own that sits right above the system's: it is made the default before
// main, so the gathering layer, which takes the default as its system layer on first use, writes
// through it as well as the plain one. It changes nothing but the count (the system's file methods
// with a counting write). Unlike the process's write calls in /proc/self/io, the count holds only
// these files' writes, not those of other threads or of a sanitizer's runtime.
std::atomic<long> log_writes{0};

struct CountedMethods {
    const sqlite3_io_methods* system = nullptr;
    sqlite3_io_methods counted{};
};
CountedMethods counted_methods[4];
std::mutex counted_methods_lock;

int counted_write(sqlite3_file* file, const void* data, int bytes, sqlite3_int64 at) {
    ++log_writes;
    for (const auto& m : counted_methods)
        if (&m.counted == file->pMethods) return m.system->xWrite(file, data, bytes, at);
    return SQLITE_IOERR_WRITE;
}

sqlite3_vfs counting_vfs{};

int counting_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
    const int rc = system->xOpen(system, name, file, flags, out_flags);
    if (rc != SQLITE_OK || !file->pMethods || !(flags & SQLITE_OPEN_WAL)) return rc;
    std::lock_guard lock(counted_methods_lock);
    for (auto& m : counted_methods) {
        if (m.system && m.system != file->pMethods) continue;
        if (!m.system) {
            m.system = file->pMethods;
            m.counted = *file->pMethods;
            m.counted.xWrite = counted_write;
        }
        file->pMethods = &m.counted;
        return rc;
    }
    return rc;  // more kinds of file methods than slots: this file's writes go uncounted
}

const bool counting_vfs_registered = [] {
    sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
    counting_vfs = *system;
    counting_vfs.zName = "counting-writes";
    counting_vfs.pAppData = system;
    counting_vfs.xOpen = counting_open;
    return sqlite3_vfs_register(&counting_vfs, 1) == SQLITE_OK;
}();

long write_calls() {
    return log_writes.load();
}

// Runs `body` in a child process and gives its exit status (or 128 + the signal that ended it).
int in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(WalBatchVfsTest, ACommitIsOneWriteOfTheSameBytesThePlainLayerWrites) {
    TempDir dir;
    // The same transactions through both layers; the files must read back alike.
    auto fill = [](Db& db, long* writes) {
        EXPECT_EQ(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, k TEXT UNIQUE, v BLOB);"
                          "CREATE INDEX t_v ON t (v)"),
                  SQLITE_OK);
        EXPECT_EQ(db.exec("INSERT INTO t (k, v) SELECT 'warm' || value, randomblob(10) FROM " + series(2)), SQLITE_OK);
        // About sixteen pages of table and indexes in one commit.
        const long before = write_calls();
        EXPECT_EQ(db.exec("BEGIN; INSERT INTO t (k, v) SELECT printf('key-%06d', value), zeroblob(250) || value"
                          " FROM " +
                          series(100) + "; COMMIT"),
                  SQLITE_OK)
            << db.error();
        *writes = write_calls() - before;
    };
    ASSERT_TRUE(counting_vfs_registered);
    long gathered_writes = 0, plain_writes = 0;
    {
        Db gathered(dir / "gathered.db", true);
        fill(gathered, &gathered_writes);
    }
    {
        Db plain(dir / "plain.db", false);
        fill(plain, &plain_writes);
    }
    EXPECT_GE(plain_writes, 30) << "the plain layer writes each frame's header and page apart";
    EXPECT_EQ(gathered_writes, 1);

    Db gathered(dir / "gathered.db", false);
    Db plain(dir / "plain.db", false);
    const std::string digest = "SELECT count(*) || ':' || sum(length(v)) || ':' || group_concat(k, ',') FROM t";
    EXPECT_EQ(gathered.value(digest), plain.value(digest));
    EXPECT_EQ(gathered.value("PRAGMA integrity_check"), "ok");
}

TEST(WalBatchVfsTest, CommitsSurviveTheWriterBeingKilledRightAfter) {
    TempDir dir;
    const auto path = dir / "store.db";
    // The writer commits and is killed at once: no close, no checkpoint, nothing left to flush it.
    const int ended = in_child([&] {
        Db db(path, true);
        if (db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)") != SQLITE_OK) return 1;
        for (int i = 1; i <= 50; ++i)
            if (db.exec("INSERT INTO t (v) VALUES ('row " + std::to_string(i) + "')") != SQLITE_OK) return 2;
        if (db.exec("BEGIN; INSERT INTO t (v) SELECT 'bulk' FROM " + series(500) + "; COMMIT") != SQLITE_OK) return 3;
        raise(SIGKILL);
        return 4;
    });
    ASSERT_EQ(ended, 128 + SIGKILL);
    Db db(path, false);
    EXPECT_EQ(db.value("SELECT count(*) FROM t"), "550");
    EXPECT_EQ(db.value("SELECT v FROM t WHERE id = 50"), "row 50");
    EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
}

TEST(WalBatchVfsTest, LargeAndSpillingTransactionsReadBackWhole) {
    TempDir dir;
    const auto path = dir / "store.db";
    Db db(path, true);
    ASSERT_EQ(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB); CREATE INDEX t_v ON t (v)"), SQLITE_OK);
    // A page cache of a few pages makes SQLite write frames before the commit and write some of them
    // again within the same transaction; the rows span far more than one write of the system layer.
    ASSERT_EQ(db.exec("PRAGMA cache_size = 8"), SQLITE_OK);
    ASSERT_EQ(db.exec("BEGIN;"
                      "INSERT INTO t (v) SELECT randomblob(3000) FROM " +
                      series(400) +
                      ";"
                      "UPDATE t SET v = zeroblob(2000) || v WHERE id % 3 = 0;"
                      "DELETE FROM t WHERE id % 7 = 0;"
                      "COMMIT"),
              SQLITE_OK)
        << db.error();
    // One row larger than what the layer holds back before writing.
    ASSERT_EQ(db.exec("INSERT INTO t (v) VALUES (randomblob(6 * 1024 * 1024))"), SQLITE_OK) << db.error();
    const std::string digest =
        "SELECT count(*) || ':' || sum(length(v)) || ':' || group_concat(hex(substr(v, length(v) - 7)), '')"
        " FROM (SELECT v FROM t ORDER BY id)";
    const std::string written = db.value(digest);

    Db reader(path, false);
    EXPECT_EQ(reader.value(digest), written);
    EXPECT_EQ(reader.value("SELECT count(*) FROM t"), "344");
    EXPECT_EQ(reader.value("PRAGMA integrity_check"), "ok");
    // After a checkpoint the database file alone holds the same.
    EXPECT_EQ(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
    EXPECT_EQ(reader.value(digest), written);
}

TEST(WalBatchVfsTest, AReaderBesideTheWriterSeesOnlyWholeCommits) {
    TempDir dir;
    const auto path = dir / "store.db";
    Db writer(path, true);
    ASSERT_EQ(writer.exec("CREATE TABLE a (id INTEGER PRIMARY KEY, n INTEGER, pad BLOB);"
                          "INSERT INTO a (n, pad) SELECT 100, zeroblob(900) FROM " +
                          series(40)),
              SQLITE_OK);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<bool> failed{false};
    std::string failure;
    // The reader, through the plain layer, checks that every snapshot it gets keeps the sum.
    std::thread reader([&] {
        Db db(path, false);
        while (!done.load() && !failed.load()) {
            int rc = 0;
            const std::string sum = db.value("SELECT sum(n) || ':' || count(*) FROM a", &rc);
            if (rc != SQLITE_ROW)
                failure = "read failed: " + db.error();
            else if (sum != "4000:40")
                failure = "a snapshot held " + sum;
            if (!failure.empty()) failed = true;
            ++reads;
        }
    });
    // Each commit moves amounts between rows (several pages), keeping the sum.
    for (int i = 0; i < 400 && !failed.load(); ++i) {
        const std::string from = std::to_string(1 + i % 40), to = std::to_string(1 + (i * 7 + 3) % 40);
        if (writer.exec("BEGIN; UPDATE a SET n = n - 5, pad = randomblob(900) WHERE id = " + from +
                        "; UPDATE a SET n = n + 5, pad = randomblob(900) WHERE id = " + to + "; COMMIT") != SQLITE_OK) {
            ADD_FAILURE() << writer.error();
            break;
        }
        if (i % 100 == 99) {
            EXPECT_EQ(writer.exec("PRAGMA wal_checkpoint(PASSIVE)"), SQLITE_OK);
        }
    }
    done = true;
    reader.join();
    EXPECT_EQ(failure, "");
    EXPECT_GT(reads.load(), 0);
}

TEST(WalBatchVfsTest, AWriteThatFailsFailsItsCommitAndLosesNothingEarlier) {
    TempDir dir;
    const auto path = dir / "store.db";
    // In a child whose file size limit leaves no room for the big commit's frames.
    const int ended = in_child([&] {
        Db db(path, true);
        if (db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB); INSERT INTO t (v) VALUES ('before')") !=
            SQLITE_OK)
            return 1;
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlimit narrow{512 * 1024, limit.rlim_max};
        if (setrlimit(RLIMIT_FSIZE, &narrow) != 0) return 2;
        const int big = db.exec("INSERT INTO t (v) VALUES (randomblob(2 * 1024 * 1024))");
        if (big == SQLITE_OK) return 3;
        if (db.value("SELECT count(*) FROM t") != "1") return 4;
        // The limit lifted, the same connection goes on.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 5;
        if (db.exec("INSERT INTO t (v) VALUES ('after')") != SQLITE_OK) return 6;
        return 0;
    });
    ASSERT_EQ(ended, 0);
    Db db(path, false);
    EXPECT_EQ(db.value("SELECT group_concat(v, ',') FROM t ORDER BY id"), "before,after");
    EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
}

}  // namespace
