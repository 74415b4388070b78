// git status for the source-control view: the readers of git's machine formats on their own, and
// whole answers from real repositories (a bare repository as the upstream).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "platform/process.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_root.hpp"
#include "tools/git_runner.hpp"
#include "tools/git_status.hpp"

namespace kestrune::tools {

void PrintTo(const GitFileStatus& entry, std::ostream* out) { *out << core::json::to_text(entry); }

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// An entry with its flags worked out by hand from the two letters.
GitFileStatus status_test_entry(std::string path, std::string code, std::optional<std::string> orig = std::nullopt) {
    GitFileStatus e;
    e.path = std::move(path);
    e.status_code = code;
    const char x = code[0], y = code[1];
    e.staged = x != ' ' && x != '?';
    e.untracked = code == "??";
    e.modified = x == 'M' || y == 'M';
    e.added = x == 'A' || y == 'A';
    e.deleted = x == 'D' || y == 'D';
    e.renamed = x == 'R' || y == 'R' || x == 'C' || y == 'C';
    e.orig_path = std::move(orig);
    return e;
}

TEST(GitStatusReaders, PorcelainEntriesAndFlags) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<GitFileStatus> files;
    };
    const Case cases[] = {
        {"clean", "", {}},
        {"one change", " M a.txt\0"s, {status_test_entry("a.txt", " M")}},
        {"a rename takes the next piece as its origin", "R  new name\0old name\0?? u\0"s,
         {status_test_entry("new name", "R ", "old name"), status_test_entry("u", "??")}},
        {"a copy counts as a rename", "C  copy\0src\0"s, {status_test_entry("copy", "C ", "src")}},
        {"a rename without a next piece", "RM n"s, {status_test_entry("n", "RM")}},
        {"pieces under four bytes are skipped", "\0ab\0?? x\0M  y"s,
         {status_test_entry("x", "??"), status_test_entry("y", "M ")}},
        {"unmerged states set the letter flags", "UU both\0AA add\0DD del\0AM am\0 D gone\0MM mm\0"s,
         {status_test_entry("both", "UU"), status_test_entry("add", "AA"), status_test_entry("del", "DD"),
          status_test_entry("am", "AM"), status_test_entry("gone", " D"), status_test_entry("mm", "MM")}},
        {"paths come as stored", "?? a b/\u00e9\u6587 \"q\"\\t\0"s, {status_test_entry("a b/\u00e9\u6587 \"q\"\\t", "??")}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_porcelain_status(c.text), c.files) << c.name;

    // Spot checks of the hand-made flags against the data model's words.
    const auto mm = parse_porcelain_status("MM f\0"s).at(0);
    EXPECT_TRUE(mm.staged && mm.modified && !mm.untracked);
    const auto untracked = parse_porcelain_status("?? f\0"s).at(0);
    EXPECT_TRUE(untracked.untracked);
    EXPECT_FALSE(untracked.staged || untracked.modified || untracked.added || untracked.deleted || untracked.renamed);
    EXPECT_FALSE(untracked.orig_path.has_value());
}

TEST(GitStatusReaders, AheadAndBehindCounts) {
    struct Case {
        std::string text;
        uint64_t ahead, behind;
    };
    const Case cases[] = {
        {"2\t1\n", 2, 1}, {"+3 +4", 3, 4}, {"x 5", 0, 5},     {"", 0, 0},
        {"7\n", 7, 0},    {"-1 2", 0, 2},  {"18446744073709551616 1", 0, 1}, {"18446744073709551615 0", UINT64_MAX, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_ahead_behind(c.text), std::make_pair(c.ahead, c.behind)) << c.text;
    }
}

class GitStatusTest : public ::testing::Test {
protected:
    void SetUp() override { test::isolate_git_config(); }

    GitStatus status_of(const fs::path& path) {
        auto answer = read_git_status(test::workspace_root_at(path), cancel);
        EXPECT_TRUE(answer.has_value()) << answer.error().message();
        return answer ? *answer : GitStatus{};
    }
    std::string error_of(const fs::path& path) {
        auto answer = read_git_status(test::workspace_root_at(path), cancel);
        EXPECT_FALSE(answer.has_value());
        return answer ? std::string() : answer.error().message();
    }

    test::TempDir dir{"kestrune-git-status"};
    fs::path base = fs::canonical(dir.path());
    core::CancellationToken cancel;
};

TEST_F(GitStatusTest, BranchHeadAndUpstreamStates) {
    // A repository without commits: the branch git will make, no id, the files untracked.
    test::GitRepo repo(base / "repo");
    repo.write("a.txt", "a\n");
    GitStatus fresh = status_of(repo.path());
    EXPECT_EQ(fresh.root, repo.path().string());
    EXPECT_EQ(fresh.branch, "main");
    EXPECT_EQ(fresh.sha, "");
    EXPECT_EQ(fresh.upstream, std::nullopt);
    EXPECT_EQ(fresh.ahead, 0u);
    EXPECT_EQ(fresh.behind, 0u);
    EXPECT_EQ(fresh.files, std::vector<GitFileStatus>{status_test_entry("a.txt", "??")});

    // Clean, without an upstream.
    repo.write("sub/b.txt", "b\n");
    repo.commit_all("first");
    GitStatus clean = status_of(repo.path());
    // A folder inside is not worked on: the repository above it is only named.
    EXPECT_EQ(error_of(repo.path() / "sub"),
              "not a git repository: the folder is inside the repository at " + repo.path().string());
    EXPECT_EQ(clean.root, repo.path().string());
    EXPECT_EQ(clean.branch, "main");
    EXPECT_EQ(clean.sha, repo.head());
    EXPECT_EQ(clean.upstream, std::nullopt);
    EXPECT_TRUE(clean.files.empty());

    // Two commits ahead of and one behind the upstream in a bare repository.
    test::GitRepo upstream(base / "upstream.git", true);
    repo.git({"remote", "add", "origin", upstream.path().string()});
    repo.git({"push", "-q", "-u", "origin", "main"});
    const fs::path other = base / "other";
    test::run_test_git(base, {"clone", "-q", upstream.path().string(), other.string()});
    std::ofstream(other / "theirs.txt") << "t\n";
    test::run_test_git(other, {"add", "-A"});
    test::run_test_git(other, {"commit", "-q", "-m", "theirs"});
    test::run_test_git(other, {"push", "-q", "origin", "main"});
    repo.git({"fetch", "-q", "origin"});
    for (const char* name : {"mine1.txt", "mine2.txt"}) {
        repo.write(name, "m\n");
        repo.commit_all(name);
    }
    GitStatus tracking = status_of(repo.path());
    EXPECT_EQ(tracking.branch, "main");
    EXPECT_EQ(tracking.upstream, "origin/main");
    EXPECT_EQ(tracking.ahead, 2u);
    EXPECT_EQ(tracking.behind, 1u);

    // Detached: no branch name, so rev-parse names it "HEAD".
    repo.git({"checkout", "-q", "--detach"});
    GitStatus detached = status_of(repo.path());
    EXPECT_EQ(detached.branch, "HEAD");
    EXPECT_EQ(detached.sha, repo.head());
    EXPECT_EQ(detached.upstream, std::nullopt);
    EXPECT_EQ(detached.ahead, 0u);
}

TEST_F(GitStatusTest, FileEntriesInGitsOrder) {
    test::GitRepo repo(base / "repo");
    const std::string spaced = "dir with space/na\u00efve \u6587\u4ef6.txt";
    for (const std::string name : {"both.txt", "old.txt", "gone.txt", "work.txt"}) repo.write(name, name + "\n1\n2\n3\n");
    repo.write(spaced, "x\n");
    repo.commit_all("base");
    repo.write("both.txt", "staged\n");
    repo.git({"add", "both.txt"});
    repo.write("both.txt", "and more\n");
    repo.git({"mv", "old.txt", "renamed.txt"});
    fs::remove(repo.path() / "gone.txt");
    repo.write("work.txt", "changed\n");
    repo.write(spaced, "y\n");
    repo.write("new \u00e9.txt", "n\n");
    repo.write("added.txt", "a\n");
    repo.git({"add", "added.txt"});

    GitStatus status = status_of(repo.path());
    const std::vector<GitFileStatus> expected = {
        status_test_entry("added.txt", "A "),
        status_test_entry("both.txt", "MM"),
        status_test_entry(spaced, " M"),
        status_test_entry("gone.txt", " D"),
        status_test_entry("renamed.txt", "R ", "old.txt"),
        status_test_entry("work.txt", " M"),
        status_test_entry("new \u00e9.txt", "??"),
    };
    EXPECT_EQ(status.files, expected);
}

TEST_F(GitStatusTest, FailuresOfGitAreErrorsNotEntries) {
    fs::create_directories(base / "plain");
    EXPECT_EQ(error_of(base / "plain"), "not a git repository");

    // ".git" is there but git refuses it: git's message, once, as the error.
    fs::create_directories(base / "broken");
    std::ofstream(base / "broken" / ".git") << "not a gitdir line\n";
    const std::string refused = error_of(base / "broken");
    EXPECT_TRUE(refused.starts_with("fatal: invalid gitfile format")) << refused;
    EXPECT_EQ(refused.find('\n'), std::string::npos) << refused;

    test::GitRepo repo(base / "repo");
    auto real_git = platform::process::find_in_path("git");
    ASSERT_TRUE(real_git.has_value());
    const fs::path bin = base / "bin";
    fs::create_directories(bin);
    {
        test::ScopedEnv path("PATH", bin.string());
        EXPECT_EQ(error_of(repo.path()), "failed to run git: program not found");
    }

    // A git that fails on --show-current (older than 2.22) still names the branch through rev-parse.
    test::write_script(bin / "git", "#!/bin/sh\nif [ \"$1\" = branch ]; then echo \"error: unknown option "
                                    "\\`show-current'\" >&2; exit 129; fi\nexec " + *real_git + " \"$@\"\n");
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    test::ScopedEnv path("PATH", bin.string());
    GitStatus old_git = status_of(repo.path());
    EXPECT_EQ(old_git.branch, "main");
    EXPECT_EQ(old_git.sha, repo.head());
}

}  // namespace
}  // namespace kestrune::tools
