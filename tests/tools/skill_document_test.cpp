// The strict skill file reading, the skill risk pattern and the prompt block of enabled skills.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "tools/skill/skill_document.hpp"

namespace kestrune::tools {
namespace {

struct ParseCase {
    const char* label;
    std::string text;
    // Expected document fields, or the failure.
    std::variant<SkillDocument, SkillParseFailure> expected;
};

SkillDocument doc(std::string name, std::string description, std::string heading, std::string body,
                  bool risk = false) {
    return {std::move(name), std::move(description), std::move(heading), std::move(body), risk};
}

TEST(SkillFrontMatterTest, ParsesTheCasesOfTheFormat) {
    const std::vector<ParseCase> cases = {
        {"plain", "---\nname: Deploy\ndescription: Ships it\n---\n# Deploy\nStep one.\n",
         doc("Deploy", "Ships it", "Deploy", "Step one.")},
        {"byte-order marks and indented blank lines before the opening",
         "\xEF\xBB\xBF\xEF\xBB\xBF\n\n  ---\nname: a\ndescription: b\n---\n# H\nbody",
         doc("a", "b", "H", "body")},
        {"a blank before the opening line break", "--- \nname: a\ndescription: b\n---\n# H\nbody",
         SkillParseFailure::front_matter},
        {"byte-order mark then blank lines", "\xEF\xBB\xBF\n\n---\nname: a\ndescription: b\n---\n# H\nbody",
         doc("a", "b", "H", "body")},
        {"CRLF line ends", "---\r\nname: a\r\ndescription: b\r\n---\r\n# H\r\nline\r\n", doc("a", "b", "H", "line")},
        {"text after the opening dashes", "--- front\nname: a\ndescription: b\n---\n# H\nbody",
         SkillParseFailure::front_matter},
        {"no closing line", "---\nname: a\ndescription: b\n# H\nbody", SkillParseFailure::front_matter},
        {"comments and lines without a colon are skipped",
         "---\n# name: wrong\nname: a\njust words\n  # note\ndescription: b\n---\n# H\nbody",
         doc("a", "b", "H", "body")},
        {"single quotes are stripped", "---\nname: 'My Skill'\ndescription: b\n---\n# H\nbody",
         doc("My Skill", "b", "H", "body")},
        {"a lone leading quote stays", "---\nname: 'My Skill\ndescription: b\n---\n# H\nbody",
         doc("'My Skill", "b", "H", "body")},
        {"nothing is unescaped", "---\nname: \"a\\tb\"\ndescription: b\n---\n# H\nbody",
         doc("a\\tb", "b", "H", "body")},
        {"a folded block", "---\nname: a\ndescription: >\n  first  words\n    second   and   third\nother: x\n---\n# H\nbody",
         doc("a", "first words second and third", "H", "body")},
        {"a literal block folds alike", "---\nname: a\ndescription: |\n  one\n\n  two\n---\n# H\nbody",
         doc("a", "one two", "H", "body")},
        {"block markers with a dash", "---\nname: |-\n  x y\ndescription: >-\n\tz\n---\n# H\nbody",
         doc("x y", "z", "H", "body")},
        {"a key in capitals is another key", "---\nName: a\ndescription: b\n---\n# H\nbody",
         SkillParseFailure::front_matter},
        {"the last name wins", "---\nname: first\nname: second\ndescription: b\n---\n# H\nbody",
         doc("second", "b", "H", "body")},
        {"a blank description", "---\nname: a\ndescription: \"  \"\n---\n# H\nbody", SkillParseFailure::front_matter},
        {"no description", "---\nname: a\n---\n# H\nbody", SkillParseFailure::front_matter},
        {"an empty body", "---\nname: a\ndescription: b\n---\n   \n", SkillParseFailure::body},
        {"a body without a heading", "---\nname: a\ndescription: b\n---\nJust text.\nMore.", SkillParseFailure::body},
        {"a body that is only a heading", "---\nname: a\ndescription: b\n---\n# H\n\n", SkillParseFailure::body},
        {"a line of marks is no heading", "---\nname: a\ndescription: b\n---\n###\n## Real\ntext",
         doc("a", "b", "Real", "text")},
        {"text before the heading is dropped", "---\nname: a\ndescription: b\n---\nintro\n#Heading\n  last line  ",
         doc("a", "b", "Heading", "last line")},
        {"more dashes on the closing line start the body", "---\nname: a\ndescription: b\n-----\n# H\nbody",
         doc("a", "b", "H", "body")},
        {"an empty front matter", "---\n---\n# H\nbody", SkillParseFailure::front_matter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const SkillParse got = parse_skill_front_matter(c.text);
        if (const auto* failure = std::get_if<SkillParseFailure>(&c.expected)) {
            ASSERT_TRUE(std::holds_alternative<SkillParseFailure>(got));
            EXPECT_EQ(std::get<SkillParseFailure>(got), *failure);
        } else {
            ASSERT_TRUE(std::holds_alternative<SkillDocument>(got))
                << "failed: " << static_cast<int>(std::get<SkillParseFailure>(got));
            EXPECT_EQ(std::get<SkillDocument>(got), std::get<SkillDocument>(c.expected));
        }
    }
}

TEST(SkillFrontMatterTest, RiskCoversTheWholeText) {
    auto risky = [](const std::string& description, const std::string& body) {
        auto parsed = parse_skill_front_matter("---\nname: a\ndescription: " + description + "\n---\n# H\n" + body);
        EXPECT_TRUE(std::holds_alternative<SkillDocument>(parsed)) << description << " / " << body;
        return std::holds_alternative<SkillDocument>(parsed) && std::get<SkillDocument>(parsed).permission_risk;
    };
    EXPECT_TRUE(risky("see https://example.com", "plain"));
    EXPECT_TRUE(risky("plain", "Run in BASH please"));
    EXPECT_FALSE(risky("plain", "Write tidy code."));
}

TEST(SkillRiskPatternTest, MatchesEachAlternativeAndNotItsNearMisses) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://x", true}, {"HTTPS://x", true}, {"httpx://", false},
        {"use curl here", true}, {"curly", false}, {"wget it", true},
        {"Invoke-WebRequest -Uri", true}, {"fetch (url)", true}, {"fetch(url)", true}, {"fetcher(url)", false},
        {"new XMLHttpRequest()", true}, {"a WebSocket", true}, {"websockets", false},
        {"import subprocess", true}, {"os.system('x')", true}, {"child_process", true},
        {"powershell", true}, {"pwsh", true}, {"bash", true}, {"bashful", false}, {"cmd.exe /c", true},
        {"/bin/sh -c", true}, {"/bin/shell", false}, {"std::process::Command", true},
        {"process.env.HOME", true}, {"os.environ['x']", true}, {"std::env::args", true},
        {"getenv (\"X\")", true}, {"env::var(\"X\")", true}, {"$env:PATH", true}, {"$ENV:Path", true},
        {"%USERPROFILE%", true}, {"%path%", true}, {"%A%", false}, {"100% sure, 50%", false},
        {"Write tidy code.", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(skill_risk_matches(text), expected) << text;
    EXPECT_EQ(&skill_risk_regex(), &skill_risk_regex());
}

TEST(SkillPromptBlockTest, WritesPreambleAndSectionsAndCutsLongBodies) {
    EXPECT_EQ(skills_prompt_block({}), "");
    EXPECT_EQ(skills_prompt_block({{"A", "does a", "body a"}, {"B", "", "body b"}}),
              std::string(kSkillsPromptPreamble) + "\n\n## Skill: A\ndoes a\n\nbody a\n\n## Skill: B\n\n\nbody b\n");

    const std::string ascii(9000, 'x');
    EXPECT_EQ(skills_prompt_block({{"A", "d", ascii}}),
              std::string(kSkillsPromptPreamble) + "\n\n## Skill: A\nd\n\n" + std::string(8000, 'x') + "\n\u2026\n");
    const std::string exact(8000, 'y');
    EXPECT_EQ(skills_prompt_block({{"A", "d", exact}}),
              std::string(kSkillsPromptPreamble) + "\n\n## Skill: A\nd\n\n" + exact + "\n");
    // 7999 ASCII bytes then a three-byte character: the cut backs off before it.
    const std::string split = std::string(7999, 'z') + "\u4e2d" + "tail";
    EXPECT_EQ(skills_prompt_block({{"A", "d", split}}),
              std::string(kSkillsPromptPreamble) + "\n\n## Skill: A\nd\n\n" + std::string(7999, 'z') + "\n\u2026\n");
}

}  // namespace
}  // namespace kestrune::tools
