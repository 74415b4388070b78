// Pull requests through gh: the argument lists seen by a stand-in gh first on PATH, its answers
// passed on as they stand, and Debian's real gh without a login.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_root.hpp"
#include "tools/github_pr.hpp"
#include "tools/path_sandbox.hpp"

namespace kestrune::tools {
namespace {

namespace fs = std::filesystem;

// The file's bytes; a test failure (an exception) when it cannot be read.
std::string read_text(const fs::path& path) { return tools::read_whole_file(path).value(); }

class GithubPrTest : public ::testing::Test {
protected:
    // A gh that writes one argument a line, then its working folder and prompt settings, to `log_`.
    void fake_gh(std::string_view answer) {
        test::write_script(base / "bin" / "gh",
                           "#!/bin/sh\n: > '" + log_.string() + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                               log_.string() + "'; done\necho \"cwd=$(pwd) prompt=$GH_PROMPT_DISABLED notifier=" +
                               "$GH_NO_UPDATE_NOTIFIER\" >> '" + log_.string() + "'\n" + std::string(answer));
        const char* path = ::getenv("PATH");
        path_.emplace("PATH", (base / "bin").string() + ":" + (path ? path : ""));
    }
    std::vector<std::string> logged() const {
        std::vector<std::string> lines;
        std::istringstream in(read_text(log_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    test::TempDir dir{"kestrune-gh-pr"};
    fs::path base = fs::canonical(dir.path());
    // gh runs only in a repository: the fixture's folder is marked as one.
    bool marked = fs::create_directories(base / ".git");
    fs::path log_ = base / "gh.log";
    std::optional<test::ScopedEnv> path_;
    core::CancellationToken cancel;
};

TEST_F(GithubPrTest, ListArgumentsForEachFilter) {
    fake_gh("printf '[]\\n'\necho 'a warning' >&2\n");
    const std::vector<std::string> list = {"pr",     "list",
                                           "--json", "number,title,author,state,isDraft,updatedAt,headRefName,reviewDecision",
                                           "--limit", "50"};
    const std::string tail = "cwd=" + base.string() + " prompt=1 notifier=1";
    struct Case {
        std::string filter;
        std::vector<std::string> extra;
    };
    const Case cases[] = {{"all", {}},
                          {"", {}},
                          {"Mine", {}},
                          {"mine ", {}},
                          {"REVIEW", {}},
                          {"mine", {"--author", "@me"}},
                          {"review", {"--search", "review-requested:@me"}}};
    for (const auto& c : cases) {
        auto answer = list_pull_requests(test::workspace_root_at(base), c.filter, cancel);
        ASSERT_TRUE(answer.has_value()) << answer.error().full_text();
        EXPECT_EQ(*answer, "[]\n");  // standard output alone, untrimmed
        auto expected = list;
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        expected.push_back(tail);
        EXPECT_EQ(logged(), expected) << "filter '" << c.filter << "'";
    }
}

TEST_F(GithubPrTest, ViewArgumentsAndFailures) {
    fake_gh("printf '{\"number\": 42}'\n");
    auto viewed = view_pull_request(test::workspace_root_at(base), 42, cancel);
    ASSERT_TRUE(viewed.has_value()) << viewed.error().full_text();
    EXPECT_EQ(*viewed, "{\"number\": 42}");
    EXPECT_EQ(logged(), (std::vector<std::string>{"pr", "view", "42", "--json",
                                                  "number,title,body,author,state,baseRefName,headRefName,additions,"
                                                  "deletions,changedFiles,url,updatedAt",
                                                  "cwd=" + base.string() + " prompt=1 notifier=1"}));

    fake_gh("echo 'partial' \necho '  no pull requests found for branch \"x\"  ' >&2\nexit 1\n");
    EXPECT_EQ(view_pull_request(test::workspace_root_at(base), 7, cancel).error().message(),
              "no pull requests found for branch \"x\"");

    fs::remove(log_);
    test::write_script(base / "file", "");
    // A folder that is no repository itself: gh never looks for one above it.
    fs::create_directories(base / "plain");
    EXPECT_EQ(list_pull_requests(test::workspace_root_at(base / "plain"), "all", cancel).error().message(),
              "not a git repository");
    EXPECT_EQ(view_pull_request(test::workspace_root_at(base / "plain"), 1, cancel).error().message(),
              "not a git repository");
    EXPECT_FALSE(fs::exists(log_));  // gh never started
}

TEST_F(GithubPrTest, RealGhWithoutALoginFailsAtOnce) {
    if (!fs::exists("/usr/bin/gh")) GTEST_SKIP() << "Debian's gh is not installed";
    fs::create_directories(base / "home");
    test::ScopedEnv home("HOME", (base / "home").string());
    test::ScopedEnv config("XDG_CONFIG_HOME", (base / "home" / ".config").string());
    test::ScopedEnv gh_config("GH_CONFIG_DIR", std::nullopt);
    test::ScopedEnv gh_token("GH_TOKEN", std::nullopt);
    test::ScopedEnv github_token("GITHUB_TOKEN", std::nullopt);
    test::ScopedEnv enterprise_token("GH_ENTERPRISE_TOKEN", std::nullopt);
    test::ScopedEnv host("GH_HOST", std::nullopt);
    // Under a CI runner gh asks for GH_TOKEN instead of pointing at "gh auth login".
    test::ScopedEnv ci("CI", std::nullopt);
    test::ScopedEnv build_number("BUILD_NUMBER", std::nullopt);
    test::ScopedEnv run_id("RUN_ID", std::nullopt);
    test::isolate_git_config();
    test::GitRepo repo(base / "repo");
    auto listed = list_pull_requests(test::workspace_root_at(repo.path()), "all", cancel);
    ASSERT_FALSE(listed.has_value());
    EXPECT_NE(listed.error().message().find("gh auth login"), std::string::npos) << listed.error().message();
}

}  // namespace
}  // namespace kestrune::tools
