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

}  // namespace
}  // namespace kestrune::desktop
