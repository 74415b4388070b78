#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/record.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_root.hpp"
#include "tools/file_claims.hpp"
#include "tools/worktree_info.hpp"

namespace kestrune::tools {
namespace {

TEST(ClaimPath, Normalises) {
    struct Case {
        const char* in;
        const char* key;
    };
    const Case cases[] = {
        {"C:\\Work\\Src\\..\\Main.rs", "c:/work/main.rs"},
        {".\\a\\..\\..\\b", "../b"},
        {"/../x", "/x"},
        {"", ""},
        {".", ""},
        {"src\\Main.rs", "src/main.rs"},
        {"./SRC/main.rs", "src/main.rs"},
        {"a//b/./c/", "a/b/c"},
        {"../../x/../y", "../../y"},
        {"/a/b/../../..", "/"},
        {"Ä/B.TXT", "Ä/b.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_claim_path(c.in), c.key) << c.in;
    EXPECT_NE(normalize_claim_path("Ä.md"), normalize_claim_path("ä.md"));
}

TEST(ClaimName, StaysInsideItsWorkspace) {
    for (const char* inside : {"", "./", "a/../b.txt", "src\\Main.rs", "a/b/../../c"}) {
        EXPECT_TRUE(claim_name(inside)) << inside;
    }
    for (const char* outside : {"/etc/passwd", "\\server\\x", "C:\\x", "..", "../x", "a/../../x", "..\\x"}) {
        auto refused = claim_name(outside);
        ASSERT_FALSE(refused) << outside;
        EXPECT_EQ(refused.error().full_text(), std::string(kClaimNameRefusedLead) + outside);
    }

    // A tool's absolute argument is named relative to the workspace when it lies there.
    test::TempDir dir;
    std::filesystem::create_directories(dir / "ws" / "src");
    std::filesystem::create_directory_symlink(dir / "ws", dir / "link");
    const WorkspaceRoot root = test::workspace_root_at(dir / "ws");
    EXPECT_EQ(claim_name_in(root, (root.path() / "src" / "Main.rs").string())->key(), "src/main.rs");
    EXPECT_EQ(claim_name_in(root, (dir / "link" / "src" / "new.rs").string())->key(), "src/new.rs");
    EXPECT_EQ(claim_name_in(root, "src/Main.rs")->key(), "src/main.rs");
    EXPECT_EQ(claim_name_in(root, root.path().string())->key(), "");
    EXPECT_FALSE(claim_name_in(root, (dir / "other.rs").string()));
    EXPECT_FALSE(claim_name_in(root, (root.path() / ".." / "other.rs").string()));
    EXPECT_FALSE(claim_name_in(root, "../other.rs"));
}

TEST(FileClaims, ClaimConflictRelease) {
    FileClaims claims;
    EXPECT_EQ(claims.claim(*claim_name("src\\Main.rs"), "t1"), std::nullopt);
    auto conflict = claims.claim(*claim_name("./SRC/main.rs"), "t2");
    ASSERT_TRUE(conflict.has_value());
    EXPECT_EQ(conflict->file_path, "src/main.rs");
    EXPECT_EQ(conflict->current_owners, std::vector<std::string>{"t1"});
    EXPECT_EQ(core::json::dump(file_conflict_json(*conflict)),
              R"({"current_owners":["t1"],"file_path":"src/main.rs"})");

    // Claiming twice is harmless and holds once; the refused thread was not recorded.
    EXPECT_EQ(claims.claim(*claim_name("src/main.rs"), "t1"), std::nullopt);
    EXPECT_EQ(claims.list().at("src/main.rs"), std::vector<std::string>{"t1"});
    EXPECT_EQ(claims.claim(*claim_name("src/main.rs"), "t3")->current_owners, std::vector<std::string>{"t1"});
    EXPECT_TRUE(claims.conflicts().empty());

    claims.release("SRC/MAIN.RS", "t9");  // not a holder: nothing changes
    EXPECT_EQ(claims.list().size(), 1u);
    claims.release("SRC/MAIN.RS", "t1");
    EXPECT_TRUE(claims.list().empty());
    EXPECT_EQ(claims.claim(*claim_name("src/main.rs"), "t2"), std::nullopt);
}

TEST(FileClaims, ReleaseAllRemovesEmptiedKeys) {
    FileClaims claims;
    EXPECT_EQ(claims.claim(*claim_name("a.txt"), "t1"), std::nullopt);
    EXPECT_EQ(claims.claim(*claim_name("b.txt"), "t1"), std::nullopt);
    EXPECT_EQ(claims.claim(*claim_name("c.txt"), "t2"), std::nullopt);
    claims.release_all("t1");
    auto listed = claims.list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.begin()->first, "c.txt");
    claims.release("unknown", "t2");
    EXPECT_EQ(claims.list().size(), 1u);
}

TEST(FileClaims, RacingClaimsHaveOneWinner) {
    for (int round = 0; round < 20; ++round) {
        FileClaims claims;
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        std::vector<std::optional<FileConflict>> results(8);
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                results[i] = claims.claim(*claim_name("shared/File.txt"), "t" + std::to_string(i));
                if (!results[i]) ++winners;
            });
        }
        for (auto& t : threads) t.join();
        ASSERT_EQ(winners.load(), 1);
        auto holders = claims.list().at("shared/file.txt");
        ASSERT_EQ(holders.size(), 1u);
        for (const auto& r : results) {
            if (r) {
                EXPECT_EQ(r->current_owners, holders);
            }
        }
    }
}

TEST(WorktreeInfo, JsonHasEveryKeyInOrder) {
    WorktreeInfo info{"w1", "/tmp/wt", "agent/fix", "a1", "s1", "t1", -5, true};
    EXPECT_EQ(core::json::to_text(info),
              R"({"id":"w1","path":"/tmp/wt","branch":"agent/fix","agent_id":"a1","session_id":"s1",)"
              R"("thread_id":"t1","created_at_ms":-5,"active":true})");
    auto back = core::json::from_text<WorktreeInfo>(core::json::to_text(info));
    ASSERT_TRUE(back.has_value()) << back.error().full_text();
    EXPECT_EQ(*back, info);
}

}  // namespace
}  // namespace kestrune::tools
