// The repository probe and the git and gh runners against real git, and against stand-in
// programs first on PATH that show what the runners hand over and how they read the answers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/git_repo.hpp"
#include "support/proc_stat.hpp"
#include "support/temp_dir.hpp"
#include "tools/git_runner.hpp"
#include "tools/path_sandbox.hpp"

namespace kestrune::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The file's bytes, or nothing while it does not exist yet.
std::string runner_test_slurp(const fs::path& path) { return read_whole_file(path).value_or(""); }

class GitRunnerTest : public ::testing::Test {
protected:
    void SetUp() override { test::isolate_git_config(); }

    // A folder with stand-in programs, put first on PATH for the test's scope.
    void use_fake_bin() { path_.emplace("PATH", (bin_ / "").string() + ":" + saved_path()); }
    static std::string saved_path() {
        const char* p = ::getenv("PATH");
        return p ? p : "";
    }

    test::TempDir dir{"kestrune-git-runner"};
    fs::path base = fs::canonical(dir.path());
    fs::path bin_ = base / "bin";
    std::optional<test::ScopedEnv> path_;
    core::CancellationToken cancel;
};

TEST_F(GitRunnerTest, FindsTheInnermostRepositorySpelledAsGiven) {
    test::GitRepo outer(base / "outer");
    test::GitRepo inner(base / "outer" / "libs" / "inner");
    fs::create_directories(base / "outer" / "src" / "deep");
    fs::create_directories(base / "linked" / "sub");
    std::ofstream(base / "linked" / ".git") << "gitdir: " << (outer.path() / ".git").string() << "\n";
    fs::create_directories(base / "via-link");
    fs::create_symlink(outer.path() / ".git", base / "via-link" / ".git");
    fs::create_directories(base / "dangling" / "x");
    fs::create_symlink(base / "nowhere", base / "dangling" / ".git");
    fs::create_directories(base / "plain");

    const fs::path cwd = fs::current_path();
    fs::current_path(base);
    struct Case {
        fs::path start;
        std::optional<fs::path> root;
    };
    const Case cases[] = {
        {base / "outer" / "src" / "deep", base / "outer"},
        {base / "outer" / "libs" / "inner" / "x", base / "outer" / "libs" / "inner"},  // innermost wins
        {base / "outer" / "no" / "such" / "folder", base / "outer"},                    // resolved through an ancestor
        {base / "outer" / "src" / ".." / "src", base / "outer" / "src" / ".."},          // spelled as given
        {base / "linked" / "sub", base / "linked"},                                       // ".git" as a file
        {base / "via-link", base / "via-link"},                                           // a link is followed
        {base / "dangling" / "x", std::nullopt},                                          // ...and must lead somewhere
        {base / "plain", std::nullopt},
        {fs::path("outer/src"), fs::path("outer")},  // relative: shortened through its own parts only
        {fs::path("plain"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_git_root(c.start), c.root) << c.start;
    fs::current_path(cwd);
}

TEST_F(GitRunnerTest, RealGitAnswersAndExitStatus) {
    test::GitRepo repo(base / "repo");
    repo.write("a.txt", "one\n");
    repo.commit_all("first");

    auto clean = run_git(repo.path(), {"diff"}, cancel);
    ASSERT_TRUE(clean.has_value());
    EXPECT_EQ(clean->text, "");
    EXPECT_EQ(clean->exit_code, 0);

    auto failing = run_git(repo.path(), {"rev-parse", "no-such-ref"}, cancel);
    ASSERT_TRUE(failing.has_value());
    EXPECT_TRUE(failing->ok);  // the plain runner never fails; the status tells
    EXPECT_NE(failing->exit_code.value_or(0), 0);
    // rev-parse echoes the unknown name on stdout; the reason is on stderr.
    auto show = run_git(repo.path(), {"show", "no-such-ref"}, cancel);
    ASSERT_TRUE(show.has_value());
    EXPECT_TRUE(show->text.starts_with("fatal:")) << show->text;
    EXPECT_EQ(show->exit_code, 128);

    auto checked = run_git_checked(repo.path(), {"show", "no-such-ref"}, cancel);
    ASSERT_TRUE(checked.has_value());
    EXPECT_FALSE(checked->ok);
    EXPECT_TRUE(checked->text.starts_with("fatal: ambiguous argument 'no-such-ref'")) << checked->text;
    EXPECT_FALSE(checked->text.ends_with("\n"));
    EXPECT_EQ(checked->exit_code, 128);
}

// A status leaves the index alone (plain git, given the same stale file, rewrites it), so it never
// holds the index's lock.
TEST_F(GitRunnerTest, StatusNeverRewritesTheIndex) {
    test::GitRepo repo(base / "repo");
    repo.write("a.txt", "one\n");
    repo.commit_all("first");
    const fs::path file = repo.path() / "a.txt";
    const fs::path index = repo.path() / ".git" / "index";
    fs::last_write_time(file, fs::last_write_time(file) + 10s);

    const std::string before = runner_test_slurp(index);
    ASSERT_TRUE(run_git(repo.path(), {"status", "--porcelain=v1", "-z"}, cancel).has_value());
    ASSERT_TRUE(run_git_checked(repo.path(), {"status", "--porcelain"}, cancel).has_value());
    EXPECT_EQ(runner_test_slurp(index), before);

    ASSERT_TRUE(run_captured("git", repo.path(), {"status", "--porcelain"}, {}, RunLimits{}).has_value());
    EXPECT_NE(runner_test_slurp(index), before) << "plain git status no longer refreshes the index";
}

// Another git holding the index (a diff refreshing it, a commit): a stage waits for the lock to go
// instead of failing; a lock that stays is answered with git's own words.
TEST_F(GitRunnerTest, AStageWaitsOutAnotherGitsIndexLock) {
    test::GitRepo repo(base / "repo");
    repo.write("a.txt", "one\n");
    repo.commit_all("first");
    repo.write("a.txt", "two\n");
    const fs::path lock = repo.path() / ".git" / "index.lock";

    { std::ofstream(lock) << ""; }
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        fs::remove(lock);
    });
    auto staged = run_git_checked(repo.path(), {"add", "--", "a.txt"}, cancel);
    release.join();
    ASSERT_TRUE(staged.has_value());
    EXPECT_TRUE(staged->ok) << staged->text;
    auto cached = run_git_checked(repo.path(), {"diff", "--cached", "--name-only"}, cancel);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->text, "a.txt\n");

    repo.write("a.txt", "three\n");
    { std::ofstream(lock) << ""; }
    auto refused = run_git_checked(repo.path(), {"add", "--", "a.txt"}, cancel);
    fs::remove(lock);
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->ok);
    EXPECT_NE(refused->text.find("index.lock': File exists"), std::string::npos) << refused->text;

    // A cancel during the wait ends it as a cancel.
    { std::ofstream(lock) << ""; }
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        cancel.cancel();
    });
    auto cancelled = run_git_checked(repo.path(), {"add", "--", "a.txt"}, cancel);
    canceller.join();
    fs::remove(lock);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind(), "cancelled");
}

TEST_F(GitRunnerTest, ProgramsMissingFromPathAreAnsweredNotThrown) {
    fs::create_directories(bin_);
    test::ScopedEnv empty_path("PATH", bin_.string());
    struct Case {
        const char* name;
        core::Result<RunnerAnswer> answer;
        bool ok;
        std::string text;
    };
    const Case cases[] = {
        {"run_git", run_git(base, {"status"}, cancel), true, "error: program not found"},
        {"run_git_checked", run_git_checked(base, {"status"}, cancel), false, "failed to run git: program not found"},
        {"run_gh", run_gh(base, {"pr", "list"}, cancel), false, "failed to run gh: program not found"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.answer.has_value()) << c.name;
        EXPECT_EQ(c.answer->ok, c.ok) << c.name;
        EXPECT_EQ(c.answer->text, c.text) << c.name;
        EXPECT_FALSE(c.answer->exit_code.has_value()) << c.name;
        EXPECT_EQ(c.answer->start_error, "program not found") << c.name;
    }
}

TEST_F(GitRunnerTest, AnswersFollowEachRunnersRules) {
    // The stand-ins print what the case asks for and exit with its status.
    const char* script = "#!/bin/sh\nprintf '%b' \"$FAKE_OUT\"\nprintf '%b' \"$FAKE_ERR\" >&2\nexit \"$FAKE_EXIT\"\n";
    test::write_script(bin_ / "git", script);
    test::write_script(bin_ / "gh", script);
    use_fake_bin();
    enum Runner { git, checked, gh };
    struct Case {
        Runner runner;
        std::string out, err;
        int exit;
        bool ok;
        std::string text;
    };
    const Case cases[] = {
        // run_git: stdout when there is any, else stderr; nothing trimmed, the status not read.
        {git, "a\n", "w\n", 0, true, "a\n"},
        {git, "", "fatal: no\n", 128, true, "fatal: no\n"},
        {git, "", "", 1, true, ""},
        // run_git_checked: a warning is joined after the output, on a line of its own.
        {checked, "out", "warn\n", 0, true, "out\nwarn\n"},
        {checked, "out\n", "warn\n", 0, true, "out\nwarn\n"},
        {checked, "", "warn\n", 0, true, "warn\n"},
        {checked, " out \n", " \n", 0, true, " out \n"},  // a blank stderr is no warning
        {checked, "o\n", "  bad thing \n", 1, false, "bad thing"},
        {checked, "  only out\n", " \n", 2, false, "only out"},
        {checked, "", "", 1, false, ""},
        // run_gh: success is stdout alone.
        {gh, "[]\n", "A new release of gh is available\n", 0, true, "[]\n"},
        {gh, "", "", 0, true, ""},
        {gh, "partial\n", "  HTTP 401: Bad credentials \n", 1, false, "HTTP 401: Bad credentials"},
        {gh, "  no stderr \n", "", 4, false, "no stderr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.runner) + " out=" + c.out + " err=" + c.err);
        test::ScopedEnv out("FAKE_OUT", c.out), err("FAKE_ERR", c.err), code("FAKE_EXIT", std::to_string(c.exit));
        auto answer = c.runner == git       ? run_git(base, {"x"}, cancel)
                      : c.runner == checked ? run_git_checked(base, {"x"}, cancel)
                                            : run_gh(base, {"x"}, cancel);
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
        EXPECT_EQ(answer->ok, c.ok);
        EXPECT_EQ(answer->text, c.text);
        EXPECT_EQ(answer->exit_code, c.exit);
    }
}

TEST_F(GitRunnerTest, ChildrenGetTheirArgumentsEnvironmentAndNothingToRead) {
    // Each stand-in records its argv, its environment additions and what it could read on stdin.
    const char* script =
        "#!/bin/sh\n"
        "log=\"$FAKE_LOG\"\n"
        "printf '%s|' \"$(basename \"$0\")\" \"$(pwd)\" \"$@\" >> \"$log\"\n"
        "printf 'prompt=%s locks=%s gh_prompt=%s notifier=%s stdin=%s\\n' \"${GIT_TERMINAL_PROMPT-unset}\" "
        "\"${GIT_OPTIONAL_LOCKS-unset}\" \"${GH_PROMPT_DISABLED-unset}\" \"${GH_NO_UPDATE_NOTIFIER-unset}\" \"$(cat)\" "
        ">> \"$log\"\n";
    test::write_script(bin_ / "git", script);
    test::write_script(bin_ / "gh", script);
    use_fake_bin();
    const fs::path log = base / "log.txt";
    test::ScopedEnv log_env("FAKE_LOG", log.string());
    test::ScopedEnv no_prompt("GIT_TERMINAL_PROMPT", std::nullopt), no_gh_prompt("GH_PROMPT_DISABLED", std::nullopt),
        no_notifier("GH_NO_UPDATE_NOTIFIER", std::nullopt), no_locks("GIT_OPTIONAL_LOCKS", std::nullopt);
    fs::create_directories(base / "work dir");

    const std::vector<std::string> args = {"--", "--cached", "a b", "$(x)", "*", "\"q\""};
    ASSERT_TRUE(run_git(base / "work dir", args, cancel).has_value());
    ASSERT_TRUE(run_git_checked(base / "work dir", args, cancel).has_value());
    ASSERT_TRUE(run_gh(base / "work dir", {"pr", "view", "7", "--json", "title"}, cancel).has_value());
    const std::string dir_text = (base / "work dir").string();
    const std::string git_line =
        "git|" + dir_text + "|--|--cached|a b|$(x)|*|\"q\"|prompt=0 locks=0 gh_prompt=unset notifier=unset stdin=\n";
    const std::string gh_line =
        "gh|" + dir_text + "|pr|view|7|--json|title|prompt=unset locks=unset gh_prompt=1 notifier=1 stdin=\n";
    EXPECT_EQ(runner_test_slurp(log), git_line + git_line + gh_line);
}

TEST_F(GitRunnerTest, ChildLeadsItsOwnSessionAndACancelEndsItsGroup) {
    test::write_script(bin_ / "git", "#!/bin/sh\necho $$\ncat /proc/$$/stat\n");
    use_fake_bin();
    auto answer = run_git(base, {"status"}, cancel);
    ASSERT_TRUE(answer.has_value());
    std::istringstream lines(answer->text);
    long pid = 0;
    lines >> pid;
    std::string line;
    std::getline(lines >> std::ws, line);
    auto stat = test::parse_proc_stat(line);
    ASSERT_TRUE(stat.has_value()) << answer->text;
    const long session = stat->session, pgrp = stat->pgrp;
    EXPECT_EQ(session, pid);  // a session leader: no terminal of ours to stop it on
    EXPECT_EQ(pgrp, pid);
    EXPECT_NE(session, ::getsid(0));

    // A run that would take for ever, with a background child of its own, ends with the token.
    const fs::path pid_file = base / "pid";
    test::write_script(bin_ / "git", "#!/bin/sh\nsleep 300 &\necho $$ > \"" + pid_file.string() + "\"\nwait\n");
    std::thread canceller([&] {
        for (int i = 0; i < 2000 && runner_test_slurp(pid_file).empty(); ++i) std::this_thread::sleep_for(5ms);
        cancel.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    auto cancelled = run_git(base, {"push"}, cancel);
    canceller.join();
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().message(), kRunCancelledText);
    EXPECT_EQ(cancelled.error().kind(), "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    const pid_t group = static_cast<pid_t>(std::stol(runner_test_slurp(pid_file)));
    EXPECT_TRUE(test::group_gone(group));

    // The other runners end the same way.
    test::write_script(bin_ / "gh", "#!/bin/sh\nsleep 300\n");
    core::CancellationToken done;
    done.cancel();
    EXPECT_FALSE(run_git_checked(base, {"push"}, done).has_value());
    EXPECT_FALSE(run_gh(base, {"pr"}, done).has_value());
}

}  // namespace
}  // namespace kestrune::tools
