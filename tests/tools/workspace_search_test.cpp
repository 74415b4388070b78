/*
 * Checks the content search, the name search and the symbol extraction of a workspace by comparing
 * their whole answers with literal tables or with a second way of getting them. The fixture writes
 * files into a temporary folder, runs a search there and turns the JSON rows into short strings
 * relative to that folder. Row order is judged against the name search's own listing or against
 * ReferenceWalk, a plain walk on one thread. The mount test runs this same executable again in a
 * mount namespace and reads the rows from its output. The symbol tests need no disk, since they
 * pass a path and a text directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "tools/workspace_search.hpp"

namespace kestrune::tools::workspace_search_test {

namespace fs = std::filesystem;
using nlohmann::json;

using kestrune::test::write_file;

class WorkspaceSearchTest : public ::testing::Test {
protected:
    std::string root() const { return dir.path().string(); }
    // Takes the checked root without testing the result, so the temporary folder must still exist
    // when this is called.
    WorkspaceRoot ws() const { return *check_workspace_root(root(), {}); }
    fs::path at(const std::string& relative) const { return dir.path() / relative; }
    // Cuts by length alone: the root's characters plus one separator. With the root "/tmp/x",
    // "/tmp/x/src/a.rs" becomes "src/a.rs". The path must lie below the root and begin with the
    // same spelling of it.
    std::string rel(const std::string& full) const {
        return full.substr(root().size() + 1);
    }

    // file (relative) -> its rows as "line:text".
    std::map<std::string, std::vector<std::string>> content(const std::string& query, SearchOptions options = {},
                                                            uint32_t max = 10000) {
        auto rows = search_content(ws(), query, max, options);
        // EXPECT and not ASSERT, because an ASSERT returns without a value and this method has to
        // return a map. The error is read only when there is one.
        EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
        std::map<std::string, std::vector<std::string>> out;
        if (!rows) return out;
        for (const auto& row : *rows) {
            EXPECT_EQ(row["type"], "content");
            // The map sorts by file, so the order between files is lost here, while rows of one
            // file keep the order of the answer. A row given twice stays visible as a second
            // string.
            out[rel(row["file"])].push_back(std::to_string(row["line"].get<int64_t>()) + ":" +
                                            row["text"].get<std::string>());
        }
        return out;
    }
    // Keeps the order in which the search lists the entries, which the order tests rely on, and
    // marks a folder with a trailing "/", so "src/" is a folder and "src" would be a file.
    std::vector<std::string> names(const std::string& query, SearchOptions options = {}, uint32_t max = 10000) {
        std::vector<std::string> out;
        for (const auto& row : search_files(ws(), query, max, options)) {
            EXPECT_EQ(row["type"], "filename");
            EXPECT_EQ(row["name"], fs::path(row["path"].get<std::string>()).filename().string());
            out.push_back(rel(row["path"]) + (row["is_dir"].get<bool>() ? "/" : ""));
        }
        return out;
    }
    static std::set<std::string> keys(const std::map<std::string, std::vector<std::string>>& rows) {
        std::set<std::string> out;
        for (const auto& [k, v] : rows) out.insert(k);
        return out;
    }

    test::TempDir dir;
};

TEST_F(WorkspaceSearchTest, ContentSearchPassesOverWhatThePartSays) {
    write_file(at("main.rs"), "fn main() {\n    // TODO: first\n}\n");
    // Every one of these files holds the searched word, so one that is read by mistake shows up as
    // an extra row. README.MD and App.TSX are here for their upper-case extensions: the extension
    // is compared with its case, while a.md is searched in the next test.
    for (const char* skipped : {".env", ".github/ci.yml", "node_modules/x/index.js", "target/a.rs", "__pycache__/a.py",
                                "dist/a.js", "build/a.c", "venv/a.py", ".venv/a.py", ".git/a.txt", "src/.hidden.rs",
                                "README.MD", "App.TSX", "Makefile", "notes.markdown", "x.mjs"})
        write_file(at(skipped), "TODO skipped\n");
    // The word itself is plain ASCII, so only the one invalid byte after it keeps this file out of
    // the answer.
    write_file(at("win.txt"), "TODO caf\xe9\n");                               // Windows-1252, not UTF-8
    write_file(at("crlf.txt"), "  \t TODO crlf line  \r\nnext\r\nTODO last");  // last line without a line feed
    std::string big(1'000'000, 'x');
    // Five characters replace five, so the size stays at exactly 1,000,000 bytes, which is still
    // searched. big_no.txt has the same match and one byte more, which is too much.
    big.replace(0, 5, "TODO\n");
    write_file(at("big_ok.txt"), big);
    write_file(at("big_no.txt"), big + "x");
    std::string deep;
    // The ninth level gets a match like the others, so the depth limit alone decides that it is
    // missing from the rows.
    for (int level = 1; level <= 9; ++level) {
        deep += "d" + std::to_string(level) + "/";
        write_file(at(deep + "f.py"), "TODO level " + std::to_string(level) + "\n");
    }

    // The lower-case query finds the upper-case words, because the default options ignore case.
    auto rows = content("todo");
    std::map<std::string, std::vector<std::string>> expected = {
        {"main.rs", {"2:// TODO: first"}},
        {"crlf.txt", {"1:TODO crlf line", "3:TODO last"}},
        {"big_ok.txt", {"1:TODO"}},
    };
    deep.clear();
    for (int level = 1; level <= 8; ++level) {  // a folder eight levels down is searched, nine is not
        deep += "d" + std::to_string(level) + "/";
        expected[deep + "f.py"] = {"1:TODO level " + std::to_string(level)};
    }
    // Comparing the whole map catches a missing row and an unexpected one alike.
    EXPECT_EQ(rows, expected);
}

TEST_F(WorkspaceSearchTest, ContentMatchingByCaseRegexAndUnicodeFolding) {
    write_file(at("a.md"), "todo lower\nToDo mixed\nTODO upper\nnothing\n");
    // The second word ends in the final sigma, which has to fold together with the capital and the
    // ordinary small one for the query in capitals to find both lines.
    write_file(at("greek.txt"), "ΣΊΣΥΦΟΣ λίθος\nσίσυφος\n");
    write_file(at("cyrillic.txt"), "ПРИВЕТ мир\n");
    write_file(at("turkish.txt"), "İSTANBUL\nistanbul\n");
    write_file(at("kelvin.txt"), "5 \u212A\n");  // the Kelvin sign lower-cases to an ASCII k

    struct Case {
        std::string query;
        bool case_sensitive;
        bool regex;
        // The complete answer over the five files, so a match in a file that is not named here
        // fails the case.
        std::map<std::string, std::vector<std::string>> rows;
    };
    const Case cases[] = {
        {"TODO", false, false, {{"a.md", {"1:todo lower", "2:ToDo mixed", "3:TODO upper"}}}},
        {"TODO", true, false, {{"a.md", {"3:TODO upper"}}}},
        {"to+do", false, true, {{"a.md", {"1:todo lower", "2:ToDo mixed", "3:TODO upper"}}}},
        {"To+Do", true, true, {{"a.md", {"2:ToDo mixed"}}}},
        {"^(nothing|todo lower)$", true, true, {{"a.md", {"1:todo lower", "4:nothing"}}}},
        {"ΣΊΣΥΦΟΣ", false, false, {{"greek.txt", {"1:ΣΊΣΥΦΟΣ λίθος", "2:σίσυφος"}}}},
        {"ΛΊΘΟΣ", false, false, {{"greek.txt", {"1:ΣΊΣΥΦΟΣ λίθος"}}}},
        {"ΣΊΣΥΦΟΣ", true, false, {{"greek.txt", {"1:ΣΊΣΥΦΟΣ λίθος"}}}},
        {"привет МИР", false, false, {{"cyrillic.txt", {"1:ПРИВЕТ мир"}}}},
        {"İstanbul", false, false, {{"turkish.txt", {"1:İSTANBUL"}}}},
        {"STANBUL", false, false, {{"turkish.txt", {"1:İSTANBUL", "2:istanbul"}}}},
        {"5 K", false, false, {{"kelvin.txt", {"1:5 \u212A"}}}},
    };
    for (const auto& c : cases) {
        SearchOptions options;
        options.case_sensitive = c.case_sensitive;
        options.regex = c.regex;
        EXPECT_EQ(content(c.query, options), c.rows) << c.query << " cs=" << c.case_sensitive << " re=" << c.regex;
    }
}

TEST_F(WorkspaceSearchTest, BadRegexFailsWithTheEnginesReasonAndWalksNothing) {
    // The file holds the query as literal text, so treating a broken regex as plain text would
    // give a row instead of the error.
    write_file(at("a.txt"), "[\n");
    SearchOptions options;
    options.regex = true;
    auto rows = search_content(ws(), "[", 100, options);
    ASSERT_FALSE(rows.has_value());
    EXPECT_TRUE(rows.error().message().starts_with("invalid search regex: ")) << rows.error().message();
    // Something must follow the fixed prefix, which is where the reason for the failure stands.
    EXPECT_GT(rows.error().message().size(), std::string("invalid search regex: ").size());
}

TEST_F(WorkspaceSearchTest, RowLimitsEmptyQueriesAndMissingRoots) {
    write_file(at("ten.txt"), "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
    // The walk ends in the middle of a file when the limit is reached.
    auto three = search_content(ws(), "", 3, {});
    ASSERT_TRUE(three.has_value());
    ASSERT_EQ(three->size(), 3u);
    EXPECT_EQ((*three)[2]["line"], 3);
    // A limit of zero means no rows, not an unlimited answer.
    EXPECT_EQ(search_content(ws(), "", 0, {})->size(), 0u);
    EXPECT_EQ(search_files(ws(), "", 0, {}).size(), 0u);
    // A missing folder never becomes a workspace to search.
    EXPECT_FALSE(check_workspace_root(root() + "/missing", {}));
    EXPECT_FALSE(check_workspace_root(at("ten.txt").string(), {}));  // a root that is a file
    // A trailing "/" of the folder given is gone from the checked root: no doubled separator.
    auto rows = search_files(*check_workspace_root(root() + "/", {}), "ten", 10, {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["path"], root() + "/ten.txt");
}

// Many files, read on several threads: the rows come file by file in the walk's order (the order
// the name search lists the same files in), each file's lines in order, a row limit gives exactly
// the first rows of the whole answer, and every run gives the same rows.
TEST_F(WorkspaceSearchTest, ManyFilesGiveTheirRowsInWalkOrderWhateverTheLimit) {
    int expected_rows = 0;
    for (int i = 0; i < 700; ++i) {
        std::string text;
        const int hits = i % 5;  // some files hold nothing
        // File lengths run from 30 to 670 lines, so files read at the same time take different
        // amounts of work and may well finish out of order.
        for (int line = 0; line < 30 + (i % 17) * 40; ++line) {
            text += (line % 7 == 0 && line / 7 < hits) ? "hit " + std::to_string(i) + "\n" : "filler line\n";
        }
        // The second term counts the multiples of 7 among the line indexes. It is at least 29 / 7
        // + 1 = 5, so the number of hits, at most 4, decides. The 700 files make 140 groups of 0 +
        // 1 + 2 + 3 + 4 rows, 1400 in total.
        expected_rows += std::min(hits, (29 + (i % 17) * 40) / 7 + 1);
        // Spreads the files over 6 times 11 folders, so neighbours in number are far apart in the
        // walk: file 13 lands in d1/e2 and file 14 in d2/e3.
        write_file(at("d" + std::to_string(i % 6) + "/e" + std::to_string(i % 11) + "/f" + std::to_string(i) + ".txt"),
                   text);
    }
    auto whole = search_content(ws(), "hit", 100000, {});
    ASSERT_TRUE(whole.has_value());
    ASSERT_EQ(static_cast<int>(whole->size()), expected_rows);

    std::map<std::string, std::size_t> walk_position;
    // The size is read before the entry goes in, so positions count up from 0. Folders take
    // positions too, which leaves gaps between files, but only the order is compared.
    for (const auto& entry : names("")) walk_position.emplace(entry, walk_position.size());
    std::string previous_file;
    int64_t previous_line = 0;
    // Files whose run of rows has ended. Meeting one of them again means that the rows of two
    // files were mixed.
    std::set<std::string> finished;
    for (const auto& row : *whole) {
        const std::string file = rel(row["file"]);
        const int64_t line = row["line"];
        if (file != previous_file) {
            ASSERT_FALSE(finished.contains(file)) << file << " comes back after another file";
            if (!previous_file.empty()) {
                finished.insert(previous_file);
                // Comparing each file with the one just before it is enough to prove the order of
                // the whole answer. A file that the name search did not list makes at() throw,
                // which fails the test.
                EXPECT_LT(walk_position.at(previous_file), walk_position.at(file)) << file;
            }
            previous_file = file;
        } else {
            // Strictly greater, so a line reported twice fails as well as one out of order.
            EXPECT_GT(line, previous_line) << file;
        }
        previous_line = line;
    }

    // These limits all lie below the 1400 rows, so each one really cuts the answer, and the cut
    // may fall inside a file.
    for (uint32_t limit : {1u, 2u, 7u, 100u, 257u, 1000u}) {
        auto cut = search_content(ws(), "hit", limit, {});
        ASSERT_TRUE(cut.has_value());
        ASSERT_EQ(cut->size(), std::min<std::size_t>(limit, whole->size())) << limit;
        for (std::size_t i = 0; i < cut->size(); ++i) ASSERT_EQ((*cut)[i], (*whole)[i]) << limit << " row " << i;
    }
    EXPECT_EQ(*search_content(ws(), "hit", 100000, {}), *whole);
}

TEST_F(WorkspaceSearchTest, NameSearchGlobExcludeAndDepth) {
    for (const char* file : {"src/srv.ts", "src/sr.rs", "src/deep/srx.ts", "docs/a.md", "docs/sub/b.md", "lib/src/x.ts",
                             "node_modules/src.ts", ".github/src.ts"})
        write_file(at(file), "");

    struct Case {
        std::string query;
        std::optional<std::string> glob;
        std::vector<std::string> exclude;
        // A set, because the order in which a file system lists a folder is not fixed.
        std::set<std::string> rows;
    };
    const Case cases[] = {
        // The glob applies to files only; a matching folder is listed and then entered.
        {"sr", "*.ts", {}, {"src/", "src/srv.ts", "src/deep/srx.ts", "lib/src/"}},
        {"SR", "src\\*.ts", {}, {"src/", "src/srv.ts", "src/deep/srx.ts", "lib/src/"}},  // "\" counts as "/"
        {"sr", "src/*.rs", {}, {"src/", "src/sr.rs", "lib/src/"}},
        {"sr", std::nullopt, {"src"}, {"lib/src/"}},  // only the top-level src and what is in it
        {"", std::nullopt, {"docs/*", "lib", "src"}, {"docs/"}},
        {"", "?.md", {"src", "lib"}, {"docs/", "docs/sub/"}},  // ?.md matches a.md only at the top
        {"", std::nullopt, {"*.ts", "*.md", "*.rs"}, {"src/", "src/deep/", "docs/", "docs/sub/", "lib/", "lib/src/"}},
    };
    for (const auto& c : cases) {
        SearchOptions options;
        options.glob = c.glob;
        options.exclude = c.exclude;
        auto got = names(c.query, options);
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.rows) << c.query << " " << c.glob.value_or("-");
        // The set above hides an entry that is listed twice; the count does not.
        EXPECT_EQ(got.size(), c.rows.size()) << c.query;
    }
    // Case-sensitive names.
    SearchOptions exact;
    exact.case_sensitive = true;
    EXPECT_TRUE(names("SR", exact).empty());

    // A folder's row comes before the rows from inside it (depth first).
    auto all = names("");
    auto position = [&](const std::string& row) { return std::find(all.begin(), all.end(), row) - all.begin(); };
    EXPECT_LT(position("src/"), position("src/deep/"));
    EXPECT_LT(position("src/deep/"), position("src/deep/srx.ts"));
}

TEST_F(WorkspaceSearchTest, NameSearchDepthLimit) {
    std::string deep;
    for (int level = 1; level <= 11; ++level) {
        deep += "d" + std::to_string(level) + "/";
        write_file(at(deep + "leaf" + std::to_string(level)), "");
    }
    // The folders are named d1 to d11 and do not match this query, so the rows are leaf files
    // only.
    auto leaves = names("leaf");
    std::set<std::string> found;
    for (const auto& row : leaves) found.insert(fs::path(row).filename().string());
    EXPECT_TRUE(found.contains("leaf10"));
    EXPECT_FALSE(found.contains("leaf11"));
    // Leaf files inside one to ten folders are found, leaf1 to leaf10, two levels further down
    // than the content search goes.
    EXPECT_EQ(found.size(), 10u);
}

TEST_F(WorkspaceSearchTest, LinksInsideAreEnteredLoopsOnlyOnceAndLinksOutAreNeverFollowed) {
    write_file(at("tree/a/b/needle.txt"), "needle\n");
    write_file(at("tree/c/needle2.txt"), "needle\n");
    // A sibling of the tree that is searched below. It is outside that workspace even though it is
    // in the same temporary folder, so its needle must not appear.
    write_file(at("elsewhere/needle3.txt"), "needle\n");
    fs::create_directory_symlink(at("tree"), at("tree/a/b/to_top"));  // back to a folder on the path
    fs::create_directory_symlink(at("tree/a"), at("tree/a/b/to_a"));
    fs::create_directory_symlink(at("tree/c"), at("tree/linked"));  // a folder off the path
    fs::create_directory_symlink(at("elsewhere"), at("tree/outside"));  // a folder out of the workspace
    fs::create_symlink(at("elsewhere/needle3.txt"), at("tree/outside.txt"));  // a file out of it
    fs::create_symlink(at("tree/nowhere"), at("tree/dangling.txt"));

    const std::string tree = at("tree").string();
    // The workspace is the tree and not the fixture's folder, which is what makes the links to
    // "elsewhere" lead out.
    const WorkspaceRoot tree_root = *check_workspace_root(tree, {});
    auto rows = search_files(tree_root, "needle", 1000, {});
    std::set<std::string> paths;
    for (const auto& row : rows) paths.insert(row["path"].get<std::string>().substr(tree.size() + 1));
    EXPECT_EQ(paths, (std::set<std::string>{"a/b/needle.txt", "c/needle2.txt", "linked/needle2.txt"}));
    // The set would hide a file found twice on the same path, so the count is checked too.
    // needle2.txt rightly comes twice, once as c/needle2.txt and once through the link.
    EXPECT_EQ(rows.size(), 3u);

    auto lines = search_content(tree_root, "needle", 1000, {});
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(lines->size(), 3u);
    std::set<std::string> line_paths;
    for (const auto& line : *lines) line_paths.insert(line["file"].get<std::string>().substr(tree.size() + 1));
    EXPECT_EQ(line_paths, (std::set<std::string>{"a/b/needle.txt", "c/needle2.txt", "linked/needle2.txt"}));
    // The links out are listed by name, as entries that are not folders, and nothing behind them.
    auto out = search_files(tree_root, "outside", 1000, {});
    ASSERT_EQ(out.size(), 2u);
    for (const auto& row : out) EXPECT_FALSE(row["is_dir"].get<bool>());
    // The links themselves are listed, and a dangling link is a file that is never read.
    auto links = search_files(tree_root, "to_", 1000, {});
    EXPECT_EQ(links.size(), 2u);
    auto dangling = search_files(tree_root, "dangling", 1000, {});
    ASSERT_EQ(dangling.size(), 1u);
    EXPECT_FALSE(dangling[0]["is_dir"].get<bool>());
}

// A folder mounted inside the workspace is searched like any other, and the workspace mounted again
// inside itself (a loop that no link shows) is entered only once, as a link back is. The mounts
// are made in a mount namespace of their own, where this test runs itself again to search.
TEST_F(WorkspaceSearchTest, MountedFoldersAreSearchedAndAMountLoopIsEnteredOnce) {
    // The inner run takes this branch and only prints what it finds; the outer run does the
    // comparing. It has to come first, because the inner run searches the tree of the outer one
    // and must not build another.
    if (const char* inner = std::getenv("KESTRUNE_SEARCH_UNDER_MOUNTS")) {
        const WorkspaceRoot tree_root = *check_workspace_root(inner, {});
        auto lines = search_content(tree_root, "needle", 1000, {});
        ASSERT_TRUE(lines.has_value());
        // The prefixes "row " and "name " tell these lines from the output of the test framework,
        // which goes to the same stream.
        for (const auto& line : *lines) std::printf("row %s\n", line["file"].get<std::string>().c_str());
        for (const auto& row : search_files(tree_root, "needle", 1000, {}))
            std::printf("name %s\n", row["path"].get<std::string>().c_str());
        return;
    }
    write_file(at("tree/top_needle.txt"), "needle\n");
    write_file(at("tree/a/b/deep_needle.txt"), "needle\n");
    write_file(at("disk/inner/mounted_needle.txt"), "needle\n");
    fs::create_directories(at("tree/a/b/again"));  // the tree itself is mounted here
    fs::create_directories(at("tree/mounted"));    // another folder is mounted here
    const std::string tree = at("tree").string();
    // Resolved here, because inside the script /proc/self/exe would name the shell or another
    // program and not this test.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The script gets the tree as $1, the other folder as $2 and this executable as $3. A mount
    // that fails stops the chain before the test starts, which the skip below depends on. Because
    // of exec, the exit code is that of the inner test run.
    const std::string script =
        "mount --bind \"$1\" \"$1/a/b/again\" && mount --bind \"$2\" \"$1/mounted\" && exec \"$3\" "
        "--gtest_filter=WorkspaceSearchTest.MountedFoldersAreSearchedAndAMountLoopIsEnteredOnce";
    platform::process::Spec spec;
    spec.program = "unshare";
    // Private propagation keeps the two mounts from showing outside the new namespace.
    spec.args = {"--mount", "--propagation", "private"};
    // Mounting needs root rights. An ordinary user gets them through a user namespace that maps
    // the user to root.
    if (::geteuid() != 0) spec.args.push_back("--map-root-user");
    // The "sh" after the script becomes $0, so the arguments appended next start at $1. c_str()
    // gives the list a single element type, without which it would not compile.
    for (const std::string arg : {"sh", "-c", script.c_str(), "sh"}) spec.args.push_back(arg);
    spec.args.insert(spec.args.end(), {tree, at("disk").string(), self});
    spec.env = {{"KESTRUNE_SEARCH_UNDER_MOUNTS", tree}};
    spec.timeout = std::chrono::seconds(60);
    auto out = platform::process::run(spec);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // The banner is printed once the inner test program runs. A failure without it means that
    // unshare or a mount was refused, so the test is skipped; a failure with it is a real one and
    // reaches the assertion below.
    if (out->exit_code != 0 && out->stdout.find("[==========]") == std::string::npos)
        GTEST_SKIP() << "no mount namespace can be made here: " << out->stderr;
    ASSERT_EQ(out->exit_code, 0) << out->stdout << out->stderr;
    // Multisets keep duplicates, so entering the looped tree a second time on the same path could
    // not go unnoticed.
    std::multiset<std::string> rows, named;
    std::istringstream lines(out->stdout);
    for (std::string line; std::getline(lines, line);) {
        // Skips the 4 characters of the prefix, the tree's path and one separator, which leaves a
        // path such as "a/b/deep_needle.txt".
        if (line.starts_with("row ")) rows.insert(line.substr(4 + tree.size() + 1));
        if (line.starts_with("name ")) named.insert(line.substr(5 + tree.size() + 1));
    }
    // The mounted folder is searched; the tree mounted inside itself is not entered again.
    EXPECT_EQ(rows, (std::multiset<std::string>{"a/b/deep_needle.txt", "mounted/inner/mounted_needle.txt",
                                                "top_needle.txt"}));
    EXPECT_EQ(named, rows);
}

// One thread walking depth first in listing order and reading each file in turn: the rows
// search_content must give, in the same order, however many threads share the work.
class ReferenceWalk {
public:
    ReferenceWalk(std::string root, std::string query) : root_(std::move(root)), query_(std::move(query)) {}

    // Call this once for an object, since the collected rows are not cleared. A root that cannot
    // be read gives no rows.
    std::vector<std::string> rows() {
        struct stat info {};
        if (::stat(root_.c_str(), &info) != 0) return {};
        // The root is put on the path first, so that a link back to it is recognised like one to a
        // folder further down.
        path_.push_back({info.st_dev, info.st_ino});
        walk(root_, 0);
        return out_;
    }

private:
    // The root has depth 0, and a folder at exactly the maximum depth is still read. Links are
    // followed without asking where they lead, so a tree given to this walk must not have links
    // out of the workspace.
    void walk(const std::string& dir, int depth) {
        if (depth > kContentSearchMaxDepth) return;
        DIR* stream = ::opendir(dir.c_str());
        if (stream == nullptr) return;
        // Entries are taken as the system lists them, without sorting. The comparison holds
        // because the tree does not change between this walk and the search.
        while (dirent* entry = ::readdir(stream)) {
            const std::string name = entry->d_name;
            // The test for a leading dot also drops "." and "..", which would otherwise lead back
            // into this folder and its parent.
            if (name.starts_with('.') || is_skipped_entry_name(name)) continue;
            const std::string full = dir + "/" + name;
            struct stat info {};
            // stat follows links, so a link to a folder counts as a folder. For a dangling link it
            // fails, and the entry falls through to the file steps, where opening it fails.
            if (::stat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                const std::pair<dev_t, ino_t> id{info.st_dev, info.st_ino};
                // Only the folders between the root and here are compared, by device and inode. A
                // link back up is passed over, while a folder reached by two separate paths is
                // read on both.
                if (std::find(path_.begin(), path_.end(), id) != path_.end()) continue;
                path_.push_back(id);
                walk(full, depth + 1);
                // Taken off again, so that a later sibling may lead to this folder.
                path_.pop_back();
                continue;
            }
            if (!is_searched_extension(name)) continue;
            std::ifstream in(full, std::ios::binary);
            if (!in) continue;
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // A file of exactly the maximum size is still searched.
            if (text.size() > kContentSearchMaxFileBytes) continue;
            std::size_t start = 0;
            // The condition gives no extra line after a closing line feed and none for an empty
            // file. For "a\nb" the starts are 0 and 2, and the second line ends the loop because
            // no line feed follows.
            for (int64_t number = 1; start < text.size(); ++number) {
                std::size_t end = text.find('\n', start);
                std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
                // A carriage return belongs to the line ending only when a line feed follows it;
                // at the end of the file it stays in the line.
                if (!line.empty() && line.back() == '\r' && end != std::string::npos) line.pop_back();
                // One row for a line, however often the query occurs in it. The comparison is by
                // bytes, so the tests that use this walk must search with case_sensitive set.
                if (line.find(query_) != std::string::npos) out_.push_back(full + ":" + std::to_string(number));
                if (end == std::string::npos) break;
                start = end + 1;
            }
        }
        ::closedir(stream);
    }

    std::string root_;
    std::string query_;
    // Device and inode of each folder from the root down to the one being read.
    std::vector<std::pair<dev_t, ino_t>> path_;
    std::vector<std::string> out_;
};

TEST_F(WorkspaceSearchTest, ContentRowsComeInTheOrderOfOneThreadWalkingDepthFirst) {
    // Folders four deep and three wide, each with files of several kinds; some lines match,
    // some files are skipped by name, extension or size; a link leads back up the path and one
    // to a folder beside it.
    int n = 0;
    // A std::function, because the lambda calls itself by name. The counter n is shared by
    // reference, so file numbers go on rising across folders and no two files written here share
    // one.
    std::function<void(const std::string&, int)> grow = [&](const std::string& folder, int depth) {
        for (int f = 0; f < 7; ++f, ++n) {
            const char* ext[] = {"rs", "txt", "md", "bin", "py", "json", "ts"};
            std::string text;
            // The match moves with the file number: n = 1 matches at the indexes 4 and 9, n = 5 at
            // 0, 5 and 10. Matching lines end in "\r\n" and the others in "\n", so one file mixes
            // both endings.
            for (int line = 0; line < 12; ++line)
                text += (line + n) % 5 == 0 ? "  needle " + std::to_string(n) + "\r\n" : "hay " + std::to_string(line) + "\n";
            write_file(at(folder + "f" + std::to_string(n) + "." + ext[f]), text);
        }
        // These two hold the query as well and would add rows if a hidden file or a skipped folder
        // were read.
        write_file(at(folder + ".hidden.rs"), "needle hidden\n");
        write_file(at(folder + "build/skipped.rs"), "needle skipped\n");
        // Stops at 1 + 3 + 9 + 27 = 40 folders, which hold 280 numbered files.
        if (depth == 4) return;
        for (int sub = 0; sub < 3; ++sub) grow(folder + "s" + std::to_string(sub) + "/", depth + 1);
    };
    grow("", 1);
    // The first line alone fills the size limit, and the match after it takes the file 8 bytes
    // over, so only its size keeps it out.
    write_file(at("s0/large.txt"), std::string(kContentSearchMaxFileBytes, 'x') + "\nneedle\n");
    // Leads to a folder that is on the path at that point, so it is not entered.
    fs::create_directory_symlink(at("s0"), at("s0/s1/up"));
    // Leads to a folder off the path, so the files of s2/s2 give rows twice, under their own path
    // and under s1/beside.
    fs::create_directory_symlink(at("s2/s2"), at("s1/beside"));

    const auto expected = ReferenceWalk(root(), "needle").rows();
    // Makes sure that the comparison has enough rows to mean something and that the limits 1, 7
    // and 200 really cut the answer.
    ASSERT_GT(expected.size(), 500u);
    for (const uint32_t limit : {1u, 7u, 200u, 100000u}) {
        SCOPED_TRACE(limit);
        SearchOptions options;
        options.case_sensitive = true;
        auto rows = search_content(ws(), "needle", limit, options);
        ASSERT_TRUE(rows.has_value());
        std::vector<std::string> got;
        for (const auto& row : *rows) got.push_back(row["file"].get<std::string>() + ":" + std::to_string(row["line"].get<int64_t>()));
        const std::size_t want = std::min<std::size_t>(limit, expected.size());
        // Has to stop the test on a difference, since std::equal below reads as many expected rows
        // as were received.
        ASSERT_EQ(got.size(), want);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << "the rows differ from one thread's walk";
    }
}

TEST_F(WorkspaceSearchTest, AWideTreeOfSmallFoldersGivesEveryRowInWalkOrder) {
    // Far more folders than the readers may run ahead of the rows taken, each with a match.
    for (int f = 0; f < 2600; ++f) {
        const std::string folder = "w" + std::to_string(f % 40) + "/x" + std::to_string(f) + "/";
        write_file(at(folder + "a.rs"), "needle " + std::to_string(f) + "\nhay\n");
        write_file(at(folder + "b.txt"), "hay\nneedle again\n");
    }
    const auto expected = ReferenceWalk(root(), "needle").rows();
    ASSERT_EQ(expected.size(), 5200u);
    // Threads may interleave differently from run to run, so a second round must give the same
    // rows in the same order.
    for (int round = 0; round < 2; ++round) {
        SearchOptions options;
        options.case_sensitive = true;
        auto rows = search_content(ws(), "needle", 100000, options);
        ASSERT_TRUE(rows.has_value());
        std::vector<std::string> got;
        for (const auto& row : *rows) got.push_back(row["file"].get<std::string>() + ":" + std::to_string(row["line"].get<int64_t>()));
        ASSERT_EQ(got, expected) << "round " << round;
    }
}

TEST(WorkspaceSymbols, PrefixTablesNameRuleAndLines) {
    struct Case {
        std::string path;
        std::string line;
        std::string kind;  // empty: the line yields nothing
        std::string name;
    };
    // White space, "(" and ";" end a name, while ":" and "<" stay in it: "fn parse<T: Read>" gives
    // "parse<T:". A TypeScript const needs a "=" and takes what stands before it, hence "answer:
    // number". The keyword must open the line after white space, so "pub struct" yields nothing.
    // The extension counts with its case and comes from the last part of the path, so a.TS and
    // dir.rs/file yield nothing.
    const Case cases[] = {
        {"a.rs", "    fn main() {", "function", "main"},
        {"a.rs", "fn parse<T: Read>(r: T)", "function", "parse<T:"},
        {"a.rs", "impl fmt::Display for Point {", "impl", "fmt::Display"},
        {"a.rs", "impl<T> Stack<T> {", "", ""},
        {"a.rs", "const MAX: usize = 10;", "constant", "MAX:"},
        {"a.rs", "pub struct Config {", "", ""},
        {"a.rs", "struct Config {", "struct", "Config"},
        {"a.rs", "enum Färg {", "enum", "Färg"},
        {"a.rs", "trait Ωmega2 {", "trait", "Ωmega2"},
        {"a.rs", "mod tests;", "module", "tests"},
        {"a.rs", "fn ", "", ""},  // not longer than the prefix
        {"a.rs", "\u3000\u00A0fn wide() {}", "function", "wide"},  // Unicode white space before
        {"a.py", "class Foo(Base):", "class", "Foo"},
        {"a.py", "def run():", "function", "run"},
        {"a.py", "async def run():", "", ""},
        {"a.go", "func (s *Server) Start() {", "", ""},
        {"a.go", "type Server struct {", "type", "Server"},
        {"a.go", "func Start() {", "function", "Start"},
        {"a.ts", "const handler = () => {}", "variable", "handler"},
        {"a.ts", "const { a, b } = props", "", ""},
        {"a.ts", "const handler", "", ""},
        {"a.ts", "interface Props {", "interface", "Props"},
        {"a.ts", "type Id = string;", "type", "Id"},
        {"a.ts", "export function useThing() {", "function", "useThing"},
        {"a.ts", "export class Store<T> extends Base {", "class", "Store<T>"},
        {"a.ts", "export interface Props {", "interface", "Props"},
        {"a.ts", "export type Id = string;", "type", "Id"},
        {"a.ts", "export const answer: number = 42;", "variable", "answer: number"},
        {"a.ts", "export const  = 1", "", ""},
        {"a.ts", "export default function x() {}", "", ""},
        {"a.ts", "abstract class Shape {", "", ""},
        {"a.tsx", "function App() {", "function", "App"},
        {"a.jsx", "class A {}", "class", "A"},
        {"a.js", "async function go() {}", "", ""},
        {"a.TS", "function App() {", "", ""},
        {"a.mjs", "function App() {", "", ""},
        {"Makefile", "fn main() {", "", ""},
        {"dir.rs/file", "fn main() {", "", ""},
    };
    for (const auto& c : cases) {
        // The comment line in front yields no symbol but moves the tested line to number 2, which
        // proves that lines are counted from the start of the text.
        auto symbols = extract_symbols(c.path, "// first\n" + c.line + "\n");
        if (c.kind.empty()) {
            EXPECT_TRUE(symbols.empty()) << c.path << ": " << c.line;
            continue;
        }
        // Stops the test when the count is wrong, because the checks below read the first symbol.
        ASSERT_EQ(symbols.size(), 1u) << c.path << ": " << c.line;
        EXPECT_EQ(symbols[0].kind, c.kind) << c.line;
        EXPECT_EQ(symbols[0].name, c.name) << c.line;
        EXPECT_EQ(symbols[0].path, c.path);
        EXPECT_EQ(symbols[0].line, 2) << c.line;
    }
}

TEST(WorkspaceSymbols, LineEndingsAndTheJsonRecord) {
    const std::string lf = "fn a() {}\n\nstruct B;\nfn c() {}";
    std::string crlf = "fn a() {}\r\n\r\nstruct B;\r\nfn c() {}";
    auto plain = symbols_json(extract_symbols("x/lib.rs", lf));
    // A carriage return must change neither a name nor a line number, so both texts give equal
    // records.
    EXPECT_EQ(plain, symbols_json(extract_symbols("x/lib.rs", crlf)));
    EXPECT_EQ(plain, json::parse(R"([
        {"kind": "function", "name": "a", "path": "x/lib.rs", "line": 1},
        {"kind": "struct", "name": "B", "path": "x/lib.rs", "line": 3},
        {"kind": "function", "name": "c", "path": "x/lib.rs", "line": 4}])"));
}

}  // namespace kestrune::tools::workspace_search_test
