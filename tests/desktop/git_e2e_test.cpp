// The git, gh and worktree commands on the real binary, headless, over the bridge, in repositories
// the test makes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"
#include "tools/path_sandbox.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;
// What a failure known only by its text carries beside it.
const json unclassified = {{"code", "unclassified"}, {"values", json::object()}};
namespace fs = std::filesystem;

using kestrune::test::bridge_call;

// The file's bytes; a test failure (an exception) when it cannot be read.
std::string read_text(const fs::path& path) { return tools::read_whole_file(path).value(); }

TEST(GitE2eTest, StatusAndDiffOverTheBridge) {
    test::isolate_git_config();
    test::TempDir dir("kestrune-git-e2e");
    test::GitRepo repo(fs::canonical(dir.path()) / "repo");
    repo.write("src/main.c", "int main(void) {\n    return 0;\n}\n");
    repo.commit_all("first");
    repo.write("src/main.c", "int main(void) {\n    return 1;\n}\n");
    repo.write("notes \u6587.txt", "a\nb\n");

    auto started = kestrune::test::start_app();
    ASSERT_TRUE(started);
    const auto& app = *started;
    auto call = [&](std::string_view command, const json& args) { return bridge_call(app, command, args); };

    auto [status_code, status] = call("git_status", {{"path", repo.path().string()}});
    ASSERT_EQ(status_code, 200) << status;
    EXPECT_EQ(status["root"], repo.path().string());
    EXPECT_EQ(status["branch"], "main");
    EXPECT_EQ(status["sha"], repo.head());
    EXPECT_EQ(status["upstream"], nullptr);
    ASSERT_EQ(status["files"].size(), 2u) << status;
    EXPECT_EQ(status["files"][0]["path"], "src/main.c");
    EXPECT_EQ(status["files"][0]["status_code"], " M");
    EXPECT_EQ(status["files"][1]["path"], "notes \u6587.txt");
    EXPECT_EQ(status["files"][1]["untracked"], true);

    auto [diff_code, diff] = call("git_diff", {{"path", repo.path().string()}, {"file", "src/main.c"}});
    ASSERT_EQ(diff_code, 200) << diff;
    EXPECT_EQ(diff["raw"], repo.git({"diff", "--unified=3", "--find-renames", "--", "src/main.c"}));
    EXPECT_EQ(diff["truncated"], false);
    ASSERT_EQ(diff["hunks"].size(), 1u);
    EXPECT_EQ(diff["hunks"][0]["file"], "src/main.c");
    EXPECT_EQ(diff["hunks"][0]["lines"], (json{" int main(void) {", "-    return 0;", "+    return 1;", " }"}));

    auto [untracked_code, untracked] =
        call("git_diff", {{"path", repo.path().string()}, {"file", "notes \u6587.txt"}, {"staged", true}});
    ASSERT_EQ(untracked_code, 200) << untracked;
    EXPECT_EQ(untracked["hunks"][0]["lines"], (json{"+a", "+b"}));

    auto [bad_code, bad] = call("git_status", {{"path", 1}});
    EXPECT_EQ(bad_code, 400);
    EXPECT_EQ(bad["error"].get<std::string>().rfind("invalid args `path` for command `git_status`", 0), 0u) << bad;
    // A plain folder inside the repository is not worked on: the one above it is only named.
    auto [inside_code, inside] = call("git_status", {{"path", (repo.path() / "src").string()}});
    EXPECT_EQ(inside_code, 400);
    EXPECT_EQ(inside,
              (json{{"error", "not a git repository: the folder is inside the repository at " + repo.path().string()},
                    {"failure", {{"code", "git_inside_repository"}, {"values", {{"path", repo.path().string()}}}}}}));
    auto [outside_code, outside] = call("git_diff", {{"path", app.home().string()}});
    EXPECT_EQ(outside_code, 400);
    EXPECT_EQ(outside, (json{{"error", std::string(tools::kHomeRefusedText)},
                             {"failure", {{"code", "folder_home_refused"}, {"values", json::object()}}}}));
}

TEST(GitE2eTest, StageUnstageDiscardAndCommitOverTheBridge) {
    test::isolate_git_config();
    test::TempDir dir("kestrune-git-e2e");
    test::GitRepo repo(fs::canonical(dir.path()) / "repo");
    repo.git({"config", "user.name", "Tester"});
    repo.git({"config", "user.email", "tester@example.test"});
    repo.write("a.txt", "a\n");
    repo.write("b.txt", "b\n");
    repo.commit_all("first");
    const std::string root = repo.path().string();
    repo.write("a.txt", "a2\n");
    repo.write("b.txt", "b2\n");

    auto started = kestrune::test::start_app();
    ASSERT_TRUE(started);
    const auto& app = *started;
    auto call = [&](std::string_view command, const json& args) { return bridge_call(app, command, args); };
    auto status = [&] { return repo.git({"status", "--porcelain=v1"}); };

    EXPECT_EQ(call("git_stage", {{"path", root}, {"files", json::array()}}).first, 200);
    EXPECT_EQ(status(), "M  a.txt\nM  b.txt\n");
    EXPECT_EQ(call("git_unstage", {{"path", root}, {"files", {"b.txt"}}}).first, 200);
    EXPECT_EQ(status(), "M  a.txt\n M b.txt\n");
    auto [discard_code, discard] = call("git_discard", {{"path", root}, {"files", {"b.txt"}}});
    EXPECT_EQ(discard_code, 200) << discard;
    EXPECT_EQ(status(), "M  a.txt\n");
    auto [commit_code, commit] = call("git_commit", {{"path", root}, {"message", "an error fixed"}});
    ASSERT_EQ(commit_code, 200) << commit;
    EXPECT_EQ(commit, repo.head());
    EXPECT_EQ(status(), "");
    auto [again_code, again] = call("git_commit", {{"path", root}, {"message", "nothing"}});
    EXPECT_EQ(again_code, 400);
    EXPECT_NE(again["error"].get<std::string>().find("nothing to commit"), std::string::npos) << again;
    auto [log_code, log] = call("git_log", {{"path", root}, {"maxCount", 1}});
    ASSERT_EQ(log_code, 200);
    EXPECT_EQ(log, (json::array({{{"sha", repo.head()},
                                  {"short_sha", repo.git({"rev-parse", "--short", "HEAD"}).substr(0, 7)},
                                  {"author", "Tester"},
                                  {"email", "tester@example.test"},
                                  {"timestamp", log[0]["timestamp"]},
                                  {"message", "an error fixed"}}})));
}

TEST(GitE2eTest, BranchesPushWorktreesAndPullRequestsOverTheBridge) {
    test::isolate_git_config();
    test::TempDir dir("kestrune-git-e2e");
    const fs::path base = fs::canonical(dir.path());
    test::GitRepo repo(base / "repo");
    repo.git({"config", "user.name", "Tester"});
    repo.git({"config", "user.email", "tester@example.test"});
    repo.write("README.md", "readme\n");
    repo.commit_all("first");
    test::GitRepo upstream(base / "upstream.git", true);
    repo.git({"remote", "add", "origin", upstream.path().string()});
    repo.git({"push", "-q", "-u", "origin", "main"});
    const std::string root = repo.path().string();
    // A gh first on PATH that writes its arguments to gh.log, one a line; "view" fails.
    const fs::path gh_log = base / "gh.log";
    test::write_script(base / "bin" / "gh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + gh_log.string() +
                                                "'\n[ \"$2\" = view ] && { echo ' no pull requests found ' >&2; "
                                                "exit 1; }\nprintf '[]\\n'\n");
    const char* path = ::getenv("PATH");
    test::AppProcessOptions options;
    options.env["PATH"] = (base / "bin").string() + ":" + (path ? path : "");

    auto started = test::AppProcess::start(options);
    ASSERT_TRUE(started.has_value()) << started.error().full_text();
    const auto& app = **started;
    auto call = [&](std::string_view command, const json& args) { return bridge_call(app, command, args); };
    const std::string short_id = repo.git({"rev-parse", "--short", "HEAD"}).substr(0, 7);

    // Branches: created, listed, checked out; a name is never an option or a path.
    ASSERT_EQ(call("git_create_branch", {{"path", root}, {"name", "feature"}}).first, 200);
    EXPECT_EQ(call("git_branches", {{"path", root}}),
              std::make_pair(200, json::array({{{"name", "feature"}, {"sha", short_id}, {"current", true}},
                                               {{"name", "main"}, {"sha", short_id}, {"current", false}}})));
    ASSERT_EQ(call("git_checkout_branch", {{"path", root}, {"name", "main"}}).first, 200);
    repo.write("README.md", "my edit\n");
    EXPECT_EQ(call("git_checkout_branch", {{"path", root}, {"name", "README.md"}}).first, 400);
    EXPECT_EQ(read_text(repo.path() / "README.md"), "my edit\n");
    EXPECT_EQ(call("git_create_branch", {{"path", root}, {"name", "-f"}}),
              std::make_pair(400, json{{"error", "invalid branch name: -f"}, {"failure", unclassified}}));
    repo.git({"checkout", "-q", "--detach", "HEAD"});
    EXPECT_EQ(call("git_branches", {{"path", root}}),
              std::make_pair(200, json::array({{{"name", "feature"}, {"sha", short_id}, {"current", false}},
                                               {{"name", "main"}, {"sha", short_id}, {"current", false}}})));
    repo.git({"checkout", "-q", "main"});

    // Push to the bare upstream: git's report on standard error is the answer.
    repo.commit_all("second");
    auto [push_code, pushed] = call("git_push", {{"path", root}});
    ASSERT_EQ(push_code, 200) << pushed;
    EXPECT_NE(pushed.get<std::string>().find("main -> main"), std::string::npos) << pushed;
    EXPECT_EQ(upstream.git({"rev-parse", "main"}), repo.head() + "\n");

    // A worktree beside the repository, on its own branch, listed, then removed with its branch.
    auto [made_code, made] = call("worktree_create", {{"repoRoot", root},
                                                      {"agentId", "0190f5a2-aaaa-7bbb-8ccc-dddddddddddd"},
                                                      {"sessionId", "session-1"},
                                                      {"threadId", "thread-1"}});
    ASSERT_EQ(made_code, 200) << made;
    const std::string folder = made["path"].get<std::string>();
    EXPECT_EQ(folder, (base / ".kestrune-worktrees" / made["id"].get<std::string>()).string());
    EXPECT_EQ(made["branch"], "zuv/agent-0190f5a2");
    EXPECT_EQ(read_text(fs::path(folder) / "README.md"), "my edit\n");
    EXPECT_EQ(call("worktree_list", json::object()), std::make_pair(200, json::array({made})));
    auto [outside_code, outside] = call("worktree_create", {{"repoRoot", base.string()},
                                                            {"agentId", "a"},
                                                            {"sessionId", "s"},
                                                            {"threadId", "thread-2"}});
    EXPECT_EQ(outside_code, 400);
    EXPECT_NE(outside["error"].get<std::string>().find("not a git repository"), std::string::npos) << outside;
    EXPECT_EQ(call("worktree_list", json::object()), std::make_pair(200, json::array({made})));
    EXPECT_EQ(call("worktree_remove", {{"threadId", "thread-1"}, {"repoRoot", root}}), std::make_pair(200, json()));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(repo.git({"branch", "--list", "zuv/*"}), "");
    EXPECT_EQ(call("worktree_remove", {{"threadId", "thread-1"}, {"repoRoot", root}}), std::make_pair(200, json()));
    EXPECT_EQ(call("worktree_list", json::object()), std::make_pair(200, json::array()));

    // Pull requests through the gh first on PATH: its output as a string, its error trimmed.
    EXPECT_EQ(call("gh_pr_list", {{"root", root}, {"filter", "review"}}), std::make_pair(200, json("[]\n")));
    EXPECT_EQ(read_text(gh_log), "pr\nlist\n--json\nnumber,title,author,state,isDraft,updatedAt,headRefName,"
                                 "reviewDecision\n--limit\n50\n--search\nreview-requested:@me\n");
    EXPECT_EQ(call("gh_pr_view", {{"root", root}, {"number", 7}}),
              std::make_pair(400, json{{"error", "no pull requests found"}, {"failure", unclassified}}));
    fs::remove(gh_log);
    const std::string missing = (base / "missing").string();
    EXPECT_EQ(call("gh_pr_list", {{"root", missing}, {"filter", "all"}}),
              std::make_pair(400, json{{"error", std::string(tools::kProjectRefusalStart) + missing +
                                                     " as a project: the folder does not exist"},
                                       {"failure", {{"code", "folder_missing"}, {"values", {{"folder", missing}}}}}}));
    EXPECT_FALSE(fs::exists(gh_log));  // gh never started
}

}  // namespace
}  // namespace kestrune::desktop
