// Opening the store: folders, pragmas, integrity check, the thirteen migrations and their
// bookkeeping, on real SQLite files in temporary folders.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "db/migration.hpp"
#include "db/pool.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_store.hpp"

namespace db = kestrune::db;
namespace core = kestrune::core;
using kestrune::test::TempDir;
using kestrune::test::TempStore;

namespace {

// One row of the bookkeeping table, read back in full. The open tests use it to compare a store
// with the expected list, and one opening of a store with the next.
struct BookRow {
    int64_t version;
    std::string description;
    bool success;
    db::Blob checksum;
    int64_t execution_time;
    std::string installed_on;
};

// Sorts by version, so that row i lines up with entry i of the expected and embedded lists. A
// failed query is reported through EXPECT, since ASSERT cannot be used in a function that returns
// a value. The empty vector that follows makes a caller's size comparison fail instead of letting
// it index rows that are not there.
std::vector<BookRow> bookkeeping(db::Pool& pool) {
    auto rows = pool.query_all(
        "SELECT version, description, success, checksum, execution_time, installed_on FROM _kestrune_migrations "
        "ORDER BY version",
        {}, [](const db::Row& r) -> core::Result<BookRow> {
            // TRY leaves the lambda with the error as soon as a column is missing or has the wrong
            // type, so a half-filled row never reaches the vector.
            return BookRow{TRY(r.int64("version")), TRY(r.text("description")),     TRY(r.flag("success")),
                           TRY(r.blob("checksum")), TRY(r.int64("execution_time")), TRY(r.text("installed_on"))};
        });
    EXPECT_TRUE(rows) << rows.error().full_text();
    return rows ? *rows : std::vector<BookRow>{};
}

// The LIKE pattern drops SQLite's own objects, such as the automatic indexes behind PRIMARY KEY
// and UNIQUE, which have no name chosen by a migration. The result is a set, so comparisons ignore
// creation order and show both missing and surplus names.
std::set<std::string> schema_names(db::Pool& pool, const std::string& type) {
    auto rows = pool.query_all("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'", {type},
                               [](const db::Row& r) { return r.text("name"); });
    EXPECT_TRUE(rows) << rows.error().full_text();
    return rows ? std::set<std::string>(rows->begin(), rows->end()) : std::set<std::string>{};
}

std::vector<std::string> columns_of(db::Pool& pool, const std::string& table) {
    auto rows = pool.query_all("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table},
                               [](const db::Row& r) { return r.text("name"); });
    EXPECT_TRUE(rows) << rows.error().full_text();
    return rows ? *rows : std::vector<std::string>{};
}

// Must stay in ascending version order, because it is compared by index with rows sorted by
// version and with the embedded migrations. A new migration needs its entry here too: the size
// assertions compare this list with both of the others.
const std::vector<std::pair<int64_t, std::string>> kExpectedMigrations = {
    {20260801000001, "initial"},
    {20260805000002, "durable agent tasks"},
    {20260805000003, "collaboration and model health"},
    {20260805000004, "execution plans and concurrency"},
    {20260805000005, "planner and artifact retention"},
    {20260805000006, "scope rate limits"},
    {20260809000007, "provider brand and streaming"},
    {20260812000008, "item interrupted status"},
    {20260812000009, "model notes"},
    {20260813000010, "session mode"},
    {20260813000011, "mcp servers"},
    {20260813000012, "skills"},
    {20260813000013, "approvals server wide"},
    {20260814000014, "review message directions"},
    {20261214000015, "mcp confirmation"},
    {20261215000016, "turn write indexes"},
    {20261215000017, "item index keys"},
    {20261216000018, "summary lookup index"},
    {20261216000019, "mcp project source"},
    {20261217000020, "mcp working folder"},
    {20261218000021, "test run failure"},
    {20261218000022, "stored stop failures"},
};

// Neither of the two parent folders exists beforehand, so the opening has to create the whole
// chain before SQLite can create the file. The recorded rows are then checked against two sources:
// the hand-written list for version and description, and the embedded SQL text for the checksum.
TEST(StoreOpen, FreshFolderGetsEveryMigrationRecorded) {
    TempDir dir;
    auto path = dir / "nested" / "deeper" / "kestrune.sqlite3";
    auto pool = db::init_database(path);
    ASSERT_TRUE(pool) << pool.error().full_text();
    EXPECT_TRUE(std::filesystem::exists(path));

    auto rows = bookkeeping(**pool);
    // Both size checks are assertions because the loop below uses one index for three lists. Going
    // on after a mismatch would read past the end of the shorter one.
    ASSERT_EQ(rows.size(), kExpectedMigrations.size());
    auto embedded = db::embedded_migrations();
    ASSERT_EQ(embedded.size(), kExpectedMigrations.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].version);
        EXPECT_EQ(rows[i].version, kExpectedMigrations[i].first);
        EXPECT_EQ(rows[i].description, kExpectedMigrations[i].second);
        EXPECT_TRUE(rows[i].success);
        EXPECT_GE(rows[i].execution_time, 0);
        EXPECT_FALSE(rows[i].installed_on.empty());
        // The checksum is SHA-384 over the exact embedded text (computed here independently).
        ASSERT_EQ(rows[i].checksum.size(), 48u);
        // The length check just above has to come first. std::equal with three iterators takes its
        // length from the stored checksum and reads as many bytes from this 48-byte array, so a
        // longer checksum would run past its end.
        unsigned char digest[SHA384_DIGEST_LENGTH];
        SHA384(reinterpret_cast<const unsigned char*>(embedded[i].sql.data()), embedded[i].sql.size(), digest);
        EXPECT_TRUE(std::equal(rows[i].checksum.begin(), rows[i].checksum.end(), digest));
        EXPECT_EQ(embedded[i].version, kExpectedMigrations[i].first);
        EXPECT_FALSE(embedded[i].sql.empty());
    }
}

// Compares against fixed bytes instead of calling OpenSSL again, so the expectation does not
// depend on the library that the test above uses for its own digest.
TEST(StoreOpen, ChecksumIsSha384OfTheText) {
    auto digest = db::migration_checksum("abc");
    static const unsigned char expected[48] = {0xcb, 0x00, 0x75, 0x3f, 0x45, 0xa3, 0x5e, 0x8b, 0xb5, 0xa0, 0x3d, 0x69,
                                               0x9a, 0xc6, 0x50, 0x07, 0x27, 0x2c, 0x32, 0xab, 0x0e, 0xde, 0xd1, 0x63,
                                               0x1a, 0x8b, 0x60, 0x5a, 0x43, 0xff, 0x5b, 0xed, 0x80, 0x86, 0x07, 0x2b,
                                               0xa1, 0xe7, 0xcc, 0x23, 0x58, 0xba, 0xec, 0xa1, 0x34, 0xc8, 0x25, 0xa7};
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), expected));
    // One changed byte (even in a comment or a line break) changes it.
    EXPECT_NE(db::migration_checksum("SELECT 1;\n"), db::migration_checksum("SELECT 1;\r\n"));
}

// Compares whole sets, so a table or index that a migration adds without an entry here fails the
// test just as a missing one does.
TEST(StoreOpen, SchemaHasEveryTableAndIndex) {
    TempStore store;
    ASSERT_TRUE(store.ok()) << store.error();

    const std::set<std::string> tables = {"_kestrune_migrations",
                                          "app_settings",
                                          "feature_flags",
                                          "provider_credentials",
                                          "providers",
                                          "models",
                                          "model_capabilities",
                                          "provider_test_runs",
                                          "agents",
                                          "agent_tool_grants",
                                          "agent_routes",
                                          "workspaces",
                                          "workspace_rules",
                                          "sessions",
                                          "threads",
                                          "turns",
                                          "items",
                                          "item_parts",
                                          "agent_runs",
                                          "run_events",
                                          "model_calls",
                                          "tool_calls",
                                          "approvals",
                                          "agent_tasks",
                                          "agent_task_dependencies",
                                          "agent_messages",
                                          "artifacts",
                                          "file_changes",
                                          "checkpoints",
                                          "session_summaries",
                                          "usage_records",
                                          "model_health",
                                          "collaboration_pools",
                                          "collaboration_pool_members",
                                          "collaboration_policies",
                                          "execution_plans",
                                          "planner_plans",
                                          "provider_brands",
                                          "mcp_servers",
                                          "skills"};
    // Guards the list above rather than the store: a set silently swallows a name written twice,
    // and the count would then be 39 instead of 40.
    EXPECT_EQ(tables.size(), 40u);  // 39 tables besides the bookkeeping table
    EXPECT_EQ(schema_names(store.pool(), "table"), tables);

    // Holds only indexes created under a name of their own, since schema_names filters out the
    // automatic ones.
    const std::set<std::string> indexes = {"idx_providers_enabled",
                                           "idx_models_provider",
                                           "idx_test_runs_provider",
                                           "idx_agent_routes_lookup",
                                           "idx_sessions_sidebar",
                                           "idx_sessions_workspace",
                                           "idx_threads_session",
                                           "idx_threads_parent_thread",
                                           "idx_items_session",
                                           "idx_agent_runs_turn",
                                           "idx_model_calls_run",
                                           "idx_usage_session",
                                           "idx_usage_run",
                                           "idx_agent_tasks_status_priority",
                                           "idx_pool_members_capability",
                                           "idx_execution_plans_session",
                                           "idx_execution_plans_pool",
                                           "idx_artifacts_retention",
                                           "idx_planner_plans_session",
                                           "idx_items_turn_kind",
                                           "idx_session_summaries_thread",
                                           "idx_skills_name"};
    EXPECT_EQ(schema_names(store.pool(), "index"), indexes);

    // No leftover of the items rebuild, and its children point at the final table.
    auto children = store.pool().query_all(
        "SELECT sql FROM sqlite_master WHERE name IN ('item_parts', 'tool_calls', 'file_changes')", {},
        [](const db::Row& r) { return r.text("sql"); });
    ASSERT_TRUE(children);
    // Without the exact count, a missing child table would go unnoticed, because the loop would
    // simply check fewer definitions.
    ASSERT_EQ(children->size(), 3u);
    // Looks at the stored CREATE text itself. A foreign key that still named the temporary table
    // would not show up in the table names, only in the definitions of the children. The second
    // search includes the double quotes around the name, so an unquoted reference would not match.
    for (const auto& sql : *children) {
        EXPECT_EQ(sql.find("items_rebuilt"), std::string::npos) << sql;
        EXPECT_NE(sql.find("REFERENCES \"items\"(id) ON DELETE CASCADE"), std::string::npos) << sql;
    }
}

// ALTER TABLE ADD COLUMN appends at the end, so the column order shows which columns came later
// and in which order. For example, notes closes the models table and mode closes sessions. Moving
// such a column into the original CREATE TABLE would change the order and fail here.
TEST(StoreOpen, LaterColumnsComeLastInMigrationOrder) {
    TempStore store;
    ASSERT_TRUE(store.ok()) << store.error();
    const struct {
        std::string table;
        std::vector<std::string> columns;
    } cases[] = {
        {"providers",
         {"id", "name", "protocol", "base_url", "credential_id", "default_headers_json", "timeout_ms", "max_retries",
          "enabled", "created_at_ms", "updated_at_ms", "max_parallelism", "requests_per_second", "brand_id"}},
        {"models",
         {"id", "provider_id", "model_key", "display_name", "endpoint_mode", "endpoint_path", "context_window_tokens",
          "max_output_tokens", "reasoning_effort", "request_overrides_json", "enabled", "created_at_ms",
          "updated_at_ms", "max_parallelism", "requests_per_second", "request_headers_json", "notes"}},
        {"sessions",
         {"id", "workspace_id", "root_thread_id", "title", "preview", "status", "default_agent_id", "is_pinned",
          "is_archived", "is_deleted", "created_at_ms", "updated_at_ms", "recency_at_ms", "archived_at_ms", "mode"}},
        {"approvals",
         {"id", "session_id", "thread_id", "turn_id", "tool_call_id", "approval_type", "risk_level", "request_json",
          "status", "decision_scope", "decided_at_ms", "created_at_ms", "updated_at_ms", "server_wide"}},
        {"agent_tasks",
         {"id", "session_id", "creator_thread_id", "assignee_agent_id", "assignee_thread_id", "title", "description",
          "required_capability", "status", "priority", "result_item_id", "created_at_ms", "updated_at_ms",
          "metadata_json", "started_at_ms", "completed_at_ms"}},
        {"model_capabilities",
         {"model_id", "capability", "support_level", "source", "confidence", "checked_at_ms", "revision", "stale"}},
        {"provider_test_runs",
         {"id",
          "provider_id",
          "model_id",
          "status",
          "first_token_ms",
          "total_ms",
          "tokens_per_second",
          "input_tokens",
          "output_tokens",
          "output_sample",
          "error_message",
          "started_at_ms",
          "completed_at_ms",
          "test_kind",
          "raw_response_json",
          "error_kind",
          "config_fingerprint",
          "stale",
          "cancel_requested",
          "failure_json"}},
        {"collaboration_policies",
         {"pool_id", "max_depth", "max_parallel_tasks", "max_input_tokens", "max_output_tokens", "max_cost_micros",
          "timeout_ms", "review_threshold", "fallback_policy", "requests_per_second"}},
        {"artifacts",
         {"id", "workspace_id", "sha256", "mime_type", "size_bytes", "storage_path", "created_at_ms",
          "retention_until_ms"}},
        {"items",
         {"id", "session_id", "thread_id", "turn_id", "ordinal", "kind", "role", "phase", "status", "content_json",
          "created_at_ms", "updated_at_ms"}},
        {"_kestrune_migrations", {"version", "description", "installed_on", "success", "checksum", "execution_time"}},
    };
    // EXPECT with the table name lets the remaining tables be checked after a mismatch, so one run
    // reports each table that differs.
    for (const auto& c : cases) {
        EXPECT_EQ(columns_of(store.pool(), c.table), c.columns) << c.table;
    }
}

TEST(StoreOpen, EveryConnectionHasTheSettings) {
    db::PoolOptions options;
    TempStore store(options);
    ASSERT_TRUE(store.ok()) << store.error();
    // Hold several connections at once (from different threads: one per thread) so new ones
    // are opened, and read the settings back on each.
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized while they run. Each thread writes only its
    // own slot, so no lock is needed, and the main thread reads the slots after joining.
    std::vector<std::string> results(kThreads);
    std::atomic<int> holding{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto conn = store.pool().acquire();
            if (!conn) {
                results[t] = conn.error().full_text();
                return;
            }
            // Counts this thread as a holder, then the loop below waits until the count reaches
            // four. Without that wait a fast thread could finish first and its connection could
            // serve the next one, so fewer than four would be opened.
            holding.fetch_add(1);
            while (holding.load() < kThreads) std::this_thread::yield();
            std::string out;
            for (const char* pragma : {"auto_vacuum", "journal_mode", "foreign_keys", "synchronous", "busy_timeout"}) {
                std::string value = "?";
                auto st = (*conn)->for_each(std::string("PRAGMA ") + pragma, {}, [&](const db::Row& r) -> core::Status {
                    auto name = r.column_name(0);
                    value = r.has(name) && r.opt_int64_or_none(name) ? std::to_string(*r.opt_int64_or_none(name))
                                                                     : r.text_or(name, "?");
                    return {};
                });
                // An error becomes part of the string, so the comparison after the join fails and
                // prints the reason. The threads themselves make no gtest checks.
                out += st ? value : st.error().full_text();
                out += ",";
            }
            results[t] = out;
        });
    }
    for (auto& t : threads) t.join();
    // Shows that the connections really were separate ones; four equal strings alone could have
    // come from a single shared connection.
    EXPECT_GE(store.pool().size(), static_cast<std::size_t>(kThreads));
    for (const auto& r : results) {
        // auto_vacuum 2 = incremental, synchronous 1 = normal, busy time-out 5000 ms.
        EXPECT_EQ(r, "2,wal,1,1,5000,");
    }
}

// A migration that ran again or was recorded again would show up as a changed row, and the
// captured log shows that the integrity check runs even when there is nothing to apply.
TEST(StoreOpen, SecondOpenAppliesNothingAndStillChecks) {
    TempDir dir;
    auto path = dir / "kestrune.sqlite3";
    std::vector<BookRow> first;
    {
        auto pool = db::init_database(path);
        ASSERT_TRUE(pool) << pool.error().full_text();
        // The rows are copied out and the pool is closed inside this block, so the second opening
        // starts from the file alone and not beside a live pool.
        first = bookkeeping(**pool);
        (*pool)->close();
    }
    std::string log;
    core::log::Options options;
    options.filter_env = "info";
    options.color = false;
    // Captures only the second opening. The string has to outlive the capture, and the capture is
    // removed before the first assertion, because a failing ASSERT returns from the test and would
    // otherwise leave the log writing to a destroyed string.
    core::log::install_capture(options, &log);
    auto again = db::init_database(path);
    core::log::uninstall();
    ASSERT_TRUE(again) << again.error().full_text();
    auto second = bookkeeping(**again);
    ASSERT_EQ(second.size(), first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(second[i].execution_time, first[i].execution_time);
        EXPECT_EQ(second[i].installed_on, first[i].installed_on);
        EXPECT_EQ(second[i].checksum, first[i].checksum);
    }

    // The three lines of the opening, in order, with their targets.
    auto find_line = [&](std::string_view target, std::string_view text) -> std::size_t {
        // Takes each occurrence of the text, widens it to its whole line and accepts it only if
        // the target stands in the same line. The result is the offset of the text, which lets the
        // checks below compare the order of two lines.
        std::size_t pos = 0;
        while ((pos = log.find(text, pos)) != std::string::npos) {
            auto start = log.rfind('\n', pos);
            // With no line break before the match, the line starts at 0; otherwise it starts one
            // past the break. A last line without a break leaves end at npos, and substr then cuts
            // the length to what is left of the string.
            start = start == std::string::npos ? 0 : start + 1;
            auto end = log.find('\n', pos);
            if (log.substr(start, end - start).find(target) != std::string::npos) return pos;
            // Moves past the rejected match; without this step, find would return the same
            // position forever.
            ++pos;
        }
        return std::string::npos;
    };
    auto connected = find_line("kestrune_db::pool", "SQLite connected: " + path.string());
    auto checked = find_line("kestrune_db::pool", "SQLite integrity check passed");
    auto migrated = find_line("kestrune_db::migration", "SQLite migrations complete");
    ASSERT_NE(connected, std::string::npos) << log;
    ASSERT_NE(checked, std::string::npos) << log;
    ASSERT_NE(migrated, std::string::npos) << log;
    // The order matters as much as the presence of the lines: the check has to pass before any
    // migration touches the file.
    EXPECT_LT(connected, checked);
    EXPECT_LT(checked, migrated);
}

TEST(StoreOpen, FolderThatCannotBeCreated) {
    TempDir dir;
    // The temporary stream closes at the end of the statement, so the file exists before it is
    // used as a parent folder. A folder cannot be created below a plain file, whatever the
    // permissions of the user running the test.
    std::ofstream(dir / "plain-file") << "not a folder";
    auto target = dir / "plain-file" / "sub";
    auto result = db::init_database(target / "kestrune.sqlite3");
    ASSERT_FALSE(result);
    // The message names the folder and not the database file. The cause comes from the system and
    // its wording varies, so only its presence is checked.
    EXPECT_EQ(result.error().message(), "failed to create db directory: " + target.string());
    ASSERT_EQ(result.error().causes().size(), 1u);
    EXPECT_FALSE(result.error().causes()[0].empty());
}

TEST(StoreOpen, FileThatIsNotADatabase) {
    TempDir dir;
    auto path = dir / "kestrune.sqlite3";
    {
        std::ofstream out(path, std::ios::binary);
        // Writes 512 lines of 39 bytes, 19968 in total, well beyond the 100 bytes of a SQLite
        // header. A very short file could be treated differently, and an empty one counts as a new
        // database.
        for (int i = 0; i < 512; ++i) out << "this is a plain text file, not a store\n";
    }
    // Taken after the block has closed the stream; before that, buffered text could be missing
    // from the size.
    const auto size_before = std::filesystem::file_size(path);
    auto result = db::init_database(path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "failed to connect to SQLite");
    ASSERT_FALSE(result.error().causes().empty());
    EXPECT_EQ(result.error().causes()[0], "file is not a database");
    // The file is left as it was.
    EXPECT_EQ(std::filesystem::file_size(path), size_before);
}

// Damages one b-tree page of a table in a copy of a store that has no migrations yet; the
// quick check must report it and the migrations must not run.
TEST(StoreOpen, DamagedFileFailsTheIntegrityCheck) {
    TempDir dir;
    auto path = dir / "kestrune.sqlite3";
    int64_t root_page = 0;
    int64_t page_size = 0;
    {
        // Connects without running migrations, so the file holds only the junk table, and a
        // bookkeeping table found at the end could only come from the later opening.
        auto pool = db::Pool::connect(path);
        ASSERT_TRUE(pool) << pool.error().full_text();
        auto filled = (*pool)->write([](db::Conn& c) -> core::Status {
            TRY(c.exec_script("CREATE TABLE junk (id INTEGER PRIMARY KEY, payload TEXT NOT NULL)"));
            // 400 payloads of 900 bytes make 360000 bytes. Even the largest SQLite page, 65536
            // bytes, cannot hold that, so the table has to spread over several pages below its
            // root. The letter runs from a to z and starts again, so row 27 has the same one as
            // row 1.
            for (int i = 0; i < 400; ++i) {
                TRY(c.execute("INSERT INTO junk (payload) VALUES (?)",
                              {std::string(900, static_cast<char>('a' + i % 26))}));
            }
            return {};
        });
        ASSERT_TRUE(filled) << filled.error().full_text();
        root_page = **(*pool)->with(
            [](db::Conn& c) { return c.query_int64("SELECT rootpage FROM sqlite_master WHERE name = 'junk'"); });
        page_size = **(*pool)->with([](db::Conn& c) { return c.query_int64("PRAGMA page_size"); });
        (*pool)->close();
    }
    // Page 1 carries the file header and the schema. Damage there would fail in another way,
    // before the check of the table pages is reached.
    ASSERT_GT(root_page, 1);
    // Pages still waiting in the write-ahead log would be read in place of those in the main file
    // and would hide the damage written below.
    ASSERT_FALSE(std::filesystem::exists(dir / "kestrune.sqlite3-wal") &&
                 std::filesystem::file_size(dir / "kestrune.sqlite3-wal") > 0);
    {
        // The root of a 400-row table is an interior page; a wrong page type byte breaks it.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        // Pages are numbered from 1, so page n starts at (n - 1) times the page size. With pages
        // of 4096 bytes, root page 3 starts at byte 8192.
        f.seekp((root_page - 1) * page_size);
        const char garbage[8] = {0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f};
        f.write(garbage, sizeof garbage);
    }
    auto result = db::init_database(path);
    ASSERT_FALSE(result);
    // Only the start of the message is fixed; the rest is the report of the check and depends on
    // the damage. The size comparison after it makes sure that some report follows.
    const std::string prefix = "database integrity check failed: ";
    EXPECT_EQ(result.error().message().substr(0, prefix.size()), prefix) << result.error().full_text();
    EXPECT_GT(result.error().message().size(), prefix.size());

    // No migration was attempted: the bookkeeping table does not exist.
    sqlite3* raw = nullptr;
    // Reads through the plain SQLite API, because init_database refuses this file, and read-only,
    // so that looking cannot change it. The schema sits on page 1, which the test left intact, so
    // this query still works.
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM sqlite_master WHERE name = '_kestrune_migrations'", -1, &st,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 0);
    // The statement has to go first: sqlite3_close refuses to close a connection that still has
    // unfinalized statements.
    sqlite3_finalize(st);
    sqlite3_close(raw);
}

}  // namespace
