// Agent worktrees in real repositories: ids, branch names and folders, create, list and remove,
// and the failures that record nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_root.hpp"
#include "tools/worktree.hpp"

namespace kestrune::tools {
namespace {

namespace fs = std::filesystem;

TEST(WorktreeNames, IdsBranchesAndFolders) {
    EXPECT_EQ(worktree_id("0190f5a2-1b2c-7d3e-8f40-a1b2c3d4e5f6"), "wt-c3d4e5f6");
    EXPECT_EQ(worktree_branch("0190f5a2-1b2c-7d3e-8f40-a1b2c3d4e5f6"), "zuv/agent-0190f5a2");
    EXPECT_EQ(worktree_branch("abc"), "zuv/agent-abc");
    // "\u00e9" is two bytes: the eighth byte would split it.
    EXPECT_EQ(worktree_branch("abcdefg\u00e9xyz"), "zuv/agent-abcdefg");
    EXPECT_EQ(worktree_folder("/work/app", "wt-1"), fs::path("/work/.kestrune-worktrees/wt-1"));
    EXPECT_EQ(worktree_folder("/work/app/", "wt-1"), fs::path("/work/.kestrune-worktrees/wt-1"));
    EXPECT_EQ(worktree_folder("/", "wt-1"), fs::path("/.kestrune-worktrees/wt-1"));
}

class WorktreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::isolate_git_config();
        repo.write("a.txt", "a\n");
        repo.commit_all("first");
    }
    WorktreeRequest request(std::string thread, std::string agent = "0190f5a2-aaaa-7bbb-8ccc-dddddddddddd") const {
        return WorktreeRequest{root, std::move(agent), "session-1", std::move(thread)};
    }

    test::TempDir dir{"kestrune-worktree"};
    fs::path base = fs::canonical(dir.path());
    test::GitRepo repo{base / "repo"};
    WorkspaceRoot root = test::workspace_root_at(repo.path());
    WorktreeRegistry registry;
};

TEST_F(WorktreeTest, CreateListAndRemove) {
    auto made = create_worktree(registry, request("thread-1"));
    ASSERT_TRUE(made.has_value()) << made.error().full_text();
    EXPECT_EQ(made->id.size(), 11u);
    EXPECT_EQ(made->id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
    EXPECT_EQ(made->path, (base / ".kestrune-worktrees" / made->id).string());
    EXPECT_EQ(made->branch, "zuv/agent-0190f5a2");
    EXPECT_EQ(made->session_id, "session-1");
    EXPECT_EQ(made->thread_id, "thread-1");
    EXPECT_TRUE(made->active);
    EXPECT_GT(made->created_at_ms, 0);
    EXPECT_TRUE(fs::exists(fs::path(made->path) / "a.txt"));
    EXPECT_EQ(repo.git({"rev-parse", "zuv/agent-0190f5a2"}), repo.head() + "\n");
    EXPECT_EQ(registry.list(), std::vector<WorktreeInfo>{*made});

    // Another agent in the same moment: its own folder (ids are random, not the time).
    auto second = create_worktree(registry, request("thread-2", "0190f5a3-0000-7000-8000-000000000000"));
    ASSERT_TRUE(second.has_value()) << second.error().full_text();
    EXPECT_NE(second->id, made->id);
    EXPECT_EQ(registry.list().size(), 2u);

    remove_worktree(registry, "thread-1", root);
    EXPECT_FALSE(fs::exists(made->path));
    EXPECT_EQ(repo.git({"branch", "--list", "zuv/agent-0190f5a2"}), "");
    EXPECT_EQ(registry.list(), std::vector<WorktreeInfo>{*second});
    // A thread without a record: nothing runs, nothing changes.
    remove_worktree(registry, "thread-1", root);
    remove_worktree(registry, "unknown", test::workspace_root_at(base));
    EXPECT_EQ(registry.list().size(), 1u);
    // Git failing on removal still drops the record.
    fs::remove_all(second->path);
    fs::create_directories(base / "not-a-repo");
    remove_worktree(registry, "thread-2", test::workspace_root_at(base / "not-a-repo"));
    EXPECT_TRUE(registry.list().empty());
}

TEST_F(WorktreeTest, FailuresRecordNothing) {
    auto made = create_worktree(registry, request("thread-1"));
    ASSERT_TRUE(made.has_value()) << made.error().full_text();
    // Same agent prefix while its branch exists: git's message, untrimmed.
    auto clash = create_worktree(registry, request("thread-2"));
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error().message(),
              "Preparing worktree (new branch 'zuv/agent-0190f5a2')\n"
              "fatal: a branch named 'zuv/agent-0190f5a2' already exists\n");

    fs::create_directories(base / "plain" / "inside");
    auto outside = create_worktree(
        registry, WorktreeRequest{test::workspace_root_at(base / "plain" / "inside"), "agent", "s", "t"});
    ASSERT_FALSE(outside.has_value());
    EXPECT_NE(outside.error().message().find("not a git repository"), std::string::npos);
    EXPECT_FALSE(fs::exists(base / "plain" / ".kestrune-worktrees"));
    EXPECT_EQ(registry.list(), std::vector<WorktreeInfo>{*made});

    // A later create for the same thread replaces the record; the old folder stays.
    auto replaced = create_worktree(registry, request("thread-1", "ffffffff-0000"));
    ASSERT_TRUE(replaced.has_value()) << replaced.error().full_text();
    EXPECT_EQ(registry.list(), std::vector<WorktreeInfo>{*replaced});
    EXPECT_TRUE(fs::exists(made->path));
}

}  // namespace
}  // namespace kestrune::tools
