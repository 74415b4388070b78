// Changing a repository with real git: stage, unstage, discard and commit; init, branches, push and
// pull against a bare upstream, and a pull that would need a password.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "support/fake_http_server.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_root.hpp"
#include "tools/git_changes.hpp"
#include "tools/path_sandbox.hpp"

namespace kestrune::tools {
namespace {

namespace fs = std::filesystem;

// The code git's words were read into, or "" for a failure known only by its text.
std::string failure_code(const core::Error& error) {
    return error.failure() ? std::string(core::as_str(error.failure()->code)) : std::string();
}

// The file's bytes; a test failure (an exception) when it cannot be read.
std::string read_text(const fs::path& path) { return tools::read_whole_file(path).value(); }

// Each test starts with its own repository holding one commit of three files. The members build on
// one another in declaration order, from the temporary folder to the workspace root, and are
// destroyed in reverse, so the folder goes after the repository inside it.
class GitChangesTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::isolate_git_config();
        // The commits made by the code under test need an identity of their own.
        repo.git({"config", "user.name", "Tester"});
        repo.git({"config", "user.email", "tester@example.test"});
        repo.write("a.txt", "a\n");
        repo.write("b.txt", "b\n");
        repo.write("README.md", "readme\n");
        repo.commit_all("first");
    }
    std::string status() const { return repo.git({"status", "--porcelain=v1"}); }

    test::TempDir dir{"kestrune-git-changes"};
    // canonical fails on a path that does not exist, so dir must be declared, and thereby created,
    // before this.
    fs::path base = fs::canonical(dir.path());
    test::GitRepo repo{base / "repo"};
    WorkspaceRoot root = test::workspace_root_at(repo.path());
    core::CancellationToken cancel;
};

TEST_F(GitChangesTest, StageAndUnstage) {
    repo.write("a.txt", "a2\n");
    repo.write("-n", "dash\n");
    repo.write("new.txt", "n\n");
    // Files are relative to the root; "-n" is a file, not an option.
    ASSERT_TRUE(stage_files(root, {"a.txt", "-n"}, cancel).has_value());
    // new.txt was not named and stays untracked.
    EXPECT_EQ(status(), "A  -n\nM  a.txt\n?? new.txt\n");
    ASSERT_TRUE(unstage_files(root, {"-n"}, cancel).has_value());
    // A new file taken out of the index becomes untracked again, while the edit to a.txt, not
    // named here, stays staged.
    EXPECT_EQ(status(), "M  a.txt\n?? -n\n?? new.txt\n");
    // An empty list means everything, untracked files included.
    ASSERT_TRUE(stage_files(root, {}, cancel).has_value());
    EXPECT_EQ(status(), "A  -n\nM  a.txt\nA  new.txt\n");
    ASSERT_TRUE(unstage_files(root, {}, cancel).has_value());
    // Only the index was reset: the edit to a.txt and both new files are still on disk.
    EXPECT_EQ(status(), " M a.txt\n?? -n\n?? new.txt\n");

    auto missing = stage_files(root, {"missing.txt"}, cancel);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "fatal: pathspec 'missing.txt' did not match any files");
    // base is the folder around the repository and belongs to none itself.
    EXPECT_EQ(stage_files(test::workspace_root_at(base), {}, cancel).error().message(), "not a git repository");
}

TEST_F(GitChangesTest, DiscardRestoresTrackedFilesAndRefusesUntrackedOnes) {
    // a.txt is edited only in the working tree, while b.txt is edited and staged too, so
    // discarding has to restore both the index and the file.
    repo.write("a.txt", "edited\n");
    repo.write("b.txt", "edited\n");
    repo.git({"add", "b.txt"});
    repo.write("u.txt", "untracked\n");

    // Unlike staging and unstaging, an empty list is refused rather than taken as everything,
    // since discarded edits cannot be brought back.
    EXPECT_EQ(discard_files(root, {}, cancel).error().message(), "discard requires at least one tracked file");
    // The order with a.txt first matters most: restoring file by file would already have lost its
    // edit before u.txt was refused. The whole list has to be checked before anything is restored.
    for (const auto& files : {std::vector<std::string>{"a.txt", "u.txt"}, std::vector<std::string>{"u.txt", "a.txt"}}) {
        EXPECT_EQ(discard_files(root, files, cancel).error().message(), "cannot discard untracked file: u.txt");
        EXPECT_EQ(read_text(repo.path() / "a.txt"), "edited\n");  // nothing restored
    }
    ASSERT_TRUE(discard_files(root, {"a.txt", "b.txt"}, cancel).has_value());
    EXPECT_EQ(read_text(repo.path() / "a.txt"), "a\n");
    EXPECT_EQ(read_text(repo.path() / "b.txt"), "b\n");
    // No line for b.txt means that its staged edit is gone as well.
    EXPECT_EQ(status(), "?? u.txt\n");

    auto unknown = discard_files(root, {"nothing.txt"}, cancel);
    ASSERT_FALSE(unknown.has_value());
    // A name that is neither tracked nor on disk is not called untracked; git's own pathspec error
    // comes through.
    EXPECT_EQ(unknown.error().message(), "error: pathspec 'nothing.txt' did not match any file(s) known to git");
}

TEST_F(GitChangesTest, CommitAnswersTheNewHeadAndFailsWhenGitDeclines) {
    const std::string before = repo.head();
    auto nothing = commit_changes(root, "empty", cancel);
    ASSERT_FALSE(nothing.has_value());
    // git puts other text, such as the branch name, around these words, so they are searched for
    // instead of compared whole.
    EXPECT_NE(nothing.error().message().find("nothing to commit"), std::string::npos) << nothing.error().message();
    EXPECT_EQ(failure_code(nothing.error()), "git_nothing_to_commit");
    EXPECT_EQ(repo.head(), before);

    repo.write("a.txt", "changed\n");
    repo.git({"add", "a.txt"});
    // The message contains "error" on purpose: success must not be judged by words in git's
    // output, which repeats the commit's subject.
    auto made = commit_changes(root, "fix the error in a.txt", cancel);
    ASSERT_TRUE(made.has_value()) << made.error().full_text();
    // The answer is the full hash of the new commit, without a trailing newline.
    EXPECT_EQ(*made, repo.head());
    EXPECT_NE(*made, before);
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "fix the error in a.txt\n");
}

TEST_F(GitChangesTest, InitCreatesARepositoryOnlyInAFolder) {
    const fs::path folder = base / "fresh";
    fs::create_directories(folder);
    auto made = init_repository(test::workspace_root_at(folder), cancel);
    ASSERT_TRUE(made.has_value()) << made.error().full_text();
    EXPECT_NE(made->find("Initialized empty Git repository"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(folder / ".git"));
    // Inside a repository it runs there all the same.
    fs::create_directories(repo.path() / "inner");
    // git accepts a new repository nested in an existing one, so the enclosing repository is no
    // reason to refuse.
    EXPECT_TRUE(init_repository(test::workspace_root_at(repo.path() / "inner"), cancel).has_value());
    EXPECT_TRUE(fs::exists(repo.path() / "inner" / ".git"));

    // A missing folder or a file never becomes a folder to initialise.
    for (const fs::path& bad : {base / "missing", repo.path() / "a.txt"}) {
        // The refusal comes from the root check, so initialisation is not even tried for these two
        // paths.
        EXPECT_FALSE(check_workspace_root(bad.string(), {}).has_value()) << bad;
        EXPECT_FALSE(fs::exists(bad / ".git"));
    }
    EXPECT_FALSE(fs::exists(base / "missing"));
}

TEST_F(GitChangesTest, BranchesAreNamesNeverOptionsOrPaths) {
    auto created = create_branch(root, "feature", cancel);
    ASSERT_TRUE(created.has_value()) << created.error().full_text();
    // Creating a branch also switches to it, which is why the test has to check out main again
    // below.
    EXPECT_EQ(repo.git({"branch", "--show-current"}), "feature\n");
    auto again = create_branch(root, "feature", cancel);
    EXPECT_EQ(again.error().message(), "fatal: a branch named 'feature' already exists");
    ASSERT_TRUE(checkout_branch(root, "main", cancel).has_value());
    EXPECT_EQ(repo.git({"branch", "--show-current"}), "main\n");

    // A leading dash would make git read the name as an option; checkout -f, for one, throws local
    // edits away. The message has no "fatal:" prefix because it is not git's.
    EXPECT_EQ(create_branch(root, "-f", cancel).error().message(), "invalid branch name: -f");
    EXPECT_EQ(checkout_branch(root, "--orphan=x", cancel).error().message(), "invalid branch name: --orphan=x");
    // A file's name is not a branch: the user's edit stays.
    repo.write("README.md", "my edit\n");
    // Plain "git checkout README.md" would restore the file from the index and lose the edit, so
    // the name has to be taken strictly as a branch.
    auto file = checkout_branch(root, "README.md", cancel);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(read_text(repo.path() / "README.md"), "my edit\n");
    // The list shows that the refused names left no branch behind and that main is still the
    // current one.
    EXPECT_EQ(repo.git({"branch", "--list"}), "  feature\n* main\n");
}

TEST_F(GitChangesTest, PushAndPullThroughABareUpstream) {
    test::GitRepo upstream(base / "upstream.git", true);
    repo.git({"remote", "add", "origin", upstream.path().string()});
    // -u records origin/main as the upstream of main. push_branch and pull_branch are given
    // neither a remote nor a branch, so they depend on that setting.
    repo.git({"push", "-u", "origin", "main"});
    repo.write("a.txt", "pushed\n");
    repo.commit_all("second");
    auto pushed = push_branch(root, cancel);
    ASSERT_TRUE(pushed.has_value()) << pushed.error().full_text();
    EXPECT_NE(pushed->find("main -> main"), std::string::npos) << *pushed;  // git reports on standard error
    // Read from the bare repository itself, so the commit is known to have arrived there.
    EXPECT_EQ(upstream.git({"rev-parse", "main"}), repo.head() + "\n");

    const fs::path other = base / "other";
    // A second working copy plays another developer whose commits reach the upstream first.
    test::run_test_git(base, {"clone", upstream.path().string(), other.string()});
    test::GitRepo clone_side(other);
    clone_side.write("c.txt", "from the clone\n");
    clone_side.commit_all("third");
    clone_side.git({"push"});
    // Appending an empty component leaves a trailing separator on the path, so a root written as
    // "repo/" is covered too.
    auto pulled = pull_branch(test::workspace_root_at(repo.path() / ""), cancel);
    ASSERT_TRUE(pulled.has_value()) << pulled.error().full_text();
    EXPECT_EQ(read_text(repo.path() / "c.txt"), "from the clone\n");

    // The upstream moved on meanwhile: the push is refused until the changes are pulled.
    clone_side.git({"pull"});
    clone_side.write("d.txt", "again from the clone\n");
    clone_side.commit_all("fourth");
    clone_side.git({"push"});
    // Both sides now have a commit the other lacks: "fourth" upstream and "fifth" here. The push
    // is no fast-forward, and git refuses it.
    repo.write("a.txt", "not pulled yet\n");
    repo.commit_all("fifth");
    auto behind = push_branch(root, cancel);
    ASSERT_FALSE(behind.has_value());
    EXPECT_EQ(failure_code(behind.error()), "git_rejected") << behind.error().message();

    // Nothing upstream: git's trimmed error.
    test::GitRepo lonely(base / "lonely");
    lonely.write("x", "x");
    lonely.commit_all("x");
    auto refused = push_branch(test::workspace_root_at(lonely.path()), cancel);
    ASSERT_FALSE(refused.has_value());
    // Only the start is compared, because git follows this line with advice on adding a remote.
    EXPECT_EQ(refused.error().message().rfind("fatal: No configured push destination.", 0), 0u);
    EXPECT_EQ(failure_code(refused.error()), "git_no_remote");
}

TEST_F(GitChangesTest, APullThatNeedsAPasswordFailsInsteadOfAsking) {
    // With neither helper program named in the environment, git has only the terminal left to ask
    // for a user name.
    test::ScopedEnv no_askpass("GIT_ASKPASS", std::nullopt);
    test::ScopedEnv no_ssh_askpass("SSH_ASKPASS", std::nullopt);
    test::FakeHttpServer server([](const test::RecordedRequest&) {
        // The challenge header makes git look for credentials instead of giving up on the 401 at
        // once.
        return test::ScriptedResponse::text(401, "no").with_header("WWW-Authenticate", "Basic realm=\"git\"");
    });
    repo.git({"remote", "add", "origin", server.url("/repo.git")});
    // These two settings are what push -u would record. They are written by hand because nothing
    // can be pushed to this server.
    repo.git({"config", "branch.main.remote", "origin"});
    repo.git({"config", "branch.main.merge", "refs/heads/main"});
    auto pulled = pull_branch(root, cancel);
    ASSERT_FALSE(pulled.has_value());
    EXPECT_NE(pulled.error().message().find("could not read Username"), std::string::npos)
        << pulled.error().message();
    EXPECT_EQ(failure_code(pulled.error()), "git_auth_failed");
    // Shows that git did reach the server, so the failure comes from the challenge and not from a
    // connection that was never made.
    EXPECT_GE(server.request_count(), 1u);
}

}  // namespace
}  // namespace kestrune::tools
