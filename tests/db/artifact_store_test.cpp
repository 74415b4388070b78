// The artifacts table read side on a real store: row decoding, look-up by id and the verified
// read of stored files in a real artifact folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/digest.hpp"
#include "core/record.hpp"
#include "db/pool.hpp"
#include "db/repository/artifact.hpp"
#include "security/artifact_file.hpp"
#include "support/temp_store.hpp"

namespace {

namespace db = kestrune::db;
namespace fs = std::filesystem;
using kestrune::test::TempStore;

// Both ids are in canonical lower-case form, so they can be compared directly with what the
// decoder returns.
constexpr const char* kId = "0190f3a2-7b1c-7d4e-8f00-0123456789ab";
constexpr const char* kWorkspace = "0190f3a2-7b1c-7d4e-8f00-00000000aaaa";

// Creates the parent folders as needed, which is also how the artifact folder itself comes to
// exist. Binary mode keeps the bytes and their count unchanged, and the stream is flushed and
// closed on return, before the code under test opens the file.
void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Each test gets a fresh fixture object and so its own store and folder; rows and files never
// carry over.
class ArtifactStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so the pool is not used when
        // the store did not open.
        ASSERT_TRUE(store_.ok()) << store_.error();
        ASSERT_TRUE(store_.pool().execute(
            "INSERT INTO workspaces (id, name, root_path, is_default, created_at_ms, updated_at_ms) "
            "VALUES (?, 'w', '/w', 0, 1, 1)",
            {kWorkspace}));
    }

    // Writes the row with plain SQL and no check of its own, which lets tests store ids, sizes and
    // paths that do not match any real file. A failed ASSERT here returns only from this helper;
    // the calling test goes on.
    void insert(const std::string& id, const std::optional<std::string>& workspace, const std::string& sha,
                int64_t size, const std::string& path, std::optional<int64_t> retention) {
        auto done = store_.pool().execute(
            "INSERT INTO artifacts (id, workspace_id, sha256, mime_type, size_bytes, storage_path, created_at_ms, "
            "retention_until_ms) VALUES (?, ?, ?, 'image/png', ?, ?, 1700000000000, ?)",
            {id, workspace, sha, size, path, retention});
        ASSERT_TRUE(done) << done.error().full_text();
    }

    int64_t row_count() {
        auto n = store_.pool().with([](db::Conn& c) { return c.query_int64("SELECT COUNT(*) FROM artifacts"); });
        // A failed query and a missing value both become -1, which no real count can equal.
        return n && *n ? **n : -1;
    }

    fs::path artifact_dir() const { return store_.dir() / "artifacts"; }

    TempStore store_;
};

TEST_F(ArtifactStoreTest, GetArtifactDecodesTheRowOrGivesNothing) {
    insert(kId, kWorkspace, std::string(64, 'a'), 12, "/data/a.png", 1800000000000);
    auto found = db::get_artifact(store_.pool(), kId);
    ASSERT_TRUE(found) << found.error().full_text();
    ASSERT_TRUE(found->has_value());
    // Positional initialisation follows the member order of Artifact. The two last numbers are the
    // fixed creation time from insert() and the retention passed above.
    const db::Artifact expected{kId, kWorkspace,    std::string(64, 'a'), "image/png",
                                12,  "/data/a.png", 1700000000000,        1800000000000};
    EXPECT_EQ(**found, expected);
    // An id in another accepted form finds the same row.
    auto upper = db::get_artifact(store_.pool(), "0190F3A2-7B1C-7D4E-8F00-0123456789AB");
    ASSERT_TRUE(upper);
    EXPECT_TRUE(upper->has_value());

    // A well-formed id without a row is a success holding nothing, not an error.
    auto missing = db::get_artifact(store_.pool(), "0190f3a2-7b1c-7d4e-8f00-ffffffffffff");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    // The exact text pins key names, key order and the writing of times and sizes as bare numbers.
    EXPECT_EQ(kestrune::core::json::to_text(expected),
              R"({"id":"0190f3a2-7b1c-7d4e-8f00-0123456789ab","workspace_id":"0190f3a2-7b1c-7d4e-8f00-00000000aaaa",)"
              R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","mime_type":"image/png",)"
              R"("size_bytes":12,"storage_path":"/data/a.png","created_at_ms":1700000000000,)"
              R"("retention_until_ms":1800000000000})");
}

TEST_F(ArtifactStoreTest, RowsWithIdsThatAreNotUuidsFailTheDecode) {
    const std::string bad_id = "not-a-uuid";
    insert(bad_id, std::nullopt, std::string(64, 'a'), 1, "/x", std::nullopt);
    // The query binds the same text that was stored, so the row is found and it is the decoder
    // that has to refuse it.
    auto rows = store_.pool().query_all("SELECT * FROM artifacts WHERE id = ?", {bad_id}, db::decode_artifact_row);
    EXPECT_FALSE(rows);

    // No workspace and no expiry decode as absent.
    insert(kId, std::nullopt, std::string(64, 'b'), 1, "/y", std::nullopt);
    // The undecodable row is still in the table, but a look-up by id does not touch it.
    auto ok = db::get_artifact(store_.pool(), kId);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(ok->has_value());
    EXPECT_EQ((*ok)->workspace_id, std::nullopt);
    EXPECT_EQ((*ok)->retention_until_ms, std::nullopt);
}

TEST_F(ArtifactStoreTest, ReadArtifactContentVerifiesPathSizeAndDigest) {
    const std::string bytes = "\x89PNG\r\n\x1a\n-image-bytes";
    auto digest = kestrune::core::sha256_hex(bytes);
    write_bytes(artifact_dir() / "ab" / "good.png", bytes);
    // This file has the right bytes, so its size and digest would match; only the path check can
    // refuse it.
    write_bytes(store_.dir() / "outside.png", bytes);
    std::string other = bytes;
    // Changing the last byte keeps the length the same, so the size check passes and the digest
    // check has to catch the difference.
    other.back() = '!';
    write_bytes(artifact_dir() / "ab" / "other.png", other);

    struct Case {
        std::string id;
        std::string path;
        int64_t size;
        std::string error;  // empty: read succeeds
    };
    const auto n = static_cast<int64_t>(bytes.size());
    // Each failing case breaks one thing only. The second path starts inside the artifact folder
    // and leaves it through "..", the third records one byte too few, and the fourth points to the
    // altered file.
    const std::vector<Case> cases = {
        {"0190f3a2-7b1c-7d4e-8f00-000000000001", (artifact_dir() / "ab" / "good.png").string(), n, ""},
        {"0190f3a2-7b1c-7d4e-8f00-000000000002", (artifact_dir() / ".." / "outside.png").string(), n,
         "artifact storage path escaped the artifact directory"},
        {"0190f3a2-7b1c-7d4e-8f00-000000000003", (artifact_dir() / "ab" / "good.png").string(), n - 1,
         "stored artifact size does not match its metadata"},
        {"0190f3a2-7b1c-7d4e-8f00-000000000004", (artifact_dir() / "ab" / "other.png").string(), n,
         "stored artifact integrity check failed"},
    };
    // Every row carries the digest of the original bytes, including the row for the altered file.
    for (const auto& c : cases) insert(c.id, std::nullopt, digest, c.size, c.path, std::nullopt);
    // The link's own path lies inside the folder, so comparing path text would accept it. The read
    // has to follow the link to see that the file is outside.
    fs::create_symlink(store_.dir() / "outside.png", artifact_dir() / "link.png");
    insert("0190f3a2-7b1c-7d4e-8f00-000000000005", std::nullopt, digest, n, (artifact_dir() / "link.png").string(),
           std::nullopt);

    for (const auto& c : cases) {
        auto read = db::read_artifact_content(store_.pool(), artifact_dir(), c.id);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().full_text();
            EXPECT_EQ(read->bytes, bytes);
            EXPECT_EQ(read->artifact.id, c.id);
        } else {
            ASSERT_FALSE(read) << c.path;
            EXPECT_EQ(read.error().message(), c.error);
        }
    }
    auto linked = db::read_artifact_content(store_.pool(), artifact_dir(), "0190f3a2-7b1c-7d4e-8f00-000000000005");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "artifact storage path escaped the artifact directory");

    auto absent = db::read_artifact_content(store_.pool(), artifact_dir(), "0190f3a2-7b1c-7d4e-8f00-0000000000ff");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message(), "artifact not found");

    // A row whose file is gone fails with the file system's error, not "artifact not found".
    insert("0190f3a2-7b1c-7d4e-8f00-000000000006", std::nullopt, digest, n, (artifact_dir() / "gone.png").string(),
           std::nullopt);
    auto gone = db::read_artifact_content(store_.pool(), artifact_dir(), "0190f3a2-7b1c-7d4e-8f00-000000000006");
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().message(), "artifact not found");
    // The wording is the system's text for ENOENT, so this check depends on the platform's
    // message.
    EXPECT_NE(gone.error().message().find("No such file or directory"), std::string::npos);

    // Reads change nothing.
    EXPECT_EQ(row_count(), 6);
    EXPECT_TRUE(fs::exists(store_.dir() / "outside.png"));
}

}  // namespace
