// git_status and git_diff through the dispatcher: their declaration, the bridge's argument texts,
// replies in the records' own member order, and a run that the application's shutdown ends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "command_fixture.hpp"
#include "desktop/commands/git.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"
#include "tools/path_sandbox.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class GitCommandsTest : public CommandFixture {
protected:
    void SetUp() override {
        test::isolate_git_config();
        register_git(dispatcher);
    }

    test::TempDir dir{"kestrune-git-commands"};
    fs::path base = fs::canonical(dir.path());
};

TEST_F(GitCommandsTest, DeclaredAsTheCommandTableSays) {
    expect_declared_as_command_table({"git_status", "git_diff", "git_log", "git_commit_files", "git_show_file",
                                      "git_branches", "gh_pr_list", "gh_pr_view", "git_stage", "git_unstage",
                                      "git_discard", "git_commit", "git_init", "git_create_branch",
                                      "git_checkout_branch", "git_push", "git_pull", "worktree_create",
                                      "worktree_remove", "worktree_list"});
}

TEST_F(GitCommandsTest, RepliesOfTheHistoryAndChangeCommands) {
    test::GitRepo repo(base / "repo");
    repo.git({"config", "user.name", "Tester"});
    repo.git({"config", "user.email", "tester@example.test"});
    repo.write("a.txt", "a\n");
    repo.commit_all("first | one");
    const std::string root = repo.path().string();

    auto log = call("git_log", {{"path", root}, {"maxCount", nullptr}});
    ASSERT_TRUE(log.ok) << log.error;
    auto entry = json::parse(log.value_json).at(0);
    EXPECT_EQ(entry["sha"], repo.head());
    EXPECT_EQ(entry["message"], "first | one");
    EXPECT_EQ(log.value_json.substr(0, 9), "[{\"sha\":\"");

    auto branches = call("git_branches", {{"path", root}});
    ASSERT_TRUE(branches.ok) << branches.error;
    EXPECT_EQ(json::parse(branches.value_json),
              (json{{{"name", "main"}, {"sha", repo.git({"rev-parse", "--short", "HEAD"}).substr(0, 7)},
                     {"current", true}}}));

    auto files = call("git_commit_files", {{"path", root}, {"sha", repo.head()}});
    ASSERT_TRUE(files.ok) << files.error;
    EXPECT_EQ(files.value_json, "{\"sha\":\"" + repo.head() +
                                    "\",\"body\":\"first | one\",\"files\":[{\"status\":\"A\",\"path\":\"a.txt\","
                                    "\"orig_path\":null}]}");

    auto shown = call("git_show_file", {{"path", root}, {"filePath", "a.txt"}});
    ASSERT_TRUE(shown.ok) << shown.error;
    EXPECT_EQ(shown.value_json, "\"a\\n\"");

    repo.write("a.txt", "b\n");
    ASSERT_TRUE(call("git_stage", {{"path", root}, {"files", {"a.txt"}}}).ok);
    auto committed = call("git_commit", {{"path", root}, {"message", "second"}});
    ASSERT_TRUE(committed.ok) << committed.error;
    EXPECT_EQ(committed.value_json, json(repo.head()).dump());

    struct Case {
        const char* command;
        json args;
        std::string error;
    };
    const Case cases[] = {
        {"git_stage", {{"path", root}, {"files", {"missing"}}}, "fatal: pathspec 'missing' did not match any files"},
        {"git_discard", {{"path", root}, {"files", json::array()}}, "discard requires at least one tracked file"},
        {"git_create_branch", {{"path", root}, {"name", "-f"}}, "invalid branch name: -f"},
        {"git_show_file",
         {{"path", root}, {"filePath", "a.txt"}, {"revision", "--output=x.txt"}},
         "invalid revision: --output=x.txt"},
        {"git_init",
         {{"path", (base / "none").string()}},
         std::string(tools::kProjectRefusalStart) + (base / "none").string() +
             " as a project: the folder does not exist"},
        {"gh_pr_list",
         {{"path", root}, {"filter", "all"}},
         "invalid args `root` for command `gh_pr_list`: command gh_pr_list missing required key root"},
        {"gh_pr_view",
         {{"root", (base / "none").string()}, {"number", 3}},
         std::string(tools::kProjectRefusalStart) + (base / "none").string() +
             " as a project: the folder does not exist"},
        {"gh_pr_view",
         {{"root", root}, {"number", -3}},
         "invalid args `number` for command `gh_pr_view`: invalid value: integer `-3`, expected u32"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command << " " << c.args.dump();
    EXPECT_FALSE(fs::exists(repo.path() / "x.txt"));
}

TEST_F(GitCommandsTest, WorktreesThroughTheRegistry) {
    test::GitRepo repo(base / "repo");
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    const std::string root = repo.path().string();
    auto empty = call("worktree_list", json::object());
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.value_json, "[]");

    auto made = call("worktree_create",
                     {{"repoRoot", root}, {"agentId", "agent-1234"}, {"sessionId", "s"}, {"threadId", "t"}});
    ASSERT_TRUE(made.ok) << made.error;
    const json info = json::parse(made.value_json);
    EXPECT_EQ(made.value_json.substr(0, 7), "{\"id\":\"");
    EXPECT_EQ(info["branch"], "zuv/agent-agent-12");
    EXPECT_TRUE(fs::is_directory(info["path"].get<std::string>()));
    auto listed = call("worktree_list", json::object());
    EXPECT_EQ(listed.value_json, "[" + made.value_json + "]");

    // git's standard error as it stands; nothing recorded.
    auto clash = call("worktree_create",
                      {{"repoRoot", root}, {"agentId", "agent-1234"}, {"sessionId", "s"}, {"threadId", "u"}});
    EXPECT_EQ(clash.error,
              "Preparing worktree (new branch 'zuv/agent-agent-12')\n"
              "fatal: a branch named 'zuv/agent-agent-12' already exists\n");
    EXPECT_EQ(call("worktree_list", json::object()).value_json, listed.value_json);

    auto removed = call("worktree_remove", {{"threadId", "t"}, {"repoRoot", root}});
    ASSERT_TRUE(removed.ok);
    EXPECT_EQ(removed.value_json, "null");
    EXPECT_FALSE(fs::exists(info["path"].get<std::string>()));
    EXPECT_EQ(repo.git({"branch", "--list", "zuv/*"}), "");
    EXPECT_EQ(call("worktree_remove", {{"threadId", "t"}, {"repoRoot", root}}).value_json, "null");
    EXPECT_EQ(call("worktree_list", json::object()).value_json, "[]");
}

TEST_F(GitCommandsTest, BadArgumentsAndFoldersOutsideARepository) {
    fs::create_directories(base / "plain");
    struct Case {
        const char* command;
        json args;
        std::string error;
    };
    const Case cases[] = {
        {"git_status", json::object(),
         "invalid args `path` for command `git_status`: command git_status missing required key path"},
        {"git_status", {{"path", 7}},
         "invalid args `path` for command `git_status`: invalid type: integer `7`, expected a string"},
        {"git_diff", {{"path", (base / "plain").string()}, {"staged", "yes"}},
         "invalid args `staged` for command `git_diff`: invalid type: string \"yes\", expected a boolean"},
        {"git_diff", {{"path", (base / "plain").string()}, {"file", false}},
         "invalid args `file` for command `git_diff`: invalid type: boolean `false`, expected a string"},
        {"git_status", {{"path", (base / "plain").string()}}, "not a git repository"},
        {"git_diff", {{"path", (base / "plain").string()}, {"file", "a"}}, "not a git repository"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command << " " << c.args.dump();
}

TEST_F(GitCommandsTest, APlainFolderInsideARepositoryIsNoRepositoryAndNothingChanges) {
    test::GitRepo repo(base / "repo");
    repo.git({"config", "user.name", "Tester"});
    repo.git({"config", "user.email", "tester@example.test"});
    repo.write("plain/tracked.txt", "committed\n");
    repo.write("top.txt", "top\n");
    repo.commit_all("first");
    repo.git({"branch", "other"});
    // Unsaved work of the enclosing repository: an edit, a staged edit and a new file.
    repo.write("plain/tracked.txt", "unsaved edit\n");
    repo.write("top.txt", "staged edit\n");
    repo.git({"add", "top.txt"});
    repo.write("plain/new.txt", "new\n");
    const std::string plain = (repo.path() / "plain").string();

    const auto snapshot = [&] {
        return repo.git({"rev-parse", "HEAD"}) + repo.git({"status", "--porcelain=v1"}) +
               repo.git({"branch", "--list"}) + repo.git({"worktree", "list", "--porcelain"}) +
               repo.git({"diff", "--cached"}) + tools::read_whole_file(repo.path() / ".git" / "index").value() +
               tools::read_whole_file(repo.path() / "plain" / "tracked.txt").value();
    };
    const std::string before = snapshot();
    const std::string head = repo.git({"rev-parse", "HEAD"});

    const json files = json::array({"tracked.txt", "plain/tracked.txt", "top.txt"});
    const std::pair<const char*, json> calls[] = {
        {"git_status", {{"path", plain}}},
        {"git_diff", {{"path", plain}}},
        {"git_diff", {{"path", plain}, {"file", "tracked.txt"}}},
        {"git_log", {{"path", plain}}},
        {"git_commit_files", {{"path", plain}, {"sha", "HEAD"}}},
        {"git_show_file", {{"path", plain}, {"filePath", plain + "/tracked.txt"}, {"revision", "HEAD"}}},
        {"git_branches", {{"path", plain}}},
        {"git_stage", {{"path", plain}, {"files", json::array()}}},
        {"git_stage", {{"path", plain}, {"files", files}}},
        {"git_unstage", {{"path", plain}, {"files", json::array()}}},
        {"git_discard", {{"path", plain}, {"files", files}}},
        {"git_commit", {{"path", plain}, {"message", "should not happen"}}},
        {"git_create_branch", {{"path", plain}, {"name", "made-here"}}},
        {"git_checkout_branch", {{"path", plain}, {"name", "other"}}},
        {"git_push", {{"path", plain}}},
        {"git_pull", {{"path", plain}}},
        {"gh_pr_list", {{"root", plain}, {"filter", "all"}}},
        {"gh_pr_view", {{"root", plain}, {"number", 1}}},
        {"worktree_create", {{"repoRoot", plain}, {"agentId", "agent"}, {"sessionId", "s"}, {"threadId", "t"}}},
    };
    // The status names the repository above (its path only); every other command just refuses.
    const std::string named = "not a git repository: the folder is inside the repository at " + repo.path().string();
    for (const auto& [command, args] : calls) {
        const std::string expected = std::string_view(command) == "git_status" ? named : "not a git repository";
        EXPECT_EQ(error_of(command, args), expected) << command << " " << args.dump();
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(call("worktree_list", json::object()).value_json, "[]");
    EXPECT_FALSE(fs::exists(base / ".kestrune-worktrees"));

    // The page then offers to initialise one: that makes a repository of the folder itself.
    ASSERT_TRUE(call("git_init", {{"path", plain}}).ok);
    EXPECT_TRUE(fs::is_directory(repo.path() / "plain" / ".git"));
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head);
}

TEST_F(GitCommandsTest, RepliesKeepTheRecordsMemberOrder) {
    test::GitRepo repo(base / "repo");
    repo.write("a.txt", "one\n1\n2\n3\n");
    repo.commit_all("first");
    repo.git({"mv", "a.txt", "b.txt"});
    repo.write("b.txt", "two\n1\n2\n3\n");
    repo.git({"add", "b.txt"});
    const std::string root = repo.path().string();

    auto status = call("git_status", {{"path", root}});
    ASSERT_TRUE(status.ok) << status.error;
    EXPECT_EQ(status.value_json,
              "{\"root\":" + json(root).dump() + ",\"branch\":\"main\",\"sha\":\"" + repo.head() +
                  "\",\"upstream\":null,\"ahead\":0,\"behind\":0,\"files\":[{\"path\":\"b.txt\",\"status_code\":\"R \","
                  "\"staged\":true,\"untracked\":false,\"modified\":false,\"added\":false,\"deleted\":false,"
                  "\"renamed\":true,\"orig_path\":\"a.txt\"}]}");

    auto diff = call("git_diff", {{"path", root}, {"staged", true}, {"file", "b.txt"}, {"origFile", "a.txt"}});
    ASSERT_TRUE(diff.ok) << diff.error;
    const std::string raw = repo.git({"diff", "--cached", "--unified=3", "--find-renames", "--", "b.txt", "a.txt"});
    EXPECT_EQ(diff.value_json, "{\"raw\":" + json(raw).dump() +
                                   ",\"truncated\":false,\"total_bytes\":" + std::to_string(raw.size()) +
                                   ",\"hunks\":[{\"file\":\"b.txt\",\"old_start\":1,\"old_count\":4,\"new_start\":1,"
                                   "\"new_count\":4,\"lines\":[\"-one\",\"+two\",\" 1\",\" 2\",\" 3\"]}]}");

    // Missing and null optional arguments take their defaults: the unstaged whole-tree diff.
    for (const json& args : {json{{"path", root}}, json{{"path", root}, {"staged", nullptr}, {"file", nullptr}}}) {
        auto tree = call("git_diff", args);
        ASSERT_TRUE(tree.ok) << tree.error;
        EXPECT_EQ(json::parse(tree.value_json)["raw"], repo.git({"diff", "HEAD", "--unified=3"}));
    }
}

TEST_F(GitCommandsTest, ShutdownEndsARunningGit) {
    test::GitRepo repo(base / "repo");
    // A git that would never end on its own.
    const fs::path pid_file = base / "pid";
    test::write_script(base / "bin" / "git", "#!/bin/sh\necho $$ > \"" + pid_file.string() + "\"\nexec sleep 300\n");
    const char* path = ::getenv("PATH");
    test::ScopedEnv fake_path("PATH", (base / "bin").string() + ":" + (path ? path : ""));

    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    ASSERT_TRUE(dispatcher.dispatch("git_status", Invocation{json{{"path", repo.path().string()}}.dump(), true},
                                    [promise](CommandReply r) { promise->set_value(std::move(r)); }));
    for (int i = 0; i < 2000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(pid_file));
    EXPECT_EQ(future.wait_for(100ms), std::future_status::timeout);  // no limit of its own

    EXPECT_TRUE(dispatcher.shutdown(30s));
    ASSERT_EQ(future.wait_for(1s), std::future_status::ready);
    CommandReply reply = future.get();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "cancelled");
    std::ifstream in(pid_file);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    // The child has been reaped: nothing of it is left.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

}  // namespace
}  // namespace kestrune::desktop
