#include <gtest/gtest.h>

#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_root.hpp"
#include "tools/git.hpp"

namespace kestrune::tools::git_test {

namespace fs = std::filesystem;
using nlohmann::json;

using kestrune::test::write_file;

// Runs real git for the test's own set-up and checks.
std::string git(const fs::path& dir, std::vector<std::string> args) {
    platform::process::Spec spec;
    spec.program = "git";
    spec.args = std::move(args);
    spec.cwd = dir.string();
    auto out = platform::process::run(spec);
    EXPECT_TRUE(out.has_value());
    if (!out) return {};
    EXPECT_EQ(out->exit_code, 0) << out->stderr;
    return out->stdout;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

class GitTest : public ::testing::Test {
protected:
    void SetUp() override {
        repo = fs::canonical(dir.path()) / "repo";
        fs::create_directories(repo);
        git(repo, {"init", "-q", "-b", "main"});
        git(repo, {"config", "user.email", "agent@example.test"});
        git(repo, {"config", "user.name", "Agent"});
        git(repo, {"config", "commit.gpgsign", "false"});
        context.workspace_root = kestrune::test::workspace_root_at(repo);
    }
    void commit_all(const std::string& message) {
        git(repo, {"add", "-A"});
        git(repo, {"commit", "-q", "-m", message});
    }
    test::TempDir dir{"kestrune-git"};
    fs::path repo;
    ToolContext context;
    ToolPtr status = make_git_status_tool();
    ToolPtr diff = make_git_diff_tool();
    ToolPtr checkpoint = make_git_checkpoint_tool();
};

TEST_F(GitTest, StatusReportsRootBranchShaAndLines) {
    write_file(repo / "tracked.txt", "one\n");
    commit_all("first");
    write_file(repo / "tracked.txt", "two\n");
    write_file(repo / "sub" / "new.txt", "x\n");

    auto out = status->execute(json::object(), context);
    ASSERT_TRUE(out.success) << out.error.value_or("");
    const json& o = *out.output;
    EXPECT_EQ(o["root"], repo.string());
    EXPECT_EQ(o["branch"], "main");
    EXPECT_EQ(o["sha"], trimmed(git(repo, {"rev-parse", "HEAD"})));
    EXPECT_EQ(o["status"], (json{" M tracked.txt", "?? sub/"}));

    // A workspace in a subfolder is not the repository's: the tools never reach above it.
    ToolContext nested;
    nested.workspace_root = kestrune::test::workspace_root_at(repo / "sub");
    auto below = status->execute(json::object(), nested);
    EXPECT_FALSE(below.success);
    EXPECT_EQ(below.error.value_or(""), "not a git repository");
}

TEST_F(GitTest, StatusOfARepositoryWithoutCommits) {
    write_file(repo / "a.txt", "x\n");
    auto out = status->execute(json::object(), context);
    ASSERT_TRUE(out.success) << out.error.value_or("");
    const json& o = *out.output;
    EXPECT_EQ(o["root"], repo.string());
    EXPECT_EQ(o["status"], (json{"?? a.txt"}));
    // No commit yet: whatever git printed, it is no commit id.
    EXPECT_NE(o["sha"].get<std::string>().size(), 40u);
}

TEST_F(GitTest, GitFileMarkerAndPathArgument) {
    // A ".git" file (as in linked worktrees) marks a repository root too.
    fs::path other = fs::canonical(dir.path()) / "linked";
    fs::create_directories(other / "deep");
    write_file(other / ".git", "gitdir: " + (repo / ".git").string() + "\n");
    ToolContext linked;
    linked.workspace_root = kestrune::test::workspace_root_at(other);
    auto marker = status->execute(json::object(), linked);
    ASSERT_TRUE(marker.success);
    EXPECT_EQ((*marker.output)["root"], other.string());
    // A path argument inside the workspace finds the root above it, up to the workspace.
    auto below = status->execute({{"path", "deep"}}, linked);
    ASSERT_TRUE(below.success) << below.error.value_or("");
    EXPECT_EQ((*below.output)["root"], other.string());

    // Without a workspace the path is used as given.
    ToolContext none;
    auto by_path = status->execute({{"path", (repo / "x" / "y").string()}}, none);
    ASSERT_TRUE(by_path.success);
    EXPECT_EQ((*by_path.output)["root"], repo.string());

    // With one it is confined like any file argument.
    struct Case {
        json args;
        std::string error;
    };
    const Case cases[] = {
        {{{"path", "../linked"}}, "path outside workspace: ../linked"},
        {{{"path", ".git"}}, "VCS internals are off-limits ('.git' in '.git'); use git.status / git.diff instead"},
    };
    for (const auto& c : cases) {
        auto out = status->execute(c.args, context);
        EXPECT_FALSE(out.success);
        EXPECT_TRUE(out.output->is_null());
        EXPECT_EQ(out.error.value_or(""), c.error);
    }
}

TEST_F(GitTest, NotARepository) {
    fs::path plain = fs::canonical(dir.path()) / "plain";
    fs::create_directories(plain);
    ToolContext ctx;
    ctx.workspace_root = kestrune::test::workspace_root_at(plain);
    for (const ToolPtr& tool : {status, diff, checkpoint}) {
        auto out = tool->execute(json::object(), ctx);
        EXPECT_FALSE(out.success) << tool->name();
        EXPECT_TRUE(out.output->is_null());
        EXPECT_EQ(out.error.value_or(""), "not a git repository");
    }
    EXPECT_FALSE(fs::exists(plain / ".git"));
}

TEST_F(GitTest, APlainFolderInsideARepositoryIsNotOne) {
    // The repository holds files the workspace's agent must never see or commit.
    write_file(repo / "secret.txt", "one\n");
    commit_all("first");
    write_file(repo / "secret.txt", "changed outside the workspace\n");
    write_file(repo / "untracked-outside.txt", "x\n");
    const fs::path plain = repo / "sub" / "plain";
    write_file(plain / "inside.txt", "inside\n");
    const std::string head_before = trimmed(git(repo, {"rev-parse", "HEAD"}));
    const std::string status_before = git(repo, {"status", "--porcelain"});

    ToolContext ctx;
    ctx.workspace_root = kestrune::test::workspace_root_at(plain);
    for (const ToolPtr& tool : {status, diff, checkpoint}) {
        for (const json& args : {json::object(), json{{"message", "m"}}, json{{"path", "."}}}) {
            auto out = tool->execute(args, ctx);
            EXPECT_FALSE(out.success) << tool->name() << " " << args.dump();
            EXPECT_TRUE(out.output->is_null()) << tool->name();
            EXPECT_EQ(out.error.value_or(""), "not a git repository") << tool->name();
        }
    }
    // Nothing was staged or committed in the outer repository.
    EXPECT_EQ(trimmed(git(repo, {"rev-parse", "HEAD"})), head_before);
    EXPECT_EQ(git(repo, {"status", "--porcelain"}), status_before);
    EXPECT_EQ(git(repo, {"diff", "--cached", "--name-only"}), "");

    // The probe itself: the walk stops at its ceiling, and a start outside the ceiling finds nothing.
    EXPECT_EQ(find_git_root(plain), std::optional<fs::path>(repo));
    EXPECT_EQ(find_git_root(plain, plain), std::nullopt);
    EXPECT_EQ(find_git_root(plain, repo), std::optional<fs::path>(repo));
    EXPECT_EQ(find_git_root(repo, plain), std::nullopt);

    // A repository of its own inside the plain folder is the workspace's and works as usual.
    git(plain, {"init", "-q", "-b", "main"});
    auto own = status->execute(json::object(), ctx);
    ASSERT_TRUE(own.success) << own.error.value_or("");
    EXPECT_EQ((*own.output)["root"], plain.string());
}

TEST_F(GitTest, DiffStagedAndAll) {
    write_file(repo / "f.txt", "a\nb\n");
    commit_all("base");
    write_file(repo / "f.txt", "a\nB\n");
    git(repo, {"add", "f.txt"});
    write_file(repo / "f.txt", "A\nB\n");

    struct Case {
        json args;
        std::vector<std::string> git_args;
    };
    const Case cases[] = {
        {{{"staged", true}}, {"diff", "--cached"}},
        {json::object(), {"diff", "HEAD"}},
        {{{"staged", "true"}}, {"diff", "HEAD"}},
    };
    for (const auto& c : cases) {
        auto out = diff->execute(c.args, context);
        ASSERT_TRUE(out.success);
        std::string expected = git(repo, c.git_args);
        ASSERT_FALSE(expected.empty());
        size_t lines = 0;
        for (char ch : expected) lines += ch == '\n';
        EXPECT_EQ((*out.output)["diff"], expected) << c.args.dump();
        EXPECT_EQ((*out.output)["lines"], lines);
    }
    EXPECT_NE(git(repo, {"diff", "--cached"}), git(repo, {"diff", "HEAD"}));

    commit_all("clean");
    auto clean = diff->execute(json::object(), context);
    ASSERT_TRUE(clean.success);
    EXPECT_EQ(*clean.output, (json{{"diff", ""}, {"lines", 0}}));
}

TEST_F(GitTest, CheckpointCommitsByExitStatus) {
    write_file(repo / "a.txt", "1\n");
    struct Case {
        json args;
        std::string message;
    };
    const Case cases[] = {
        {{{"message", "fix error handling"}}, "fix error handling"},  // the word "error" is fine
        {json::object(), "agent checkpoint"},
        {{{"message", 42}}, "agent checkpoint"},
    };
    int n = 0;
    for (const auto& c : cases) {
        write_file(repo / ("f" + std::to_string(n++) + ".txt"), "change\n");
        auto out = checkpoint->execute(c.args, context);
        ASSERT_TRUE(out.success) << c.args.dump() << ": " << out.error.value_or("");
        const std::string head = trimmed(git(repo, {"rev-parse", "HEAD"}));
        EXPECT_EQ(*out.output, (json{{"committed", true}, {"sha", head}, {"message", c.message}}));
        EXPECT_EQ(git(repo, {"log", "-1", "--format=%B"}), c.message + "\n\n");
        EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
    }

    auto clean = checkpoint->execute({{"message", "nothing"}}, context);
    ASSERT_TRUE(clean.success);
    EXPECT_EQ(*clean.output, (json{{"committed", false}, {"reason", "no changes"}}));
}

TEST_F(GitTest, CheckpointWithAnEmptyMessageFailsAsGitRefusesIt) {
    write_file(repo / "a.txt", "1\n");
    commit_all("base");
    const std::string before = trimmed(git(repo, {"rev-parse", "HEAD"}));
    write_file(repo / "b.txt", "2\n");
    // git refuses an empty message (on standard error only, exit status 1): that is no commit.
    auto out = checkpoint->execute({{"message", ""}}, context);
    EXPECT_FALSE(out.success);
    EXPECT_EQ(*out.output, (json{{"committed", false}, {"sha", before}, {"message", ""}}));
    EXPECT_NE(out.error.value_or("").find("empty commit message"), std::string::npos) << out.error.value_or("");
    EXPECT_EQ(trimmed(git(repo, {"rev-parse", "HEAD"})), before);
}

TEST_F(GitTest, CheckpointRefusedByAHookFails) {
    write_file(repo / "a.txt", "1\n");
    commit_all("base");
    const std::string before = trimmed(git(repo, {"rev-parse", "HEAD"}));
    const fs::path hook = repo / ".git" / "hooks" / "pre-commit";
    write_file(hook, "#!/bin/sh\necho 'hook says no'\nexit 1\n");
    fs::permissions(hook, fs::perms::owner_all);
    write_file(repo / "b.txt", "2\n");

    auto out = checkpoint->execute({{"message", "try"}}, context);
    EXPECT_FALSE(out.success);
    EXPECT_EQ(*out.output, (json{{"committed", false}, {"sha", before}, {"message", "try"}}));
    EXPECT_NE(out.error.value_or("").find("hook says no"), std::string::npos) << out.error.value_or("");
    EXPECT_EQ(trimmed(git(repo, {"rev-parse", "HEAD"})), before);
}

TEST_F(GitTest, GitThatCannotStartIsAFailure) {
    fs::path empty_bin = fs::canonical(dir.path()) / "empty-bin";
    fs::create_directories(empty_bin);
    kestrune::test::ScopedEnv env;
    env.set("PATH", empty_bin.string());
    std::vector<ToolOutput> outs;
    for (const ToolPtr& tool : {status, diff, checkpoint}) outs.push_back(tool->execute(json::object(), context));
    env.restore();
    for (const auto& out : outs) {
        EXPECT_FALSE(out.success);
        EXPECT_TRUE(out.output->is_null());
        EXPECT_EQ(out.error.value_or(""), "error: program not found");
    }
}

TEST_F(GitTest, GitRunsWithoutPromptsAndWithStdinClosed) {
    // A stand-in "git" first on PATH shows what the tools hand to the program.
    fs::path bin = fs::canonical(dir.path()) / "fake-bin";
    write_file(bin / "git", "#!/bin/sh\necho \"prompt=$GIT_TERMINAL_PROMPT args=$*\"\ncat\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    const char* path = ::getenv("PATH");
    kestrune::test::ScopedEnv env;
    env.set("PATH", bin.string() + ":" + (path ? path : ""));
    auto out = diff->execute({{"staged", true}}, context);
    env.restore();
    ASSERT_TRUE(out.success) << out.error.value_or("");
    EXPECT_EQ(*out.output, (json{{"diff", "prompt=0 args=diff --cached\n"}, {"lines", 1}}));
}

TEST(GitLines, SplitsLikeTheStatusReader) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"a\n", {"a"}},
        {"a\r\nb", {"a", "b"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"a\rb\n", {"a\rb"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_output_lines(c.text), c.lines);
}

}  // namespace kestrune::tools::git_test
