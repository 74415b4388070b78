/*
 * Runs the file search tool with JSON arguments over a real folder tree and checks which relative
 * paths come back, in what order and how many. The fixture fills the workspace before each test,
 * and its search helper expects success and hands back the matches array. Where only membership
 * matters the array becomes a set; the depth test compares the array itself. Refusals call the
 * tool directly, because the helper would report them as failures.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/temp_dir.hpp"
#include "support/workspace_root.hpp"
#include "tools/file_search.hpp"
#include "workspace_tool_fixture.hpp"

namespace kestrune::tools::file_search_test {

namespace fs = std::filesystem;
using nlohmann::json;

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "x";
}

// Drops order and duplicates, so a path reported twice goes unnoticed by tests that use it.
std::set<std::string> as_set(const json& matches) {
    std::set<std::string> out;
    for (const auto& m : matches) out.insert(m.get<std::string>());
    return out;
}

class FileSearchTest : public WorkspaceToolTest {
protected:
    FileSearchTest() : WorkspaceToolTest("kestrune-file-search") {}
    void SetUp() override {
        // Near misses on purpose: "xrs" and "a_rs" would match "*.rs" if its dot stood for any
        // character, and "ab.txt" has one character too many for "?.txt".
        for (const char* name : {"main.rs", "xrs", "a_rs", "a.txt", "ab.txt", "c++(1)$.txt", "src/main.rs",
                                 "src/lib.RS", ".git/hooks/x.rs", "src/.Hg/y.rs", "f.txt"})
            touch(root / name);
        // A folder with a matching name: folders are results too, not just files.
        fs::create_directories(root / "docs.rs");
    }
    json search(const json& args) {
        auto out = tool->execute(args, context);
        EXPECT_TRUE(out.success) << out.error.value_or("");
        return (*out.output)["matches"];
    }
    ToolPtr tool = make_file_search_tool();
};

TEST_F(FileSearchTest, PatternsMatchWholeNames) {
    struct Case {
        json args;
        std::set<std::string> expected;
    };
    // A pattern is tested against the last name only, so "src/main.rs" finds nothing although that
    // path is reported for "*.rs". With a path argument the results are relative to that folder. A
    // file or a missing folder as the start gives an empty success, not an error.
    const Case cases[] = {
        {{{"pattern", "*.rs"}}, {"main.rs", "src/main.rs", "docs.rs"}},
        {{{"pattern", "*.RS"}}, {"src/lib.RS"}},
        {{{"pattern", "?.txt"}}, {"a.txt", "f.txt"}},
        {{{"pattern", "c++(1)$.txt"}}, {"c++(1)$.txt"}},
        {{{"pattern", "src/main.rs"}}, {}},
        {{{"pattern", ""}}, {}},
        {{{"pattern", "*.rs"}, {"path", "src"}}, {"main.rs"}},
        {{{"pattern", "*"}, {"path", "src"}}, {"main.rs", "lib.RS"}},
        {{{"pattern", "*"}, {"path", "f.txt"}}, {}},
        {{{"pattern", "*"}, {"path", "no-such-folder"}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(as_set(search(c.args)), c.expected) << c.args.dump();

    // No arguments: "*" from the root; version-control folders are neither matched nor entered.
    auto all = as_set(search(json::object()));
    EXPECT_TRUE(all.count("src/main.rs"));
    for (const auto& m : all) {
        EXPECT_EQ(m.find(".git"), std::string::npos) << m;
        EXPECT_EQ(m.find(".Hg"), std::string::npos) << m;
    }
}

TEST_F(FileSearchTest, DepthOrderAndCap) {
    // A folder's own match comes before the matches inside it.
    fs::create_directories(root / "hit" / "hit");
    auto ordered = search({{"pattern", "hit"}});
    EXPECT_EQ(ordered, (json{"hit", "hit/hit"}));

    // t1/t2/.../t12: names are tested down to 11 levels below the root.
    fs::path p = root / "deep";
    for (int i = 1; i <= 12; ++i) p /= "t";
    fs::create_directories(p);
    auto deep = search({{"pattern", "t"}, {"path", "deep"}});
    EXPECT_EQ(deep.size(), 11u);

    // No other .log files exist, and 250 must stay above kFileSearchMaxMatches for the cap to be
    // what is measured.
    for (int i = 0; i < 250; ++i) touch(root / "many" / ("m" + std::to_string(i) + ".log"));
    auto capped = search({{"pattern", "*.log"}});
    EXPECT_EQ(capped.size(), kFileSearchMaxMatches);
}

TEST_F(FileSearchTest, SandboxRefusals) {
    struct Case {
        json args;
        std::string error;
    };
    const Case cases[] = {
        {{{"pattern", "*"}, {"path", ".git"}},
         "VCS internals are off-limits ('.git' in '.git'); use git.status / git.diff instead"},
        {{{"pattern", "*"}, {"path", "../"}}, "path outside workspace: ../"},
    };
    for (const auto& c : cases) {
        auto out = tool->execute(c.args, context);
        EXPECT_FALSE(out.success);
        // A refusal still carries an output, the empty object.
        EXPECT_EQ(*out.output, json::object());
        EXPECT_EQ(out.error.value_or(""), c.error);
    }
    // The anchors make the match cover the whole name, and the literal dot is escaped.
    EXPECT_EQ(glob_to_regex("a*b?.c"), "^a.*b.\\.c$");
}

}  // namespace kestrune::tools::file_search_test
