// The one-time move of an older database into the data root, against real SQLite files: which
// candidate wins, what a failed move leaves behind, and the marker of a successful one.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "desktop/legacy_db.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace desk = kestrune::desktop;

using kestrune::test::read_file;

void legacy_file_put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A real database with one table holding `label`. With keep_wal the last write stays in the
// write-ahead log (the connection is left open while the files are copied aside).
void make_legacy_db(const fs::path& path, const std::string& label) {
    fs::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string sql = "CREATE TABLE t(v TEXT); INSERT INTO t VALUES('" + label + "');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

std::string legacy_label_of(const fs::path& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "<open failed>";
    sqlite3_stmt* st = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db, "SELECT group_concat(v, ',') FROM t", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

class LegacyDb : public ::testing::Test {
protected:
    kestrune::test::TempDir dir{"kestrune-legacy"};
    fs::path root = dir.path() / "home" / ".Kestrune";
    fs::path app = dir.path() / "share" / "com.kestrune.desktop";
    fs::path legacy = dir.path() / "share" / "com.zuv.desktop";
    fs::path target = root / "kestrune.sqlite3";
    std::string log;

    void SetUp() override {
        fs::create_directories(root);
        fs::create_directories(app);
        kestrune::core::log::install_capture(kestrune::core::log::Options{std::string("info"), false}, &log);
    }
    void TearDown() override { kestrune::core::log::uninstall(); }
};

TEST_F(LegacyDb, ChoosesTheFirstCandidateThatIsAFile) {
    struct Case {
        std::vector<std::pair<fs::path, std::string>> databases;  // path -> label
        bool folder_named_like_the_first = false;
        std::string moved_label;                                  // empty: nothing to move
    };
    const std::vector<Case> cases = {
        {{}, false, ""},
        {{{app / "zuv.sqlite3", "app-zuv"}, {app / "kestrune.sqlite3", "app-k"}}, false, "app-k"},
        {{{app / "zuv.sqlite3", "app-zuv"}, {legacy / "zuv.sqlite3", "legacy-zuv"}}, false, "legacy-zuv"},
        {{{app / "zuv.sqlite3", "app-zuv"}}, true, "app-zuv"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir.path() / "share");
        fs::remove_all(root);
        fs::create_directories(root);
        fs::create_directories(app);
        for (const auto& [path, label] : c.databases) make_legacy_db(path, label);
        if (c.folder_named_like_the_first) fs::create_directories(app / "kestrune.sqlite3");
        auto chosen = desk::migrate_legacy_database(root, app);
        EXPECT_EQ(chosen, target);
        if (c.moved_label.empty()) {
            EXPECT_FALSE(fs::exists(target)) << "nothing is created when nothing is found";
            continue;
        }
        EXPECT_EQ(legacy_label_of(target), c.moved_label);
        EXPECT_TRUE(fs::exists(root / "kestrune.sqlite3.migration.json"));
        for (const auto& [path, label] : c.databases) EXPECT_EQ(legacy_label_of(path), label) << "sources stay untouched";
    }
}

TEST_F(LegacyDb, AnExistingTargetWins) {
    make_legacy_db(target, "current");
    make_legacy_db(app / "zuv.sqlite3", "old");
    EXPECT_EQ(desk::migrate_legacy_database(root, app), target);
    EXPECT_EQ(legacy_label_of(target), "current");
    EXPECT_FALSE(fs::exists(root / "kestrune.sqlite3.migration.json"));
}

TEST_F(LegacyDb, ASuccessfulMoveCarriesTheWalAndWritesItsMarker) {
    const fs::path source = app / "kestrune.sqlite3";
    // Leave committed rows in the write-ahead log by copying the files while a connection holds
    // the database open.
    const fs::path staging = dir.path() / "staging" / "kestrune.sqlite3";
    fs::create_directories(staging.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(staging.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(v TEXT);"
                           "INSERT INTO t VALUES('in-wal');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(fs::exists(staging.string() + "-wal"));
    fs::copy_file(staging, source);
    fs::copy_file(staging.string() + "-wal", source.string() + "-wal");
    sqlite3_close(db);

    EXPECT_EQ(desk::migrate_legacy_database(root, app), target);
    EXPECT_EQ(legacy_label_of(target), "in-wal");
    EXPECT_FALSE(fs::exists(root / "kestrune.sqlite3.migrating"));
    EXPECT_FALSE(fs::exists(root / "kestrune.sqlite3.migration.json.migrating"));
    const std::string marker = read_file(root / "kestrune.sqlite3.migration.json");
    nlohmann::ordered_json expected = nlohmann::ordered_json::object();
    expected["from"] = source.string();
    expected["to"] = target.string();
    expected["version"] = 1;
    EXPECT_EQ(marker, expected.dump());
    EXPECT_TRUE(fs::exists(source.string() + "-wal")) << "the source's files are only read";
    EXPECT_NE(log.find("migrated database into the Kestrune home directory"), std::string::npos) << log;
}

TEST_F(LegacyDb, AFailedMoveFallsBackToTheSourceAndLeavesNoCopy) {
    struct Case {
        std::string content;
        std::string error;
    };
    std::string damaged;
    {
        const fs::path scratch = dir.path() / "scratch.sqlite3";
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(scratch.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "PRAGMA page_size=1024; CREATE TABLE t(v TEXT); CREATE INDEX ti ON t(v);"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<400)"
                               " INSERT INTO t SELECT printf('row-%05d-padding-padding', i) FROM n;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        damaged = read_file(scratch);
        // Scribble over the middle of a later page: the file still opens, the check complains.
        for (std::size_t i = 5 * 1024 + 100; i < 5 * 1024 + 400; ++i) damaged[i] = '\x5a';
    }
    const std::vector<Case> cases = {
        {"just some text, long enough to read a header from", "legacy file is not a SQLite database"},
        {"short", ""},
        {damaged, "SQLite integrity check"},
    };
    for (const auto& c : cases) {
        log.clear();
        fs::remove_all(root);
        fs::create_directories(root);
        const fs::path source = app / "zuv.sqlite3";
        legacy_file_put(source, c.content);
        EXPECT_EQ(desk::migrate_legacy_database(root, app), source);
        EXPECT_FALSE(fs::exists(target));
        if (!c.error.empty()) {
            EXPECT_FALSE(fs::exists(root / "kestrune.sqlite3.migrating")) << "no copy remains";
            EXPECT_NE(log.find(c.error), std::string::npos) << log;
        }
        EXPECT_NE(log.find("falling back to the legacy database path"), std::string::npos) << log;
        EXPECT_EQ(read_file(source), c.content);
    }
}

TEST_F(LegacyDb, FindsTheLegacyFolderOnlyBesideTheAppFolder) {
    EXPECT_FALSE(desk::legacy_data_dir(app).has_value());
    fs::create_directories(legacy);
    EXPECT_EQ(desk::legacy_data_dir(app), legacy);
    EXPECT_EQ(desk::legacy_data_dir(fs::path(app.string() + "/")), legacy) << "a trailing separator names the same folder";
    EXPECT_FALSE(desk::legacy_data_dir(legacy).has_value()) << "never the app folder itself";
}

}  // namespace
