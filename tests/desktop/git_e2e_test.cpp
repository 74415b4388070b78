// git_status and git_diff on the real binary, headless, over the bridge, in a repository the test
// makes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "support/app_process.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(GitE2eTest, StatusAndDiffOverTheBridge) {
    test::isolate_git_config();
    test::TempDir dir("kestrune-git-e2e");
    test::GitRepo repo(fs::canonical(dir.path()) / "repo");
    repo.write("src/main.c", "int main(void) {\n    return 0;\n}\n");
    repo.commit_all("first");
    repo.write("src/main.c", "int main(void) {\n    return 1;\n}\n");
    repo.write("notes \u6587.txt", "a\nb\n");

    auto started = test::AppProcess::start();
    ASSERT_TRUE(started.has_value()) << started.error().full_text();
    const auto& app = **started;
    auto call = [&](std::string_view command, const json& args) {
        auto reply = app.invoke(command, args.dump());
        EXPECT_TRUE(reply.has_value()) << command;
        return reply ? std::make_pair(reply->status, json::parse(reply->body, nullptr, false))
                     : std::make_pair(0, json());
    };

    auto [status_code, status] = call("git_status", {{"path", (repo.path() / "src").string()}});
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
    auto [outside_code, outside] = call("git_diff", {{"path", app.home().string()}});
    EXPECT_EQ(outside_code, 400);
    EXPECT_EQ(outside, (json{{"error", "not a git repository"}}));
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

    auto started = test::AppProcess::start();
    ASSERT_TRUE(started.has_value()) << started.error().full_text();
    const auto& app = **started;
    auto call = [&](std::string_view command, const json& args) {
        auto reply = app.invoke(command, args.dump());
        EXPECT_TRUE(reply.has_value()) << command;
        return reply ? std::make_pair(reply->status, json::parse(reply->body, nullptr, false))
                     : std::make_pair(0, json());
    };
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

}  // namespace
}  // namespace kestrune::desktop
