#include <gtest/gtest.h>

#include <string>

#include "core/regex.hpp"

namespace {

namespace kr = kestrune::core::regex;

kr::Regex must_compile(const std::string& p, const kr::Options& o = {}) {
    auto r = kr::Regex::compile(p, o);
    EXPECT_TRUE(r.has_value()) << p << ": " << (r ? "" : r.error().message());
    return r ? std::move(*r) : kr::Regex();
}

TEST(Regex, PerlClassesAreUnicode) {
    struct Case {
        std::string pattern;
        std::string subject;
        bool full;
    };
    const Case cases[] = {
        {R"(\d+)", "١٢٣", true},  // Arabic-Indic digits
        {R"(\d+)", "123", true},        {R"(\D)", "٣", false},
        {R"(\w+)", "héllo_中文", true}, {R"(\W)", "é", false},
        {R"(\W)", "-", true},           {R"(\s+)", "\u3000\u00a0 \t", true},
        {R"(\S)", "\u3000", false},     {R"([\d\s]+)", "٣ 4\u2003", true},
        {R"([^\w]+)", "!?", true},      {R"([^\w]+)", "é", false},
        {R"(a.c)", "a€c", true},
    };
    for (const auto& c : cases) {
        auto re = must_compile(c.pattern);
        EXPECT_EQ(re.full_match(c.subject), c.full) << c.pattern << " / " << c.subject;
    }
}

TEST(Regex, RefusesWhatRe2CannotRun) {
    struct Case {
        std::string pattern;
        std::string error;
    };
    const Case cases[] = {
        {"a(?=b)", "look-around is not supported"},
        {"a(?!b)", "look-around is not supported"},
        {"(?<=a)b", "look-around is not supported"},
        {"(?<!a)b", "look-around is not supported"},
        {R"((a)\1)", "backreferences are not supported"},
        {R"((?<n>a)\k<n>)", "backreferences are not supported"},
        {"[a-z&&[^x]]", "character class set operations are not supported"},
        {"[a[bc]]", "character class set operations (nested classes) are not supported"},
        {"[a-z--x]", "character class set operations are not supported"},
        {R"([\W])", "unsupported \\W inside a character class"},
        {"a\\", "trailing backslash at end of expression"},
    };
    for (const auto& c : cases) {
        auto r = kr::Regex::compile(c.pattern);
        ASSERT_FALSE(r.has_value()) << c.pattern;
        EXPECT_EQ(r.error().message(), c.error) << c.pattern;
    }
    // RE2's own reason comes back unchanged for plain syntax errors.
    auto bad = kr::Regex::compile("[");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "missing ]: [");
}

TEST(Regex, NamedGroupsCapturesAndReplace) {
    auto re = must_compile(R"((?<key>\w+)=(?P<val>\d+)?)");
    EXPECT_EQ(re.group_count(), 2);
    auto names = re.group_names();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[1], "key");
    EXPECT_EQ(names[2], "val");

    const std::string subject = "a=1, bé=, c=33";
    auto all = re.find_all(subject);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].groups[1], "a");
    EXPECT_EQ(all[0].groups[2], "1");
    EXPECT_EQ(all[1].groups[1], "bé");
    EXPECT_FALSE(all[1].groups[2].has_value());
    EXPECT_EQ(subject.substr(all[2].start, all[2].end - all[2].start), "c=33");

    EXPECT_EQ(re.replace(subject, "${val}:$key$$"), "1:a$, :bé$, 33:c$");
    EXPECT_EQ(re.replace(subject, "[$0]", false), "[a=1], bé=, c=33");

    // Empty matches step over whole characters.
    auto empty = must_compile("x*");
    EXPECT_EQ(empty.replace("é", "-"), "-é-");
}

TEST(Regex, OptionsAndVerboseSyntax) {
    kr::Options ci;
    ci.case_insensitive = true;
    EXPECT_TRUE(must_compile("ÉCOLE", ci).full_match("école"));
    EXPECT_FALSE(must_compile("ÉCOLE").full_match("école"));

    kr::Options ml;
    ml.multi_line = true;
    EXPECT_EQ(must_compile("^b$", ml).find_all("a\nb\nc").size(), 1u);
    EXPECT_FALSE(must_compile("^b$").partial_match("a\nb\nc"));

    kr::Options lit;
    lit.literal = true;
    EXPECT_TRUE(must_compile("a+(b)", lit).full_match("a+(b)"));
    EXPECT_TRUE(must_compile(kr::quote("1.5*[x]")).full_match("1.5*[x]"));

    // A risk pattern in verbose syntax, case-insensitive.
    auto risk = must_compile(R"((?ix)
        https?://            # a web address
        | \bcurl\b | \bfetch\s*\(
        | \%[A-Z_][A-Z0-9_]{1,}\%
        | \$env:
    )");
    const std::pair<const char*, bool> subjects[] = {
        {"see HTTPS://x", true}, {"run Curl now", true}, {"fetch (url)", true}, {"%APPDATA% dir", true},
        {"$ENV:PATH", true},     {"curly", false},       {"% x %", false},      {"nothing here", false},
    };
    for (const auto& [s, want] : subjects) EXPECT_EQ(risk.partial_match(s), want) << s;
    // White space inside a class stays significant.
    EXPECT_TRUE(must_compile("(?x) [ ]a").full_match(" a"));
}

}  // namespace
