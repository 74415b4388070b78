/*
 * Checks how rule files in a workspace become one block of prompt text, and how that block is
 * joined to an existing prompt. The workspace tests build a small folder tree on disk, call
 * load_workspace_rules on it and compare the result with text assembled by header() and rule(), or
 * search it for rule names. The block starts with a fixed header, followed by a titled section for
 * each rule, so these helpers and the loader must agree on every newline. The last test needs no
 * files and runs append_workspace_rules over a table of prompts and rules.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/workspace_rules.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::agent {
namespace {

namespace fs = std::filesystem;

using kestrune::test::write_file;

std::string header() {
    return std::string(kWorkspaceRulesHeader) + "\n";
}
// The leading newline gives the blank line between sections: the text before it already ends in
// "\n", whether that is the header or the previous rule.
std::string rule(const std::string& name, const std::string& content) {
    return "\n## Rule: " + name + "\n\n" + content + "\n";
}

// GoogleTest builds a new fixture object for each test, so no files carry over. The workspace is a
// subfolder of the temporary folder, which leaves room beside it for files that lie outside the
// root.
class WorkspaceRulesTest : public ::testing::Test {
protected:
    test::TempDir dir_{"kestrune-rules"};
    fs::path root() const { return dir_.path() / "ws"; }
    void SetUp() override { fs::create_directories(root()); }
};

// The other tests build their expected text from the constant itself and would not notice an edit
// to it. This one pins its length.
TEST_F(WorkspaceRulesTest, HeaderIsOneLineOf208Characters) {
    EXPECT_EQ(kWorkspaceRulesHeader.size(), 208u);
}

// Whitespace is trimmed from both ends of a rule before it is placed in its section.
TEST_F(WorkspaceRulesTest, AgentsFileAlone) {
    write_file(root() / "AGENTS.md", "  Use tabs.\n\n");
    EXPECT_EQ(load_workspace_rules(root()), header() + rule("AGENTS.md", "Use tabs."));
}

TEST_F(WorkspaceRulesTest, OrderDedupAndSelection) {
    write_file(root() / "AGENTS.md", "agents");
    fs::create_symlink("AGENTS.md", root() / "CLAUDE.md");  // the same file: loaded once
    write_file(root() / ".kestrune/rules/b.md", "b");
    write_file(root() / ".kestrune/rules/a/z.md", "z");
    write_file(root() / ".kestrune/rules/NOTES.MD", "notes");
    write_file(root() / ".kestrune/rules/notes.markdown", "no");
    write_file(root() / ".kestrune/rules/notes.txt", "no");
    write_file(root() / ".kestrune/rules/blank.md", " \n\t ");
    write_file(root() / ".cursor/rules/a.md", "cursor");
    EXPECT_EQ(load_workspace_rules(root()),
              header() + rule("AGENTS.md", "agents") + rule(".kestrune/rules/NOTES.MD", "notes") +
                  rule(".kestrune/rules/a/z.md", "z") + rule(".kestrune/rules/b.md", "b") +
                  rule(".cursor/rules/a.md", "cursor"));
}

// Cursor keeps its rules in ".mdc" files whose front matter says when Cursor applies them; the
// model gets the rule, not Cursor's settings.
TEST_F(WorkspaceRulesTest, CursorRuleFilesComeWithoutTheirFrontMatter) {
    const fs::path published = test::source_tree() / "tests" / "support" / "cursor_rules";
    auto text_of = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // The rule as its author wrote it below the front matter's five lines.
    auto below_front_matter = [&](const std::string& file) {
        std::string text = text_of(published / file);
        // Each pass removes one line with its newline. If no newline is left, find returns npos,
        // npos + 1 wraps to 0 and nothing is erased.
        for (int line = 0; line < 5; ++line) text.erase(0, text.find('\n') + 1);
        while (!text.empty() && (text.front() == '\n')) text.erase(0, 1);
        while (!text.empty() && (text.back() == '\n')) text.pop_back();
        return text;
    };
    fs::create_directories(root() / ".cursor/rules/team");
    fs::copy_file(published / "creating-cursor-rules.mdc", root() / ".cursor/rules/creating-cursor-rules.mdc");
    fs::copy_file(published / "migration-refactor.mdc", root() / ".cursor/rules/team/Migration.MDC");
    // Front matter is removed from .mdc files only, so this .md file must keep its own.
    write_file(root() / ".cursor/rules/b.md", "---\ntitle: kept\n---\nplain rule");
    write_file(root() / ".cursor/rules/no-front-matter.mdc", "Use tabs.");
    // The .mdc extension counts under .cursor/rules but not under .kestrune/rules, so this file
    // must be absent from the result.
    write_file(root() / ".kestrune/rules/only-cursor-reads.mdc", "---\ndescription: x\n---\nnot taken");

    const std::string creating = below_front_matter("creating-cursor-rules.mdc");
    const std::string migration = below_front_matter("migration-refactor.mdc");
    // These two checks confirm that dropping five lines landed on each rule's title. With front
    // matter of another length, the expected text below would be wrong.
    ASSERT_TRUE(creating.starts_with("# Creating Cursor Rules"));
    ASSERT_TRUE(migration.starts_with("# Manual Project Rule"));
    const std::string rules = load_workspace_rules(root());
    EXPECT_EQ(rules, header() + rule(".cursor/rules/b.md", "---\ntitle: kept\n---\nplain rule") +
                         rule(".cursor/rules/creating-cursor-rules.mdc", creating) +
                         rule(".cursor/rules/no-front-matter.mdc", "Use tabs.") +
                         rule(".cursor/rules/team/Migration.MDC", migration));
    const auto prompt = append_workspace_rules(std::string("Be brief."), rules);
    ASSERT_TRUE(prompt);
    // A blank line separates prompt and rules, and the final newline of the rules is dropped.
    EXPECT_EQ(*prompt, "Be brief.\n\n" + rules.substr(0, rules.size() - 1));
    EXPECT_EQ(prompt->find("globs: .cursor/rules/*.mdc"), std::string::npos);
}

// The front matter here is 44 bytes, so the body alone would fit the limit exactly and need no
// ellipsis. Because the cut comes first, 65536 - 44 = 65492 bytes of body remain, followed by the
// ellipsis.
TEST_F(WorkspaceRulesTest, ACursorRuleIsCutBeforeItsFrontMatterIsLeftOut) {
    // A rule over the size limit keeps its first bytes, less its front matter.
    const std::string front = "---\ndescription: long\nalwaysApply: true\n---\n";
    write_file(root() / ".cursor/rules/long.mdc", front + std::string(kMaxRuleFileBytes, 'x'));
    EXPECT_EQ(load_workspace_rules(root()),
              header() + rule(".cursor/rules/long.mdc",
                              std::string(kMaxRuleFileBytes - front.size(), 'x') + "\xE2\x80\xA6"));
}

TEST_F(WorkspaceRulesTest, LinksOutOfTheWorkspaceAreNotFollowed) {
    const fs::path outside = dir_.path() / "outside";
    write_file(outside / "secret.md", "secret");
    write_file(outside / "rules/leak.md", "leak");
    fs::create_directories(root() / ".kestrune");
    fs::create_symlink(outside / "rules", root() / ".kestrune/rules");  // the rule folder itself
    write_file(root() / ".cursor/rules/ok.md", "ok");
    fs::create_symlink(outside / "secret.md", root() / ".cursor/rules/link.md");  // a file
    fs::create_symlink(outside, root() / ".cursor/rules/sub");                    // a folder
    fs::create_symlink(outside / "secret.md", root() / "AGENTS.md");              // a root rule file
    EXPECT_EQ(load_workspace_rules(root()), header() + rule(".cursor/rules/ok.md", "ok"));

    // The root is made canonical first, since the temporary folder may itself be reached through a
    // link, and the expected path below is compared in that form.
    const fs::path canonical = fs::canonical(root());
    EXPECT_EQ(resolve_inside_root(canonical, "AGENTS.md"), std::nullopt);
    EXPECT_EQ(resolve_inside_root(canonical, "../outside/secret.md"), std::nullopt);
    // A folder gives no result even though it lies inside the root.
    EXPECT_EQ(resolve_inside_root(canonical, canonical / ".cursor"), std::nullopt);
    EXPECT_EQ(resolve_inside_root(canonical, "./.cursor/rules/ok.md"), canonical / ".cursor/rules/ok.md");
    EXPECT_EQ(resolve_inside_root(canonical, "missing.md"), std::nullopt);
}

// The section is titled with the link's path, not with docs/style.md. Relative link targets are
// resolved from the folder holding the link, so "../../" leads from .kestrune/rules back to the
// workspace root.
TEST_F(WorkspaceRulesTest, LinkInsideTheWorkspaceKeepsItsOwnName) {
    write_file(root() / "docs/style.md", "style");
    fs::create_directories(root() / ".kestrune/rules");
    fs::create_symlink("../../docs/style.md", root() / ".kestrune/rules/shared.md");
    fs::create_symlink("../../docs", root() / ".kestrune/rules/more");  // the same file again: loaded once
    EXPECT_EQ(load_workspace_rules(root()), header() + rule(".kestrune/rules/shared.md", "style"));
}

TEST_F(WorkspaceRulesTest, Limits) {
    // A long file keeps 65536 bytes plus an ellipsis.
    write_file(root() / "AGENTS.md", std::string(100000, 'x'));
    // Forty rule files, five of them blank: exactly 32 rules in all, AGENTS.md first.
    for (int i = 0; i < 40; ++i) {
        char name[16];
        // Zero padding makes name order equal number order, which the checks on r35 and r36 depend
        // on.
        std::snprintf(name, sizeof name, "r%02d.md", i);
        write_file(root() / ".kestrune/rules" / name, i % 8 == 0 ? "   " : "rule " + std::to_string(i));
    }
    std::string text = load_workspace_rules(root());
    std::size_t count = 0;
    // Stepping one past each match keeps find from returning the same heading again.
    for (std::size_t at = 0; (at = text.find("\n## Rule: ", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 32u);
    EXPECT_NE(text.find(rule("AGENTS.md", std::string(65536, 'x') + "\xE2\x80\xA6")), std::string::npos);
    EXPECT_EQ(text.find("r00.md"), std::string::npos) << "a blank rule does not count";
    // AGENTS.md takes one of the 32 places, leaving 31. Numbers 1 to 35 without 8, 16, 24 and 32
    // are exactly 31 files, so r35 is the last one in.
    EXPECT_NE(text.find("r35.md"), std::string::npos);  // blanks r00, r08, r16, r24, r32 skipped
    EXPECT_EQ(text.find("r36.md"), std::string::npos);
}

TEST_F(WorkspaceRulesTest, TotalLimitStopsAfterTheFirstRule) {
    // Five files of 65536 bytes: the total of 262144 allows four.
    for (int i = 0; i < 5; ++i)
        write_file(root() / ".cursor/rules" / ("f" + std::to_string(i) + ".md"), std::string(65536, 'a' + i));
    std::string text = load_workspace_rules(root());
    // The fourth file brings the total to exactly 4 * 65536 = 262144, so reaching the limit is
    // still allowed and only f4 is left out.
    EXPECT_NE(text.find(".cursor/rules/f3.md"), std::string::npos);
    EXPECT_EQ(text.find(".cursor/rules/f4.md"), std::string::npos);
}

TEST_F(WorkspaceRulesTest, FolderDepthLimit) {
    fs::path eight = root() / ".cursor/rules";
    // Builds d1/d2/.../d8 below the rule folder. A file eight folders down is still found, and one
    // in d9 is not.
    for (int i = 1; i <= 8; ++i) eight /= "d" + std::to_string(i);
    write_file(eight / "deep8.md", "eight");
    write_file(eight / "d9" / "deep9.md", "nine");
    std::string text = load_workspace_rules(root());
    EXPECT_NE(text.find("deep8.md"), std::string::npos);
    EXPECT_EQ(text.find("deep9.md"), std::string::npos);
}

TEST_F(WorkspaceRulesTest, NoRulesOrNoRoot) {
    // Without any rule the result is empty, with not even the header. A missing root, or a root
    // that is a file, gives the same result rather than an error.
    EXPECT_EQ(load_workspace_rules(root()), "");
    EXPECT_EQ(load_workspace_rules(dir_.path() / "missing"), "");
    write_file(dir_.path() / "file", "x");
    EXPECT_EQ(load_workspace_rules(dir_.path() / "file"), "");
}

TEST(AppendWorkspaceRules, Table) {
    const std::string rules = std::string(kWorkspaceRulesHeader) + "\n\n## Rule: A\n\nx\n";
    const std::string trimmed_rules = std::string(kWorkspaceRulesHeader) + "\n\n## Rule: A\n\nx";
    struct Case {
        std::optional<std::string> prompt;
        std::string rules;
        std::optional<std::string> expected;
    };
    // Blank text counts as absent on either side, and nullopt comes back only when both are. The
    // last row starts from a prompt that already ends with the rules and expects the same result
    // as the row before it.
    const Case cases[] = {
        {std::nullopt, "", std::nullopt},
        {"  ", " \n", std::nullopt},
        {" Be brief. ", "", "Be brief."},
        {std::nullopt, rules, trimmed_rules},
        {"Be brief.", rules, "Be brief.\n\n" + trimmed_rules},
        {"Be brief.\n\n" + rules, rules, "Be brief.\n\n" + trimmed_rules},  // never added twice
    };
    for (const auto& c : cases) EXPECT_EQ(append_workspace_rules(c.prompt, c.rules), c.expected);
}

}  // namespace
}  // namespace kestrune::agent
