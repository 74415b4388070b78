// The migration runner: refusals of a tampered, unknown or half-applied history, rollback of a
// failing script, and upgrades of stores that already hold rows.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/migration.hpp"
#include "db/pool.hpp"
#include "support/temp_dir.hpp"

namespace db = kestrune::db;
namespace core = kestrune::core;
using kestrune::test::TempDir;

namespace {

// A store at a given migration: connected without init_database, then the first n embedded
// migrations applied.
std::shared_ptr<db::Pool> store_at(const std::filesystem::path& path, std::size_t n) {
    // The result holds a shared pointer, so `**pool` below is the pool itself. A failed connection
    // is recorded with EXPECT and answered with nullptr, because ASSERT cannot be used in a
    // function that returns a value. Callers therefore start with ASSERT_TRUE on the pointer.
    auto pool = db::Pool::connect(path);
    EXPECT_TRUE(pool) << pool.error().full_text();
    if (!pool) return nullptr;
    auto all = db::embedded_migrations();
    // The prefix stops at index n - 1, so n is a count and must not exceed the number of embedded
    // migrations. With n = 5 the entries at 0 to 4 run and the sixth is left for the test.
    auto st = db::run_migrations(**pool, all.subspan(0, n));
    EXPECT_TRUE(st) << st.error().full_text();
    return *pool;
}

// Lists the versions in the history table in ascending order, whatever their success flag says, so
// a half-applied row is listed too. A failed query is recorded as a test failure and gives an
// empty list.
std::vector<int64_t> recorded_versions(db::Pool& pool) {
    auto rows = pool.query_all("SELECT version FROM _kestrune_migrations ORDER BY version", {},
                               [](const db::Row& r) { return r.int64("version"); });
    EXPECT_TRUE(rows) << rows.error().full_text();
    return rows ? *rows : std::vector<int64_t>{};
}

// Looks the name up in SQLite's own schema table. The answer is true for exactly one match; a
// failed query gives false as well, without recording a failure here.
bool table_exists(db::Pool& pool, const std::string& name) {
    auto n = pool.with([&](db::Conn& c) {
        return c.query_int64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {name});
    });
    return n && *n && **n == 1;
}

// The expected counterpart of recorded_versions. It follows the order of the embedded list, while
// the other sorts by version, so the two compare equal as long as the list is in ascending order.
// The count n must not exceed the list's length.
std::vector<int64_t> first_versions(std::size_t n) {
    std::vector<int64_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(db::embedded_migrations()[i].version);
    return out;
}

// In each case a store with five migrations gets one history row spoilt, and init_database must
// then refuse it. The file is inspected afterwards to show that the check came before any pending
// migration ran, not in between.
TEST(Migrations, BrokenHistoryStopsBeforeAnyLaterMigration) {
    // The three tampers differ in what no longer fits: a checksum, a version the embedded list
    // does not have, and a success flag. The cause is compared as a whole, so a change of wording
    // in the runner has to be repeated here.
    const struct {
        const char* label;
        const char* tamper;
        std::string cause;
    } cases[] = {
        {"modified", "UPDATE _kestrune_migrations SET checksum = zeroblob(48) WHERE version = 20260805000003",
         "migration 20260805000003 was previously applied but has been modified"},
        {"unknown version",
         "INSERT INTO _kestrune_migrations (version, description, success, checksum, execution_time) "
         "VALUES (20260813000014, 'from a newer build', TRUE, zeroblob(48), 5)",
         "migration 20260813000014 was previously applied but is missing in the resolved migrations"},
        {"partially applied", "UPDATE _kestrune_migrations SET success = FALSE WHERE version = 20260805000002",
         "migration 20260805000002 is partially applied; fix and remove row from `_kestrune_migrations` table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        auto path = dir / "kestrune.sqlite3";
        {
            auto pool = store_at(path, 5);
            ASSERT_TRUE(pool);
            ASSERT_TRUE(pool->execute(c.tamper));
            // The connections are closed and the pointer goes out of scope before init_database
            // opens the same path, so it meets the tampered history as a new start would.
            pool->close();
        }
        auto result = db::init_database(path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "migration failed");
        ASSERT_EQ(result.error().causes().size(), 1u) << result.error().full_text();
        EXPECT_EQ(result.error().causes()[0], c.cause);

        // Opened with connect rather than init_database, since the latter would refuse this store
        // again and give nothing to look at.
        auto pool = db::Pool::connect(path);
        ASSERT_TRUE(pool);
        auto versions = recorded_versions(**pool);
        // The row planted by the unknown version case is dropped so that one expectation serves
        // the three cases. In the other two there is nothing to remove, because a changed checksum
        // or flag leaves the version in place.
        versions.erase(std::remove(versions.begin(), versions.end(), 20260813000014), versions.end());
        EXPECT_EQ(versions, first_versions(5));
        EXPECT_FALSE(table_exists(**pool, "provider_brands"));  // migration 7
        EXPECT_FALSE(table_exists(**pool, "mcp_servers"));      // migration 11
        // The column list of the table is read as rows, so an absent column gives a count of 0
        // instead of an error. Migration 6 would add this column, which makes it the first trace
        // of a run that went too far.
        auto rps = (*pool)->with([](db::Conn& c) {
            return c.query_int64(
                "SELECT count(*) FROM pragma_table_info('providers') WHERE name = 'requests_per_second'");
        });
        ASSERT_TRUE(rps);
        EXPECT_EQ(**rps, 0);  // migration 6 not applied
    }
}

// A script that fails at its third statement must take the first two with it, along with its
// history row, while the migration before it stays and the one after it is not tried. The second
// half runs a repaired list on the same store.
TEST(Migrations, FailingScriptIsRolledBackWithItsRow) {
    TempDir dir;
    auto pool = db::Pool::connect(dir / "kestrune.sqlite3");
    ASSERT_TRUE(pool);
    const std::string good_sql = "CREATE TABLE IF NOT EXISTS first_table (x INTEGER);";
    // The first two statements succeed, so a table and a row exist when the third one fails.
    // Without that partial work the check for half_done further down would prove nothing about
    // rollback.
    const std::string bad_sql =
        "CREATE TABLE half_done (x INTEGER);\nINSERT INTO half_done VALUES (1);\nINSERT INTO no_such_table VALUES (1);";
    const std::string later_sql = "CREATE TABLE IF NOT EXISTS later_table (x INTEGER);";
    const db::Migration list[] = {
        {100, "first", good_sql},
        {200, "broken", bad_sql},
        {300, "later", later_sql},
    };
    auto st = db::run_migrations(**pool, list);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "while executing migration 200");
    // The message names the migration by version, and the first cause carries SQLite's own text,
    // which tells what in the script went wrong.
    ASSERT_FALSE(st.error().causes().empty());
    EXPECT_EQ(st.error().causes()[0], "no such table: no_such_table");

    // Version 100 survives the failure of 200, so each migration is committed on its own and not
    // as one unit with the whole list.
    EXPECT_EQ(recorded_versions(**pool), (std::vector<int64_t>{100}));
    EXPECT_TRUE(table_exists(**pool, "first_table"));
    EXPECT_FALSE(table_exists(**pool, "half_done"));
    EXPECT_FALSE(table_exists(**pool, "later_table"));

    // A corrected build continues from there.
    const std::string fixed_sql = "CREATE TABLE half_done (x INTEGER);";
    // Version 200 may change its text because the failed run left no row with a checksum to
    // contradict it. Version 100 is recorded and must keep the same SQL. The new script has no IF
    // NOT EXISTS, so a half_done table left over from the first run would make it fail.
    const db::Migration fixed[] = {
        {100, "first", good_sql},
        {200, "broken", fixed_sql},
        {300, "later", later_sql},
    };
    ASSERT_TRUE(db::run_migrations(**pool, fixed));
    EXPECT_EQ(recorded_versions(**pool), (std::vector<int64_t>{100, 200, 300}));
    auto times = (*pool)->query_all("SELECT execution_time FROM _kestrune_migrations", {},
                                    [](const db::Row& r) { return r.int64("execution_time"); });
    ASSERT_TRUE(times);
    // The duration differs from run to run, so its sign is what can be checked.
    for (auto t : *times) EXPECT_GE(t, 0);
}

// Every column of every row, as text, keyed by id.
std::map<std::string, std::string> snapshot(db::Pool& pool, const std::string& table) {
    // The text of a row is built from SELECT *, so a column added, dropped or moved between two
    // snapshots makes them differ even if the values stay. The table name is joined into the SQL
    // because SQLite cannot bind identifiers.
    std::map<std::string, std::string> out;
    auto st = pool.with([&](db::Conn& c) {
        return c.for_each("SELECT * FROM " + table, {}, [&](const db::Row& r) -> core::Status {
            std::string line;
            for (int i = 0; i < r.column_count(); ++i) {
                auto name = r.column_name(i);
                // NULL gets a word of its own, so a NULL role gives `role=NULL;` and an empty one
                // `role=;`. A migration that turned one into the other would show.
                line += name + "=" + (r.is_null(name) ? std::string("NULL") : r.text_or(name, "")) + ";";
                // A column that yields an integer has its number added after the semicolon, so the
                // value takes part in the comparison even if the text form above came back as the
                // empty fallback.
                if (auto n = r.opt_int64_or_none(name)) line += std::to_string(*n);
            }
            out[TRY(r.text("id"))] = line;
            return {};
        });
    });
    // On failure the map may be empty or incomplete. Two failed snapshots could then compare
    // equal, which is why the tests also check the size of the earlier one.
    EXPECT_TRUE(st) << st.error().full_text();
    return out;
}

// A store built at migration 3 with rows in the tables that later migrations change, then
// brought up to date by init_database.
TEST(Migrations, UpgradeKeepsEveryRowAndFillsDefaults) {
    TempDir dir;
    auto path = dir / "kestrune.sqlite3";
    // Snapshots by table name, then by row id. They are filled inside the block below and have to
    // outlive the pool that is closed there.
    std::map<std::string, std::map<std::string, std::string>> before;
    // These tables must come through the later migrations with the same columns and values. The
    // providers, models, sessions and policies gain columns, so they are checked by their defaults
    // instead.
    const std::vector<std::string> item_tables = {"items", "item_parts", "tool_calls", "file_changes"};
    {
        auto pool = store_at(path, 3);
        ASSERT_TRUE(pool);
        auto st = pool->write([](db::Conn& c) -> core::Status {
            // Parents are inserted before the rows that refer to them. The items differ in kind,
            // status and phase, one has a NULL role, and their children are spread out: two parts
            // under i1, a tool call under i2 and a file change under i3. The deletions at the end
            // rely on that spread.
            TRY(c.exec_script(R"sql(
INSERT INTO providers (id, name, protocol, base_url, credential_id, default_headers_json, timeout_ms, max_retries, enabled, created_at_ms, updated_at_ms)
VALUES ('p1', 'Provider', 'openai', 'https://api.example/v1', NULL, NULL, 30000, 2, 1, 1, 1);
INSERT INTO models (id, provider_id, model_key, display_name, endpoint_mode, enabled, created_at_ms, updated_at_ms)
VALUES ('m1', 'p1', 'gpt', 'GPT', 'chat_completions', 1, 1, 1);
INSERT INTO collaboration_pools (id, name, created_at_ms, updated_at_ms) VALUES ('pool1', 'Pool', 1, 1);
INSERT INTO collaboration_policies (pool_id) VALUES ('pool1');
INSERT INTO sessions (id, created_at_ms, updated_at_ms, recency_at_ms) VALUES ('s1', 1, 1, 1);
INSERT INTO threads (id, session_id, kind, status, created_at_ms, updated_at_ms, recency_at_ms) VALUES ('t1', 's1', 'root', 'running', 1, 1, 1);
INSERT INTO turns (id, thread_id, ordinal, status, started_at_ms) VALUES ('u1', 't1', 0, 'running', 1);
INSERT INTO agent_runs (id, thread_id, turn_id, status, started_at_ms) VALUES ('r1', 't1', 'u1', 'running', 1);
INSERT INTO items (id, session_id, thread_id, turn_id, ordinal, kind, role, phase, status, content_json, created_at_ms, updated_at_ms)
VALUES ('i1', 's1', 't1', 'u1', 0, 'message', 'user', 'none', 'completed', '{"parts":[{"type":"text","text":"hi"}]}', 10, 11),
       ('i2', 's1', 't1', 'u1', 1, 'tool_call', 'assistant', 'commentary', 'streaming', '{"tool_call_id":"c1"}', 12, 13),
       ('i3', 's1', 't1', 'u1', 2, 'file_change', NULL, 'final', 'failed', '{}', 14, 15);
INSERT INTO item_parts (id, item_id, ordinal, part_type, text_content, artifact_id, mime_type, metadata_json)
VALUES ('ip1', 'i1', 0, 'text', 'hi', NULL, NULL, '{"text":"hi","type":"text"}'),
       ('ip2', 'i1', 1, 'image', NULL, 'a1', 'image/png', '{}');
INSERT INTO tool_calls (id, run_id, item_id, tool_name, arguments_json, risk_level, approval_id, status, started_at_ms, completed_at_ms, result_json, error_json)
VALUES ('tc1', 'r1', 'i2', 'file.read', '{"path":"x"}', 'read_only', NULL, 'running', 20, NULL, NULL, NULL);
INSERT INTO file_changes (id, item_id, file_path, change_type, old_path, diff_text, sha_before, sha_after, is_accepted, created_at_ms)
VALUES ('fc1', 'i3', 'src/a.txt', 'rename', 'src/b.txt', '@@ -1 +1 @@', 'aa', 'bb', 1, 30);
)sql"));
            return {};
        });
        ASSERT_TRUE(st) << st.error().full_text();
        // Up to migration 7, the last one before the rebuild.
        ASSERT_TRUE(db::run_migrations(*pool, db::embedded_migrations().subspan(0, 7)));
        // Before the rebuild an item cannot be 'interrupted'.
        auto refused = pool->execute("UPDATE items SET status = 'interrupted' WHERE id = 'i2'");
        // The refusal shows that the old CHECK is still in force at migration 7. Otherwise the
        // same UPDATE passing after the upgrade would not prove that the rebuild changed anything.
        ASSERT_FALSE(refused);
        EXPECT_TRUE(db::is_sqlite_code(refused.error(), SQLITE_CONSTRAINT)) << refused.error().full_text();
        // Taken after migration 7 and not after 3, so the comparison covers the migrations from
        // the rebuild on. The refused UPDATE left i2 at 'streaming', and that is what the snapshot
        // holds.
        for (const auto& t : item_tables) before[t] = snapshot(*pool, t);
        pool->close();
    }
    // Guards against a comparison of two empty maps, which would pass without having kept any row.
    EXPECT_EQ(before["items"].size(), 3u);
    EXPECT_EQ(before["item_parts"].size(), 2u);

    auto opened = db::init_database(path);
    ASSERT_TRUE(opened) << opened.error().full_text();
    db::Pool& pool = **opened;
    EXPECT_EQ(recorded_versions(pool).size(), db::embedded_migrations().size());
    for (const auto& t : item_tables) EXPECT_EQ(snapshot(pool, t), before[t]) << t;

    // Defaults of the added columns on rows that existed before.
    auto text_of = [&](const std::string& sql) {
        auto v = pool.with([&](db::Conn& c) { return c.query_text("SELECT CAST((" + sql + ") AS TEXT)"); });
        EXPECT_TRUE(v) << v.error().full_text();
        return v && *v ? **v : std::string("<none>");
    };
    EXPECT_EQ(text_of("SELECT mode FROM sessions WHERE id = 's1'"), "daily");
    // The joined text checks two columns at once. The `.0` also tells that the rate is held as a
    // real number, since an integer 10 would give `2/10`.
    EXPECT_EQ(text_of("SELECT max_parallelism || '/' || requests_per_second FROM providers WHERE id = 'p1'"), "2/10.0");
    EXPECT_EQ(text_of("SELECT max_parallelism || '/' || requests_per_second FROM models WHERE id = 'm1'"), "2/10.0");
    EXPECT_EQ(text_of("SELECT requests_per_second FROM collaboration_policies WHERE pool_id = 'pool1'"), "10.0");
    EXPECT_EQ(text_of("SELECT count(*) FROM pragma_foreign_key_check"), "0");

    // Afterwards: 'interrupted' is allowed, and deleting an item still cascades to its children.
    ASSERT_TRUE(pool.execute("UPDATE items SET status = 'interrupted' WHERE id = 'i2'"));
    // i1 takes its two parts and i2 its tool call, which empties both tables. i3 is left out on
    // purpose, so its file change has to remain and the count of 1 shows that the cascade does not
    // reach too far.
    ASSERT_TRUE(pool.execute("DELETE FROM items WHERE id IN ('i1', 'i2')"));
    EXPECT_EQ(text_of("SELECT count(*) FROM item_parts"), "0");
    EXPECT_EQ(text_of("SELECT count(*) FROM tool_calls"), "0");
    EXPECT_EQ(text_of("SELECT count(*) FROM file_changes"), "1");
    // The cascade now runs over two levels, from the thread to i3 and from there to fc1.
    ASSERT_TRUE(pool.execute("DELETE FROM threads WHERE id = 't1'"));
    EXPECT_EQ(text_of("SELECT count(*) FROM items"), "0");
    EXPECT_EQ(text_of("SELECT count(*) FROM file_changes"), "0");
}

TEST(Migrations, AgentMessagesTakeTheReviewDirectionsAndKeepTheirRows) {
    TempDir dir;
    auto path = dir / "kestrune.sqlite3";
    // Ends as the index of version 20260814000014, which equals the number of migrations before it
    // and can be passed to store_at as it is. Searching by version keeps the test right when
    // others are added, but the version must stay in the embedded list, for the loop has no other
    // end.
    std::size_t before_widening = 0;
    while (db::embedded_migrations()[before_widening].version != 20260814000014) ++before_widening;
    // Task, content and time are fixed, and callers pass an unused id, so the direction is what
    // decides whether the row is accepted.
    auto insert_message = [](db::Pool& pool, const std::string& id, const std::string& direction) {
        return pool.execute(
            "INSERT INTO agent_messages (id, task_id, direction, content_json, created_at_ms) VALUES (?, 'k1', ?, "
            "'{}', 9)",
            {id, direction});
    };
    std::map<std::string, std::string> before;
    {
        auto pool = store_at(path, before_widening);
        ASSERT_TRUE(pool);
        // Two tasks are needed: k1 also receives the new messages, while k2 has just m3 and is
        // deleted at the end to test the cascade.
        auto st = pool->write([](db::Conn& c) -> core::Status {
            TRY(c.exec_script(R"sql(
INSERT INTO sessions (id, created_at_ms, updated_at_ms, recency_at_ms) VALUES ('s1', 1, 1, 1);
INSERT INTO threads (id, session_id, kind, status, created_at_ms, updated_at_ms, recency_at_ms) VALUES ('t1', 's1', 'root', 'running', 1, 1, 1);
INSERT INTO agent_tasks (id, session_id, creator_thread_id, title, status, priority, created_at_ms, updated_at_ms)
VALUES ('k1', 's1', 't1', 'Task', 'completed', 0, 1, 1), ('k2', 's1', 't1', 'Other', 'queued', 0, 1, 1);
INSERT INTO agent_messages (id, task_id, direction, content_json, created_at_ms)
VALUES ('m1', 'k1', 'to_subagent', '{"text":"do it","title":"Task"}', 3),
       ('m2', 'k1', 'from_subagent', '{"text":"done","thread_id":"x"}', 4),
       ('m3', 'k2', 'to_subagent', '{"text":"other"}', 5);
)sql"));
            return {};
        });
        ASSERT_TRUE(st) << st.error().full_text();
        // The direction must be refused before the upgrade, or its acceptance afterwards would say
        // nothing. The failed insert leaves no row, so the snapshot still has three.
        auto refused = insert_message(*pool, "early", "review_decision");
        ASSERT_FALSE(refused);
        EXPECT_TRUE(db::is_sqlite_code(refused.error(), SQLITE_CONSTRAINT)) << refused.error().full_text();
        before = snapshot(*pool, "agent_messages");
        pool->close();
    }
    ASSERT_EQ(before.size(), 3u);

    auto opened = db::init_database(path);
    ASSERT_TRUE(opened) << opened.error().full_text();
    db::Pool& pool = **opened;
    EXPECT_EQ(snapshot(pool, "agent_messages"), before);

    // The last three entries show that the widened rule still compares whole values and case: a
    // different capitalisation, a mere prefix and an empty string are refused.
    const std::pair<const char*, bool> directions[] = {
        {"to_subagent", true},
        {"from_subagent", true},
        {"review_decision", true},
        {"review_feedback", true},
        {"Review_Decision", false},
        {"review", false},
        {"", false},
    };
    // The number grows on refused inserts too, giving new0 to new6, so a clash of ids cannot be
    // taken for a refused direction.
    int n = 0;
    for (const auto& [direction, accepted] : directions) {
        auto inserted = insert_message(pool, "new" + std::to_string(n++), direction);
        EXPECT_EQ(inserted.has_value(), accepted) << direction;
        if (!inserted) {
            EXPECT_TRUE(db::is_sqlite_code(inserted.error(), SQLITE_CONSTRAINT)) << direction;
        }
    }
    auto text_of = [&](const std::string& sql) {
        auto v = pool.with([&](db::Conn& c) { return c.query_text("SELECT CAST((" + sql + ") AS TEXT)"); });
        EXPECT_TRUE(v) << v.error().full_text();
        return v && *v ? **v : std::string("<none>");
    };
    // Three rows from before the upgrade and the four accepted directions make 7.
    EXPECT_EQ(text_of("SELECT count(*) FROM agent_messages"), "7");
    EXPECT_EQ(text_of("SELECT integrity_check FROM pragma_integrity_check"), "ok");
    EXPECT_EQ(text_of("SELECT count(*) FROM pragma_foreign_key_check"), "0");
    // A message still goes with its task.
    ASSERT_TRUE(pool.execute("DELETE FROM agent_tasks WHERE id = 'k2'"));
    // k2 had m3 alone, so the total falls from 7 to 6 and the messages of k1 stay.
    EXPECT_EQ(text_of("SELECT count(*) FROM agent_messages WHERE task_id = 'k2'"), "0");
    EXPECT_EQ(text_of("SELECT count(*) FROM agent_messages"), "6");
}

// Answers stored before failures were kept as codes: those the app's own fixed texts say were
// stopped, or cut short by its exit, are given that failure; any other row keeps what it held.
TEST(Migrations, StoredStopsAndExitsTakeTheirFailureAndOtherRowsStayAsTheyWere) {
    TempDir dir;
    auto path = dir / "kestrune.sqlite3";
    // Found in the same way as in the test above: the index of the migration under test is the
    // count of those to apply first.
    std::size_t before_codes = 0;
    while (db::embedded_migrations()[before_codes].version != 20261218000022) ++before_codes;
    // One stored answer and what the migration should make of it. The id also names the case in
    // failure output.
    struct Row {
        const char* id;
        const char* kind;
        const char* status;
        const char* content;
        const char* failure;  // the failure's code afterwards, or "" when the row must not change
    };
    // The a rows cover the bare text, a text behind a prefix, one with white space around it, and
    // the two exit texts. The b rows each miss on one point, such as letter case, status, kind or
    // a failure already present. b6 to b8 hold a number, broken JSON and an array, on which the
    // migration must not fail, or init_database would fail for the whole store.
    const Row rows[] = {
        {"a1", "message", "failed", R"({"error":"cancelled"})", "turn_cancelled"},
        {"a2", "message", "failed", R"({"error":"model call failed: cancelled","parts":[]})", "turn_cancelled"},
        {"a3", "message", "failed", R"({"error":" execution cancelled\n"})", "turn_cancelled"},
        {"a4", "message", "failed", R"({"error":"turn interrupted: Kestrune is quitting"})",
         "turn_interrupted_by_exit"},
        {"a5", "message", "interrupted", R"({"error":"turn interrupted: Kestrune stopped before the turn ended"})",
         "turn_interrupted_by_exit"},
        // Not the app's own words for a stop, or not a failed answer: left alone.
        {"b1", "message", "failed", R"({"error":"HTTP 500: cancelled order"})", ""},
        {"b2", "message", "failed", R"({"error":"Cancelled"})", ""},
        {"b3", "message", "completed", R"({"error":"cancelled"})", ""},
        {"b4", "tool_result", "failed", R"({"error":"cancelled"})", ""},
        {"b5", "message", "failed",
         R"({"error":"cancelled","failure":{"code":"provider_stream_cut","values":{"provider":"p","model":"m"}}})", ""},
        {"b6", "message", "failed", R"({"error":7})", ""},
        {"b7", "message", "failed", "not json", ""},
        {"b8", "message", "failed", R"(["cancelled"])", ""},
    };
    std::map<std::string, std::string> before;
    {
        auto pool = store_at(path, before_codes);
        ASSERT_TRUE(pool);
        auto st = pool->write([&](db::Conn& c) -> core::Status {
            TRY(c.exec_script(R"sql(
INSERT INTO sessions (id, created_at_ms, updated_at_ms, recency_at_ms) VALUES ('s1', 1, 1, 1);
INSERT INTO threads (id, session_id, kind, status, created_at_ms, updated_at_ms, recency_at_ms) VALUES ('t1', 's1', 'root', 'completed', 1, 1, 1);
INSERT INTO turns (id, thread_id, ordinal, status, started_at_ms) VALUES ('u1', 't1', 0, 'failed', 1);
)sql"));
            // Gives each item its own place in turn u1.
            int ordinal = 0;
            for (const auto& r : rows) {
                TRY(c.execute(
                    "INSERT INTO items (id, session_id, thread_id, turn_id, ordinal, kind, role, phase, status, "
                    "content_json, created_at_ms, updated_at_ms) VALUES (?, 's1', 't1', 'u1', ?, ?, "
                    "'assistant', 'final', ?, ?, 1, 1)",
                    {std::string(r.id), int64_t{ordinal++}, std::string(r.kind), std::string(r.status),
                     std::string(r.content)}));
            }
            return {};
        });
        ASSERT_TRUE(st) << st.error().full_text();
        before = snapshot(*pool, "items");
        pool->close();
    }

    auto opened = db::init_database(path);
    ASSERT_TRUE(opened) << opened.error().full_text();
    db::Pool& pool = **opened;
    const auto after = snapshot(pool, "items");
    // The id is bound and there is no cast here, since the queries below already produce text.
    auto text_of = [&](const std::string& sql, const std::string& id) {
        auto v = pool.with([&](db::Conn& c) { return c.query_text(sql, {id}); });
        EXPECT_TRUE(v) << v.error().full_text();
        return v && *v ? **v : std::string("<none>");
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        if (*r.failure == '\0') {
            // The whole row is compared, including updated_at_ms, so rewriting an unaffected row
            // with equal content but a new time would fail. A lost row makes at() throw.
            EXPECT_EQ(after.at(r.id), before.at(r.id));
            continue;
        }
        EXPECT_EQ(text_of("SELECT json_extract(content_json, '$.failure.code') FROM items WHERE id = ?", r.id),
                  r.failure);
        EXPECT_EQ(text_of("SELECT json(json_extract(content_json, '$.failure.values')) FROM items WHERE id = ?", r.id),
                  "{}");
        // The words and everything else the answer held stay.
        EXPECT_EQ(text_of("SELECT json_remove(content_json, '$.failure') FROM items WHERE id = ?", r.id),
                  text_of("SELECT json(?)", std::string(r.content)));
    }
}

}  // namespace
