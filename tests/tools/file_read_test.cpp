#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/temp_dir.hpp"
#include "support/workspace_root.hpp"
#include "tools/file_read.hpp"
#include "workspace_tool_fixture.hpp"

namespace kestrune::tools::file_read_test {

namespace fs = std::filesystem;
using nlohmann::json;

using kestrune::test::write_file;

class FileReadTest : public WorkspaceToolTest {
protected:
    FileReadTest() : WorkspaceToolTest("kestrune-file-read") {}
    ToolOutput run(const ToolPtr& tool, const json& args) const { return tool->execute(args, context); }
    ToolPtr list = make_file_list_tool();
    ToolPtr read = make_file_read_tool();
    ToolPtr stat = make_file_stat_tool();
};

TEST_F(FileReadTest, ListShowsEntriesWithoutVcsFolders) {
    write_file(root / "a.txt", "12345");
    fs::create_directories(root / "sub" / "inner");
    write_file(root / "sub" / "b.txt", "xy");
    fs::create_directories(root / ".GIT" / "objects");
    fs::create_directories(root / "sub" / ".hg");
    fs::create_directory_symlink(root / "sub", root / "dirlink");

    auto flat = run(list, json::object());  // no arguments: the root, not recursive
    ASSERT_TRUE(flat.success) << *flat.error;
    std::map<std::string, json> by_name;
    for (const auto& e : (*flat.output)["entries"]) by_name[e["name"].get<std::string>()] = e;
    ASSERT_EQ(by_name.size(), 3u);
    EXPECT_EQ(by_name["a.txt"], (json{{"name", "a.txt"}, {"type", "file"}, {"size", 5}}));
    EXPECT_EQ(by_name["sub"]["type"], "directory");
    EXPECT_EQ(by_name["dirlink"]["type"], "file");  // a link counts by its own kind

    auto deep = run(list, {{"path", "."}, {"recursive", true}});
    ASSERT_TRUE(deep.success);
    const auto& entries = (*deep.output)["entries"];
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e["name"]);
    EXPECT_EQ(names.size(), 5u);  // a.txt, sub, b.txt, inner, dirlink (link not entered)
    // A folder's contents follow its own entry directly.
    auto sub_at = std::find(names.begin(), names.end(), "sub") - names.begin();
    std::set<std::string> after_sub{names[sub_at + 1], names[sub_at + 2]};
    EXPECT_EQ(after_sub, (std::set<std::string>{"b.txt", "inner"}));
}

TEST_F(FileReadTest, ListBudgetAndDepth) {
    struct Case {
        int files;
        size_t expected_elements;
        bool marker;
    };
    for (const Case& c : {Case{500, 500, false}, Case{501, 501, true}}) {
        fs::path folder = root / ("many" + std::to_string(c.files));
        fs::create_directories(folder);
        for (int i = 0; i < c.files; ++i) write_file(folder / ("f" + std::to_string(i)), "");
        auto out = run(list, {{"path", folder.filename().string()}});
        ASSERT_TRUE(out.success);
        const auto& entries = (*out.output)["entries"];
        ASSERT_EQ(entries.size(), c.expected_elements);
        const bool marker = entries.back() == json{{"truncated", true}};
        EXPECT_EQ(marker, c.marker) << c.files;
    }

    // d0/d1/.../d7: folders 6 levels below the listed one appear but are not entered.
    fs::path deep = root / "deep";
    fs::path p = deep;
    for (int i = 1; i <= 7; ++i) p /= "d" + std::to_string(i);
    fs::create_directories(p);
    auto out = run(list, {{"path", "deep"}, {"recursive", true}});
    ASSERT_TRUE(out.success);
    std::vector<std::string> names;
    for (const auto& e : (*out.output)["entries"]) names.push_back(e["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"d1", "d2", "d3", "d4", "d5", "d6"}));
}

TEST_F(FileReadTest, ListRefusals) {
    write_file(root / "f.txt", "x");
    struct Case {
        json args;
        std::string error;
    };
    const Case cases[] = {
        {{{"path", "f.txt"}}, "not a directory: f.txt"},
        {{{"path", "nope"}}, "not a directory: nope"},
        {{{"path", "../"}}, "path outside workspace: ../"},
        {{{"path", ".git"}}, "VCS internals are off-limits ('.git' in '.git'); use git.status / git.diff instead"},
    };
    for (const auto& c : cases) {
        auto out = run(list, c.args);
        EXPECT_FALSE(out.success);
        EXPECT_EQ(*out.output, json::object());
        EXPECT_EQ(out.error.value_or(""), c.error);
    }
}

TEST_F(FileReadTest, ReadWindows) {
    write_file(root / "three.txt", "alpha\nbeta\ngamma\n");
    write_file(root / "crlf.txt", "one\r\ntwo\r\nlast");
    write_file(root / "empty.txt", "");
    struct Case {
        json args;
        uint64_t total, start, end;
        std::string content;
    };
    const Case cases[] = {
        {{{"path", "three.txt"}, {"offset", 0}, {"limit", 2}}, 3, 1, 2, "     1|alpha\n     2|beta"},
        {{{"path", "three.txt"}}, 3, 1, 3, "     1|alpha\n     2|beta\n     3|gamma"},
        {{{"path", "three.txt"}, {"offset", 10}}, 3, 4, 3, ""},
        {{{"path", "three.txt"}, {"offset", 2}, {"limit", 0}}, 3, 2, 1, ""},
        {{{"path", "three.txt"}, {"offset", 2}, {"limit", UINT64_MAX}}, 3, 2, 3, "     2|beta\n     3|gamma"},
        {{{"path", "three.txt"}, {"offset", -4}, {"limit", 1.5}}, 3, 1, 3, "     1|alpha\n     2|beta\n     3|gamma"},
        {{{"path", "three.txt"}, {"offset", "2"}, {"limit", 1}}, 3, 1, 1, "     1|alpha"},
        {{{"path", "crlf.txt"}}, 3, 1, 3, "     1|one\n     2|two\n     3|last"},
        {{{"path", "empty.txt"}}, 0, 1, 0, ""},
    };
    for (const auto& c : cases) {
        auto out = run(read, c.args);
        ASSERT_TRUE(out.success) << c.args.dump() << ": " << out.error.value_or("");
        const json& o = *out.output;
        EXPECT_EQ(o["path"], c.args["path"]);
        EXPECT_EQ(o["total_lines"], c.total) << c.args.dump();
        EXPECT_EQ(o["start_line"], c.start) << c.args.dump();
        EXPECT_EQ(o["end_line"], c.end) << c.args.dump();
        EXPECT_EQ(o["content"], c.content) << c.args.dump();
    }
    // Line numbers wider than six digits are never cut.
    std::string many;
    for (int i = 0; i < 1000001; ++i) many += "\n";
    write_file(root / "many.txt", many);
    auto out = run(read, {{"path", "many.txt"}, {"offset", 1000001}});
    ASSERT_TRUE(out.success);
    EXPECT_EQ((*out.output)["content"], "1000001|");
}

TEST_F(FileReadTest, ReadLimitsAndErrors) {
    {
        std::ofstream f(root / "exact.bin", std::ios::binary);
        f << std::string(kFileReadMaxBytes, 'a');
    }
    {
        std::ofstream f(root / "big.bin", std::ios::binary);
        f << std::string(kFileReadMaxBytes + 1, 'a');
    }
    write_file(root / "latin1.txt", "caf\xe9\n");
    fs::create_directories(root / "folder");
    auto exact = run(read, {{"path", "exact.bin"}});
    ASSERT_TRUE(exact.success);
    EXPECT_EQ((*exact.output)["total_lines"], 1);

    struct Case {
        json args;
        std::string error;
    };
    const Case cases[] = {
        {{{"path", "big.bin"}}, "file too large (10485761 bytes, max 10MB)"},
        {{{"path", "latin1.txt"}}, "failed to read file: stream did not contain valid UTF-8"},
        {{{"path", "folder"}}, "not a file: folder"},
        {{{"path", "missing.txt"}}, "not a file: missing.txt"},
        {json::object(), "not a file: "},
        {{{"path", "../x"}}, "path outside workspace: ../x"},
    };
    for (const auto& c : cases) {
        auto out = run(read, c.args);
        EXPECT_FALSE(out.success);
        EXPECT_EQ(*out.output, json::object());
        EXPECT_EQ(out.error.value_or(""), c.error);
    }
}

TEST_F(FileReadTest, StatReportsTypeSizeAndTime) {
    write_file(root / "f.txt", "12345678");
    write_file(root / "old.txt", "x");
    fs::create_directories(root / "d");
    struct timeval times[2] = {{1700000000, 123456}, {1700000000, 123456}};
    ASSERT_EQ(::utimes((root / "f.txt").c_str(), times), 0);
    struct timeval before[2] = {{-86400, 0}, {-86400, 0}};
    ASSERT_EQ(::utimes((root / "old.txt").c_str(), before), 0);

    auto f = run(stat, {{"path", "f.txt"}});
    ASSERT_TRUE(f.success);
    EXPECT_EQ(*f.output, (json{{"path", "f.txt"}, {"type", "file"}, {"size", 8}, {"modified_ms", 1700000000123ULL}}));
    auto d = run(stat, {{"path", "d"}});
    ASSERT_TRUE(d.success);
    EXPECT_EQ((*d.output)["type"], "directory");
    auto old = run(stat, {{"path", "old.txt"}});
    ASSERT_TRUE(old.success);
    EXPECT_TRUE((*old.output)["modified_ms"].is_null());
    auto missing = run(stat, {{"path", "nope"}});
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.error.value_or(""), "stat failed: No such file or directory (os error 2)");
}

}  // namespace kestrune::tools::file_read_test
