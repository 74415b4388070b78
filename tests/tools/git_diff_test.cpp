// The structured diff: the hunk reader on its own (a table of headers and lines), the 2 MiB cap,
// and whole answers from real repositories compared byte for byte with git's own output.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_root.hpp"
#include "tools/git_diff.hpp"
#include "tools/git_runner.hpp"

namespace kestrune::tools {

// Failures show the hunk as its JSON.
void PrintTo(const DiffHunk& hunk, std::ostream* out) { *out << core::json::to_text(hunk); }

namespace {

namespace fs = std::filesystem;

// The four numbers follow the order in a hunk header: old start, old count, new start, new count.
DiffHunk diff_test_hunk(std::string file, int32_t os, int32_t oc, int32_t ns, int32_t nc, std::vector<std::string> lines) {
    return DiffHunk{std::move(file), os, oc, ns, nc, std::move(lines)};
}

// Feeds text straight to the parser, so odd headers that git would not write can be tried without
// a repository.
TEST(DiffHunks, ReadsHeadersAndLinesByTheRules) {
    struct Case {
        const char* name;
        std::string raw;
        std::vector<DiffHunk> hunks;
    };
    const std::string note(kDiffTruncatedNote);
    // The signs row, traced: "--5,+2" loses its leading dashes and reads as 5 and 2, while
    // "++-3,-4" loses only its leading pluses and keeps -3 and -4. 2147483648 is one more than a
    // signed 32-bit number holds, so it falls back to start 0. A file's name comes from its "+++"
    // line, or from "---" when the new side is /dev/null, and must replace the previous file's
    // name. In quoted names \303\251 are octal escapes for the two UTF-8 bytes of é.
    const Case cases[] = {
        {"a modified file; header lines belong to no hunk",
         "diff --git a/f.txt b/f.txt\nindex 1111111..2222222 100644\n--- a/f.txt\n+++ b/f.txt\n"
         "@@ -1,2 +1,3 @@ fn main()\n a\n-b\n+B\n+c\n",
         {diff_test_hunk("f.txt", 1, 2, 1, 3, {" a", "-b", "+B", "+c"})}},
        {"missing counts are 1", "@@ -5 +7 @@\n+x\n", {diff_test_hunk("", 5, 1, 7, 1, {"+x"})}},
        {"an empty old side", "@@ -0,0 +1 @@\n+x\n", {diff_test_hunk("", 0, 0, 1, 1, {"+x"})}},
        {"unreadable numbers: start 0, count 1", "@@ -x,y +3,z @@\n+a\n", {diff_test_hunk("", 0, 1, 3, 1, {"+a"})}},
        {"signs: leading markers stripped, a sign kept", "@@ --5,+2 ++-3,-4 @@\n+a\n",
         {diff_test_hunk("", 5, 2, -3, -4, {"+a"})}},
        {"beyond 32 bits is unreadable", "@@ -2147483648,1 +1,2147483647 @@\n+a\n",
         {diff_test_hunk("", 0, 1, 1, 2147483647, {"+a"})}},
        {"a header of fewer than three fields keeps the numbers", "@@ -2,3 +4,5 @@\n+a\n@@ x\n+b\n",
         {diff_test_hunk("", 2, 3, 4, 5, {"+a"}), diff_test_hunk("", 2, 3, 4, 5, {"+b"})}},
        {"white space of any kind splits the header", "@@\t-2,3\u3000+4,5 @@\n+a\n",
         {diff_test_hunk("", 2, 3, 4, 5, {"+a"})}},
        {"the missing-newline marker and empty lines are lines",
         "@@ -1,3 +1,3 @@\n a\n\n-b\n\\ No newline at end of file\n+b\n",
         {diff_test_hunk("", 1, 3, 1, 3, {" a", "", "-b", "\\ No newline at end of file", "+b"})}},
        {"CRLF: the CR before LF goes, a lone CR stays", "@@ -1 +1 @@\r\n-a\r\n+b\rc\r\n+d",
         {diff_test_hunk("", 1, 1, 1, 1, {"-a", "+b\rc", "+d"})}},
        {"a header without lines is not reported", "@@ -1 +1 @@\n@@ -5 +5 @@\n+x\n",
         {diff_test_hunk("", 5, 1, 5, 1, {"+x"})}},
        {"lines before the first header are ignored", "junk\n+a\n@@ -1 +1 @@\n+b\n",
         {diff_test_hunk("", 1, 1, 1, 1, {"+b"})}},
        {"each file's hunks carry its name",
         "diff --git a/a b/a\n--- a/a\n+++ b/a\n@@ -1 +1 @@\n-1\n+2\n"
         "diff --git a/b b/b\nnew file mode 100644\n--- /dev/null\n+++ b/b\n@@ -0,0 +1 @@\n+3\n",
         {diff_test_hunk("a", 1, 1, 1, 1, {"-1", "+2"}), diff_test_hunk("b", 0, 0, 1, 1, {"+3"})}},
        {"a deleted file is named by its old side",
         "diff --git a/kept b/kept\n--- a/kept\n+++ b/kept\n@@ -1 +1 @@\n-1\n+2\n"
         "diff --git a/gone b/gone\ndeleted file mode 100644\n--- a/gone\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-x\n-y\n",
         {diff_test_hunk("kept", 1, 1, 1, 1, {"-1", "+2"}), diff_test_hunk("gone", 1, 2, 0, 0, {"-x", "-y"})}},
        {"quoted names are read back",
         "diff --git \"a/caf\\303\\251.txt\" \"b/caf\\303\\251.txt\"\n--- \"a/caf\\303\\251.txt\"\n"
         "+++ \"b/caf\\303\\251.txt\"\n@@ -1 +1 @@\n-1\n+2\n"
         "diff --git \"a/t\\tab\\\"q\" \"b/t\\tab\\\"q\"\n--- \"a/t\\tab\\\"q\"\n+++ /dev/null\n@@ -1 +0,0 @@\n-1\n",
         {diff_test_hunk("caf\u00e9.txt", 1, 1, 1, 1, {"-1", "+2"}), diff_test_hunk("t\tab\"q", 1, 1, 0, 0, {"-1"})}},
        {"inside a hunk an old-side header is a removed line", "@@ -1,2 +1 @@\n--- a/x\n-- a/y\n",
         {diff_test_hunk("", 1, 2, 1, 1, {"--- a/x", "-- a/y"})}},
        {"a cut inside a hunk: the rest of the line, the empty line and the note end it",
         "@@ -1,3 +1,3 @@\n a\n-b\n+ha\n\n" + note,
         {diff_test_hunk("", 1, 3, 1, 3, {" a", "-b", "+ha", "", note})}},
        {"nothing to read", "", {}},
    };
    // EXPECT lets the loop go on, so one run reports each failing row by its name.
    for (const auto& c : cases) EXPECT_EQ(parse_diff_hunks(c.raw), c.hunks) << c.name;
}

TEST(DiffCap, CutsAtTwoMebibytesOnACharacterBoundary) {
    const std::string head = "diff --git a/big b/big\n--- a/big\n+++ b/big\n@@ -1 +1,99999 @@\n";
    // Builds a diff of exactly total bytes that ends in tail, so a test can place chosen bytes
    // right at the cap. total must be at least the size of the head and the tail together, or the
    // unsigned subtraction below wraps around.
    auto sized = [&](size_t total, std::string_view tail) {
        std::string text = head;
        // Ten bytes with its newline, so the loop stops with 0 to 9 bytes left to fill.
        const std::string line = "+12345678\n";
        while (text.size() + line.size() + tail.size() <= total) text += line;
        text += std::string(total - tail.size() - text.size(), 'x');  // the last line takes the rest
        text += tail;
        return text;
    };
    // Exactly at the cap: whole, not truncated.
    const std::string exact = sized(kDiffCapBytes, "\n");
    ASSERT_EQ(exact.size(), kDiffCapBytes);
    GitDiff whole = structured_diff(exact);
    EXPECT_FALSE(whole.truncated);
    EXPECT_EQ(whole.total_bytes, kDiffCapBytes);
    EXPECT_EQ(whole.raw, exact);
    ASSERT_EQ(whole.hunks.size(), 1u);
    EXPECT_EQ(whole.hunks[0].lines.front(), "+12345678");

    // One byte more: cut, marked, and the cut line and the note close the hunk.
    const std::string over = sized(kDiffCapBytes + 1, "yz");
    GitDiff cut = structured_diff(over);
    EXPECT_TRUE(cut.truncated);
    // The total is the size before the cut, which tells the reader how much there was.
    EXPECT_EQ(cut.total_bytes, kDiffCapBytes + 1);
    EXPECT_EQ(cut.raw, over.substr(0, kDiffCapBytes) + "\n\n[diff truncated at 2 MiB for workspace safety]");
    ASSERT_EQ(cut.hunks.size(), 1u);
    const auto& lines = cut.hunks[0].lines;
    // Needed before the indexing from the end: the cut line, the empty line and the note are the
    // last three.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(lines[lines.size() - 3].ends_with("y")) << lines[lines.size() - 3];
    EXPECT_EQ(lines[lines.size() - 2], "");
    EXPECT_EQ(lines.back(), "[diff truncated at 2 MiB for workspace safety]");

    // A character across the cap is left out whole.
    const std::string euro = sized(kDiffCapBytes + 2, "\u20ac");  // 3 bytes, the first one inside the cap
    GitDiff boundary = structured_diff(euro);
    EXPECT_TRUE(boundary.truncated);
    // The three-byte character starts at offset kDiffCapBytes - 1. Cutting at the cap would keep
    // one byte of it and leave invalid UTF-8, so the cut moves back by one.
    EXPECT_EQ(boundary.raw, euro.substr(0, kDiffCapBytes - 1) + "\n\n[diff truncated at 2 MiB for workspace safety]");
}

// Runs read_git_diff on a real repository, one for each test. The tests build requests with at()
// and pass them to diff(), which unwraps the answer.
class GitDiffTest : public ::testing::Test {
protected:
    void SetUp() override { test::isolate_git_config(); }

    GitDiff diff(GitDiffRequest request) {
        auto answer = read_git_diff(request, cancel);
        // The message is streamed only when the check fails, so error() is not called on a good
        // answer. A failure is recorded and an empty diff returned, which lets the rest of the
        // test run.
        EXPECT_TRUE(answer.has_value()) << answer.error().message();
        return answer ? *answer : GitDiff{};
    }
    // No file means the whole tree; orig is the former name of a renamed file.
    GitDiffRequest at(std::optional<std::string> file, bool staged = false,
                      std::optional<std::string> orig = std::nullopt) const {
        return GitDiffRequest{test::workspace_root_at(repo.path()), staged, std::move(file), std::move(orig)};
    }

    test::TempDir dir{"kestrune-git-diff"};
    test::GitRepo repo{fs::canonical(dir.path()) / "repo"};
    core::CancellationToken cancel;
};

TEST_F(GitDiffTest, TrackedChangesAreGitsOwnTextWithHunks) {
    repo.write("sub/keep", "");
    repo.write("f.txt", "a\nb\nc\n");
    repo.write("old.txt", "1\n2\n3\n4\n5\n");
    repo.write("gone.txt", "x\ny\n");
    repo.write("--cached", "p\n");
    repo.write("caf\u00e9.txt", "q\n");
    repo.commit_all("base");
    // f.txt ends up with three versions: "a b c" in HEAD, "a B c" in the index and "A B c" on
    // disk. Each kind of comparison therefore gives a different text, and a mixed-up one cannot
    // pass.
    repo.write("f.txt", "a\nB\nc\n");
    repo.git({"add", "f.txt"});
    repo.write("f.txt", "A\nB\nc\n");
    // The renamed file gains only one line, so it stays similar enough for git to report a rename
    // and not a deletion and an addition.
    repo.git({"mv", "old.txt", "new.txt"});
    repo.write("new.txt", "1\n2\n3\n4\n5\n6\n");
    repo.git({"add", "new.txt"});
    // Deleted on disk only, so the index still holds the file and an unstaged diff shows it going.
    fs::remove(repo.path() / "gone.txt");
    repo.write("--cached", "p2\n");
    repo.write("caf\u00e9.txt", "q2\n");

    struct Case {
        const char* name;
        GitDiffRequest request;
        std::vector<std::string> git_args;
    };
    // Without a file the unstaged diff is taken against HEAD and so includes staged changes; with
    // one it is taken against the index. A rename needs both names after "--", because git limits
    // the comparison to the given paths before it pairs files up, and with the new name alone it
    // shows a plain addition. The "--" also keeps the file named --cached from being read as an
    // option.
    const Case cases[] = {
        {"tree, unstaged: against HEAD, staged changes included", at(std::nullopt), {"diff", "HEAD", "--unified=3"}},
        {"tree, staged", at(std::nullopt, true), {"diff", "--cached", "--unified=3"}},
        {"file, unstaged: against the index", at("f.txt"), {"diff", "--unified=3", "--find-renames", "--", "f.txt"}},
        {"file, staged", at("f.txt", true), {"diff", "--cached", "--unified=3", "--find-renames", "--", "f.txt"}},
        {"a rename with its origin",
         at("new.txt", true, "old.txt"),
         {"diff", "--cached", "--unified=3", "--find-renames", "--", "new.txt", "old.txt"}},
        {"an origin equal to the file is not passed",
         at("new.txt", true, "new.txt"),
         {"diff", "--cached", "--unified=3", "--find-renames", "--", "new.txt"}},
        {"nor an empty one", at("new.txt", true, ""), {"diff", "--cached", "--unified=3", "--find-renames", "--", "new.txt"}},
        {"a name that looks like an option", at("--cached"), {"diff", "--unified=3", "--find-renames", "--", "--cached"}},
        {"a deleted file", at("gone.txt"), {"diff", "--unified=3", "--find-renames", "--", "gone.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GitDiff d = diff(c.request);
        // git runs in the same repository state as the code under test, so the expected text holds
        // for whichever git is installed.
        const std::string expected = repo.git(c.git_args);
        // Without this, two empty texts would compare equal and the row would prove nothing.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(d.raw, expected);
        EXPECT_FALSE(d.truncated);
        EXPECT_EQ(d.total_bytes, expected.size());
        EXPECT_EQ(d.hunks, parse_diff_hunks(expected));
        EXPECT_FALSE(d.hunks.empty());
    }

    // Guards the staged flag: the two requests differ in nothing else.
    EXPECT_NE(diff(at("f.txt")).raw, diff(at("f.txt", true)).raw);
    GitDiff renamed = diff(at("new.txt", true, "old.txt"));
    EXPECT_NE(renamed.raw.find("rename from old.txt\nrename to new.txt\n"), std::string::npos) << renamed.raw;
    ASSERT_EQ(renamed.hunks.size(), 1u);
    // A renamed file's hunk goes by the new name.
    EXPECT_EQ(renamed.hunks[0].file, "new.txt");
    EXPECT_EQ(renamed.hunks[0].lines.back(), "+6");

    GitDiff gone = diff(at("gone.txt"));
    ASSERT_EQ(gone.hunks.size(), 1u);
    // The new side of a deleted file starts at 0 with 0 lines, and the name is taken from the old
    // side.
    EXPECT_EQ(gone.hunks[0], diff_test_hunk("gone.txt", 1, 2, 0, 0, {"-x", "-y"}));

    // In the whole tree every hunk (one per file here) has its own file's name, quoted names and
    // deletions included.
    std::vector<std::string> files;
    for (const auto& hunk : diff(at(std::nullopt)).hunks) files.push_back(hunk.file);
    std::vector<std::string> names;
    // With -z git writes names raw, each followed by a NUL, and does not quote them. They can then
    // be compared with names the parser has unquoted, such as café.txt.
    const std::string listed = repo.git({"diff", "HEAD", "--name-only", "-z"});
    for (size_t pos = 0; pos < listed.size();) {
        // The last name has its NUL too, so one is found each time; for "a\0b\0" the names start
        // at 0 and 2, and the loop ends at 4.
        size_t zero = listed.find('\0', pos);
        names.push_back(listed.substr(pos, zero - pos));
        pos = zero + 1;
    }
    // The order is compared as well: hunks come in the order in which git lists the files.
    EXPECT_EQ(files, names);
    EXPECT_EQ(names.size(), 5u);  // --cached, café.txt, f.txt, gone.txt, and old.txt renamed to new.txt
}

TEST_F(GitDiffTest, UntrackedFilesGetAMadeUpDiff) {
    repo.write("sub/keep", "");
    repo.commit_all("base");
    // Mixes a CRLF, a bare LF, an empty line and an unfinished last line. The made-up diff counts
    // 4 lines, drops the CR and adds no marker for the missing last newline.
    repo.write("three.txt", "one\r\ntwo\n\nthree");
    repo.write("empty.txt", "");
    // The length is given because a string built from the literal alone would end at the NUL, and
    // the NUL is what makes the file binary.
    repo.write("bin.dat", std::string("ab\0cd", 5));
    repo.write("-x", "dash\n");
    // Where "/" separates folders the backslash is an ordinary character, so this is one file in
    // the root and not a file in a folder.
    repo.write("dir\\name.txt", "slash\n");
    // Neither of the first two bytes can occur in UTF-8; each is shown as one replacement
    // character.
    repo.write("bad.txt", "\xff\xfe ok\n");
    // The target does not exist, so following the link fails.
    fs::create_symlink(repo.path() / "missing-target", repo.path() / "link");
    // Untracked links: one to a file inside the workspace is read, one out of it is not.
    repo.write("target.txt", "inside\n");
    fs::create_symlink(repo.path() / "target.txt", repo.path() / "link-in");
    // A sibling of the repository inside the same temporary folder, so the link to it leaves the
    // workspace.
    test::write_file(dir.path() / "outside" / "secret.txt", "SECRET\n");
    fs::create_symlink(dir.path() / "outside" / "secret.txt", repo.path() / "link-out");

    struct Case {
        std::string file;
        std::string raw;
        std::vector<DiffHunk> hunks;
    };
    // The header line always gives both counts, as in "+1,1", where git itself would leave out a
    // count of 1. The empty file gets the header "+1,0" but no hunk, since a header without lines
    // is not reported. Unreadable links are answered with the reason in place of a diff, and the
    // content behind link-out must not appear.
    const Case cases[] = {
        {"three.txt",
         "diff --git a/three.txt b/three.txt\nnew file mode 100644\n--- /dev/null\n+++ b/three.txt\n"
         "@@ -0,0 +1,4 @@\n+one\n+two\n+\n+three\n",
         {diff_test_hunk("three.txt", 0, 0, 1, 4, {"+one", "+two", "+", "+three"})}},
        {"empty.txt",
         "diff --git a/empty.txt b/empty.txt\nnew file mode 100644\n--- /dev/null\n+++ b/empty.txt\n@@ -0,0 +1,0 @@\n",
         {}},
        {"bin.dat", "diff --git a/bin.dat b/bin.dat\nnew file (binary, 5 bytes)\n", {}},
        {"-x",
         "diff --git a/-x b/-x\nnew file mode 100644\n--- /dev/null\n+++ b/-x\n@@ -0,0 +1,1 @@\n+dash\n",
         {diff_test_hunk("-x", 0, 0, 1, 1, {"+dash"})}},
        // Read from disk as given, shown with forward slashes.
        {"dir\\name.txt",
         "diff --git a/dir/name.txt b/dir/name.txt\nnew file mode 100644\n--- /dev/null\n+++ b/dir/name.txt\n"
         "@@ -0,0 +1,1 @@\n+slash\n",
         {diff_test_hunk("dir/name.txt", 0, 0, 1, 1, {"+slash"})}},
        {"bad.txt",
         "diff --git a/bad.txt b/bad.txt\nnew file mode 100644\n--- /dev/null\n+++ b/bad.txt\n"
         "@@ -0,0 +1,1 @@\n+\ufffd\ufffd ok\n",
         {diff_test_hunk("bad.txt", 0, 0, 1, 1, {"+\ufffd\ufffd ok"})}},
        {"link", "error: cannot read link: No such file or directory (os error 2)", {}},
        {"link-in",
         "diff --git a/link-in b/link-in\nnew file mode 100644\n--- /dev/null\n+++ b/link-in\n"
         "@@ -0,0 +1,1 @@\n+inside\n",
         {diff_test_hunk("link-in", 0, 0, 1, 1, {"+inside"})}},
        {"link-out", "error: cannot read link-out: it leads out of the workspace", {}},
    };
    for (const auto& c : cases) {
        // An untracked file has no index entry to compare with, so the staged flag must not change
        // the answer.
        for (bool staged : {false, true}) {
            SCOPED_TRACE(c.file + (staged ? " staged" : " unstaged"));
            GitDiff d = diff(at(c.file, staged));
            EXPECT_EQ(d.raw, c.raw);
            // The total counts whatever text is answered, error messages included.
            EXPECT_EQ(d.total_bytes, c.raw.size());
            EXPECT_FALSE(d.truncated);
            EXPECT_EQ(d.hunks, c.hunks);
        }
    }
}

TEST_F(GitDiffTest, FailuresAnswerTheMessageWithoutHunks) {
    // No commit yet: git's own message, answered as the text.
    repo.write("sub/a.txt", "a\n");
    // The whole-tree diff compares with HEAD, which does not exist before the first commit. The
    // call still counts as a success, with git's complaint as its text.
    GitDiff no_head = diff(at(std::nullopt));
    EXPECT_TRUE(no_head.raw.starts_with("fatal: ")) << no_head.raw;
    EXPECT_TRUE(no_head.hunks.empty());
    EXPECT_FALSE(no_head.truncated);

    {
        fs::create_directories(dir.path() / "empty-bin");
        // A search path with nothing in it makes git impossible to find. The inner block limits
        // this to the two requests below.
        test::ScopedEnv path("PATH", (dir.path() / "empty-bin").string());
        // Covers both the whole-tree request and the single-file one, which must give the same
        // answer when git cannot be started.
        for (const auto& request : {at(std::nullopt), at("sub/a.txt", true)}) {
            GitDiff missing = diff(request);
            EXPECT_EQ(missing.raw, "error: program not found");
            EXPECT_TRUE(missing.hunks.empty());
        }
    }

    fs::create_directories(dir.path() / "plain");
    // A folder outside any repository is a real error, unlike the cases above, so the call is made
    // directly and not through diff(), which expects a value.
    auto outside = read_git_diff(
        GitDiffRequest{test::workspace_root_at(dir.path() / "plain"), false, std::nullopt, std::nullopt}, cancel);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().message(), "not a git repository");
}

}  // namespace
}  // namespace kestrune::tools
