// History and branch reads: the readers of git's formats on their own, and answers from real
// repositories (renames, the root commit, detached heads, files at revisions).
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_root.hpp"
#include "tools/git_history.hpp"

namespace kestrune::tools {

void PrintTo(const GitCommit& entry, std::ostream* out) { *out << core::json::to_text(entry); }
void PrintTo(const GitCommitFile& entry, std::ostream* out) { *out << core::json::to_text(entry); }
void PrintTo(const GitBranch& entry, std::ostream* out) { *out << core::json::to_text(entry); }

namespace {

namespace fs = std::filesystem;

TEST(GitHistoryReaders, LogLines) {
    EXPECT_EQ(parse_git_log("a1|a|Ann|ann@x|1700000000|fix: a | b\r\nb2|b|Bob|bob@x|-5|second\nshort|line\n"
                            "c3|c|Cy|cy@x|later|no time"),
              (std::vector<GitCommit>{{"a1", "a", "Ann", "ann@x", 1700000000, "fix: a | b"},
                                      {"b2", "b", "Bob", "bob@x", -5, "second"},
                                      {"c3", "c", "Cy", "cy@x", 0, "no time"}}));
    EXPECT_TRUE(parse_git_log("fatal: your current branch 'main' does not have any commits yet\n").empty());
}

TEST(GitHistoryReaders, NameStatusLines) {
    EXPECT_EQ(parse_name_status("M\ta.txt\nR087\told.txt\tnew.txt\nC100\tsrc\tcopy\n\tno status\nD\n\nA\tb c\n"),
              (std::vector<GitCommitFile>{{"M", "a.txt", std::nullopt},
                                          {"R", "new.txt", "old.txt"},
                                          {"C", "copy", "src"},
                                          {"A", "b c", std::nullopt}}));
}

TEST(GitHistoryReaders, BranchLines) {
    const std::string listing = "* main 1a2b3c4\n  feature/x 5d6e7f8\n  lonely\n";
    EXPECT_EQ(parse_branch_list(listing, "main"),
              (std::vector<GitBranch>{{"main", "1a2b3c4", true}, {"feature/x", "5d6e7f8", false}}));
    // Current by name alone, without the marker.
    EXPECT_EQ(parse_branch_list("  dev 1111111\n", "dev"), (std::vector<GitBranch>{{"dev", "1111111", true}}));
    // A detached head: git's description of it is no branch, and nothing is current by "HEAD".
    EXPECT_EQ(parse_branch_list("* (HEAD detached at 1a2b3c4) 1a2b3c4\n  main 1a2b3c4\n", "HEAD"),
              (std::vector<GitBranch>{{"main", "1a2b3c4", false}}));
    EXPECT_EQ(parse_branch_list("* (no branch, rebasing main) 1a2b3c4\n  main 1a2b3c4\n", "HEAD"),
              (std::vector<GitBranch>{{"main", "1a2b3c4", false}}));
}

class GitHistoryTest : public ::testing::Test {
protected:
    void SetUp() override { test::isolate_git_config(); }
    test::TempDir dir{"kestrune-git-history"};
    fs::path base = fs::canonical(dir.path());
    core::CancellationToken cancel;
};

TEST_F(GitHistoryTest, LogCountsAndMessagesWithBars) {
    test::GitRepo repo(base / "repo");
    EXPECT_EQ(read_git_log(test::workspace_root_at(repo.path()), std::nullopt, cancel).value(),
              std::vector<GitCommit>{});
    for (int i = 0; i < 55; ++i) {
        repo.write("f.txt", std::to_string(i));
        repo.commit_all(i == 54 ? "last | with | bars" : "commit " + std::to_string(i));
    }
    auto all = read_git_log(test::workspace_root_at(repo.path()), std::nullopt, cancel);
    ASSERT_TRUE(all.has_value()) << all.error().full_text();
    ASSERT_EQ(all->size(), 50u);
    EXPECT_EQ((*all)[0].sha, repo.head());
    EXPECT_EQ((*all)[0].message, "last | with | bars");
    EXPECT_EQ((*all)[0].author, repo.git({"log", "-1", "--format=%an"}).substr(0, (*all)[0].author.size()));
    EXPECT_GT((*all)[0].timestamp, 0);
    EXPECT_EQ((*all)[1].message, "commit 53");
    EXPECT_EQ(read_git_log(test::workspace_root_at(repo.path()), 5u, cancel)->size(), 5u);
    EXPECT_TRUE(read_git_log(test::workspace_root_at(repo.path()), 0u, cancel)->empty());
    EXPECT_EQ(read_git_log(test::workspace_root_at(base), std::nullopt, cancel).error().message(),
              "not a git repository");
}

TEST_F(GitHistoryTest, CommitFilesOfTheRootCommitAndARename) {
    test::GitRepo repo(base / "repo");
    repo.write("a.txt", "alpha\nbeta\ngamma\ndelta\n");
    repo.write("dir/b.txt", "b\n");
    repo.commit_all("first\n\nwith a body\n\n");
    const std::string first = repo.head();
    repo.git({"mv", "a.txt", "moved.txt"});
    repo.write("dir/b.txt", "changed\n");
    repo.commit_all("second");

    auto root = read_commit_files(test::workspace_root_at(repo.path()), first, cancel);
    ASSERT_TRUE(root.has_value()) << root.error().full_text();
    EXPECT_EQ(root->sha, first);
    EXPECT_EQ(root->body, "first\n\nwith a body");
    EXPECT_EQ(root->files, (std::vector<GitCommitFile>{{"A", "a.txt", std::nullopt}, {"A", "dir/b.txt", std::nullopt}}));

    auto second = read_commit_files(test::workspace_root_at(repo.path()), "HEAD", cancel);
    ASSERT_TRUE(second.has_value()) << second.error().full_text();
    EXPECT_EQ(second->sha, "HEAD");
    EXPECT_EQ(second->files,
              (std::vector<GitCommitFile>{{"M", "dir/b.txt", std::nullopt}, {"R", "moved.txt", "a.txt"}}));

    auto unknown =
        read_commit_files(test::workspace_root_at(repo.path()), "0123456789abcdef0123456789abcdef01234567", cancel);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message().rfind("fatal: bad object", 0), 0u) << unknown.error().message();
    EXPECT_EQ(read_commit_files(test::workspace_root_at(repo.path()), "--output=x.txt", cancel).error().message(),
              "invalid revision: --output=x.txt");
    EXPECT_FALSE(fs::exists(repo.path() / "x.txt"));
}

TEST_F(GitHistoryTest, ShowFileAtRevisions) {
    test::GitRepo repo(base / "repo");
    repo.write("docs/a.txt", "old\n");
    repo.write("empty.txt", "");
    repo.write("err.txt", "error: this is content\n");
    repo.commit_all("first");
    repo.write("docs/a.txt", "new\n");
    repo.commit_all("second");
    const WorkspaceRoot root = test::workspace_root_at(repo.path());

    struct Case {
        std::string file;
        std::optional<std::string> revision;
        std::string content;
    };
    const Case cases[] = {
        {"docs/a.txt", std::nullopt, "new\n"},
        {"docs/a.txt", "HEAD~1", "old\n"},
        {(repo.path() / "docs" / "a.txt").string(), std::nullopt, "new\n"},  // absolute inside the root
        {"empty.txt", std::nullopt, ""},
        {"err.txt", std::nullopt, "error: this is content\n"},  // content, whatever it begins with
    };
    for (const auto& c : cases) {
        auto content = read_file_at_revision(root, c.file, c.revision, cancel);
        ASSERT_TRUE(content.has_value()) << c.file << ": " << content.error().full_text();
        EXPECT_EQ(*content, c.content) << c.file;
    }

    // A file outside the workspace is in no repository of it.
    auto outside = read_file_at_revision(root, (base / "elsewhere.txt").string(), std::nullopt, cancel);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().message(), "not a git repository");
    auto unknown = read_file_at_revision(root, "docs/none.txt", std::nullopt, cancel);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message().rfind("fatal: ", 0), 0u);
    EXPECT_EQ(unknown.error().message().back(), '\n');  // git's whole answer, untrimmed
    EXPECT_EQ(read_file_at_revision(root, "a", "--output=x.txt", cancel).error().message(),
              "invalid revision: --output=x.txt");
    EXPECT_FALSE(fs::exists(repo.path() / "x.txt"));
}

TEST_F(GitHistoryTest, BranchesCurrentAndDetached) {
    test::GitRepo repo(base / "repo");
    // No commits: no branches, and no error.
    EXPECT_EQ(read_git_branches(test::workspace_root_at(repo.path()), cancel).value(), std::vector<GitBranch>{});
    repo.write("a.txt", "a");
    repo.commit_all("first");
    repo.git({"branch", "feature"});
    const std::string short_id = repo.git({"rev-parse", "--short", "HEAD"}).substr(0, 7);

    auto branches = read_git_branches(test::workspace_root_at(repo.path()), cancel);
    ASSERT_TRUE(branches.has_value()) << branches.error().full_text();
    ASSERT_EQ(branches->size(), 2u);
    EXPECT_EQ((*branches)[0].name, "feature");
    EXPECT_FALSE((*branches)[0].current);
    EXPECT_EQ((*branches)[1].name, "main");
    EXPECT_TRUE((*branches)[1].current);
    EXPECT_EQ((*branches)[1].sha.substr(0, 7), short_id);

    repo.git({"checkout", "--detach", "HEAD"});
    auto detached = read_git_branches(test::workspace_root_at(repo.path()), cancel);
    ASSERT_TRUE(detached.has_value());
    // The two branches, neither current; git's "(HEAD detached at …)" line is no branch.
    EXPECT_EQ(*detached, (std::vector<GitBranch>{{"feature", (*branches)[0].sha, false},
                                                 {"main", (*branches)[1].sha, false}}));

    // A listing git refuses is an error, not branches read from its message.
    fs::remove_all(repo.path() / ".git" / "refs");
    fs::remove(repo.path() / ".git" / "HEAD");
    auto broken = read_git_branches(test::workspace_root_at(repo.path()), cancel);
    EXPECT_FALSE(broken.has_value());
}

}  // namespace
}  // namespace kestrune::tools
