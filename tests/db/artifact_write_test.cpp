/*
 * Checks the artifact write calls against a temporary store: insert, twin lookup, retention
 * changes, delete and the expired listing. Rows enter through make, which runs the real insert and
 * returns the struct it stored, so later checks compare reads against that struct. An item part
 * planted by reference makes an artifact count as in use, and retention_of reads an expiry back. A
 * store that failed to open stops a test in SetUp, before its body runs.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/artifact.hpp"
#include "db/repository/artifact_write.hpp"
#include "support/temp_store.hpp"

namespace kestrune::db {
namespace {

class ArtifactWriteTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(store.ok()) << store.error(); }

    // A failed insert is recorded as a test failure, but the artifact is still returned, so the
    // caller goes on with an id that has no row. A retention of nullopt stands for a row without
    // an expiry.
    Artifact make(std::string sha, int64_t size, std::optional<int64_t> retention = std::nullopt) {
        Artifact a;
        a.id = core::new_uuid_v7();
        a.sha256 = std::move(sha);
        a.mime_type = "text/plain";
        a.size_bytes = size;
        // The path is built from the id, so the expired listing can check that each row carries
        // its own path and not a neighbour's.
        a.storage_path = "/nowhere/" + a.id + ".bin";
        a.created_at_ms = 1000;
        a.retention_until_ms = retention;
        auto st = insert_artifact(store.pool(), a);
        EXPECT_TRUE(st.has_value()) << st.error().full_text();
        return a;
    }

    // Plants an item part that refers to the artifact; the item itself is not needed for the
    // reference, so foreign keys are off on that one connection.
    void reference(const std::string& artifact_id) {
        auto r = test::exec_without_foreign_keys(
            store.pool(),
            "INSERT INTO item_parts (id, item_id, ordinal, part_type, artifact_id) VALUES (?, ?, 0, 'image', ?)",
            {core::new_uuid_v7(), core::new_uuid_v7(), artifact_id});
        ASSERT_TRUE(r.has_value()) << r.error().full_text();
    }

    // The outer value tells that the query worked, the inner one that the row exists. A missing
    // row also yields nullopt, just like a row without expiry, so only the recorded failure tells
    // the two apart.
    std::optional<int64_t> retention_of(const std::string& id) {
        auto row = get_artifact(store.pool(), id);
        EXPECT_TRUE(row.has_value() && row->has_value());
        return row && *row ? (*row)->retention_until_ms : std::nullopt;
    }

    test::TempStore store;
};

TEST_F(ArtifactWriteTest, InsertedRowReadsBackAndIsFoundAsTwinOnlyByDigestAndSize) {
    auto a = make(std::string(64, 'a'), 10, 5000);
    auto back = get_artifact(store.pool(), a.id);
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ(**back, a);

    struct Case {
        std::string sha;
        int64_t size;
        bool found;
    };
    // The second and third case each change one half of the pair, so a lookup by digest alone or
    // by size alone would fail here.
    for (const Case& c : {Case{std::string(64, 'a'), 10, true}, Case{std::string(64, 'a'), 11, false},
                          Case{std::string(64, 'b'), 10, false}}) {
        auto twin = find_artifact_twin(store.pool(), c.sha, c.size);
        ASSERT_TRUE(twin.has_value()) << twin.error().full_text();
        EXPECT_EQ(twin->has_value(), c.found) << c.sha << " " << c.size;
        if (*twin) {
            EXPECT_EQ((*twin)->id, a.id);
        }
    }
}

TEST_F(ArtifactWriteTest, RetentionMergeKeepsTheEarlierExpiry) {
    struct Case {
        std::optional<int64_t> stored;
        int64_t merged;
        std::optional<int64_t> expected;
    };
    // A stored 900 drops to 700, a stored 300 stays, and a row without expiry takes the merged
    // 700, so nullopt counts as later than any number.
    const Case cases[] = {{std::nullopt, 700, 700}, {900, 700, 700}, {300, 700, 300}, {700, 700, 700}};
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own digest, 64 times '0', then '1' and so on, so the rows are not
        // twins of each other.
        auto a = make(std::string(64, static_cast<char>('0' + n++)), 1, c.stored);
        ASSERT_TRUE(merge_artifact_retention(store.pool(), a.id, c.merged).has_value());
        EXPECT_EQ(retention_of(a.id), c.expected) << (c.stored ? *c.stored : -1);
    }
}

TEST_F(ArtifactWriteTest, RetentionSetClearAndUnknownIdAndDelete) {
    auto a = make(std::string(64, 'c'), 3);
    ASSERT_TRUE(set_artifact_retention_row(store.pool(), a.id, 1234).has_value());
    EXPECT_EQ(retention_of(a.id), 1234);
    ASSERT_TRUE(set_artifact_retention_row(store.pool(), a.id, std::nullopt).has_value());
    EXPECT_EQ(retention_of(a.id), std::nullopt);
    // An id without a row is a success that changes nothing, not an error.
    EXPECT_TRUE(set_artifact_retention_row(store.pool(), core::new_uuid_v7(), 5).has_value());

    auto first = delete_artifact_row(store.pool(), a.id);
    ASSERT_TRUE(first.has_value());
    // The value is the number of rows removed: 1 for the first call, 0 once the row is gone, and
    // both calls succeed.
    EXPECT_EQ(*first, 1);
    auto second = delete_artifact_row(store.pool(), a.id);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, 0);
    auto gone = get_artifact(store.pool(), a.id);
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->has_value());
}

TEST_F(ArtifactWriteTest, ExpiredListingSkipsReferencedFutureAndUnlimitedRows) {
    // The rows sit right around the limit: 9999 and 10000 are listed, 10001 is not, so an artifact
    // expires in the very millisecond of its retention time.
    const int64_t now = 10'000;
    auto expired = make(std::string(64, 'd'), 1, now - 1);
    auto at_now = make(std::string(64, 'e'), 1, now);
    auto referenced = make(std::string(64, 'f'), 1, now - 5);
    make(std::string(64, '1'), 1, now + 1);
    make(std::string(64, '2'), 1, std::nullopt);
    reference(referenced.id);

    auto rows = list_expired_artifacts(store.pool(), now);
    ASSERT_TRUE(rows.has_value()) << rows.error().full_text();
    std::set<std::string> ids;
    for (const auto& r : *rows) {
        ids.insert(r.id);
        EXPECT_EQ(r.storage_path, "/nowhere/" + r.id + ".bin");
    }
    // Comparing as a set leaves the order of the listing open.
    EXPECT_EQ(ids, (std::set<std::string>{expired.id, at_now.id}));
}

}  // namespace
}  // namespace kestrune::db
