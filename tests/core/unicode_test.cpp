#include <gtest/gtest.h>

#include <string>

#include "core/unicode.hpp"

namespace {

namespace ku = kestrune::core::unicode;

TEST(Unicode, FullLowerAndUpperCasing) {
    struct Case {
        std::string in;
        std::string lower;
    };
    const Case cases[] = {
        {"ABC", "abc"},   {"İstanbul", "i\xCC\x87stanbul"},  // one letter becomes two code points
        {"ÀÉÎ", "àéî"},   {"ΟΔΟΣ", "οδος"},                  // final sigma
        {"ẞ", "ß"},       {"Привет", "привет"},
        {"中文", "中文"}, {std::string("A\xff"), "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(ku::to_lower_full(c.in), c.lower) << c.in;
    EXPECT_EQ(ku::to_upper_full("straße"), "STRASSE");
}

TEST(Unicode, AlphabeticAndNumeric) {
    struct Case {
        char32_t c;
        bool alphabetic;
        bool numeric;
    };
    const Case cases[] = {
        {U'a', true, false},    {U'Z', true, false},     {U'\u00E9', true, false},  // é
        {U'\u03A9', true, false}, {U'\u0416', true, false}, {U'\u4E2D', true, false},  // Ω Ж 中
        {U'\u0345', true, false},                                                 // combining iota: Alphabetic, not a letter
        {U'7', false, true},    {U'\u0663', false, true},  {U'\u2167', true, true},  // Arabic-Indic 3; Roman numeral 8 (Nl)
        {U'\u00BD', false, true}, {U'\u00B2', false, true},                      // ½ and ² (No)
        {U'_', false, false},   {U':', false, false},    {U' ', false, false},
        {U'(', false, false},   {U'\u00A0', false, false}, {U'\u2014', false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ku::is_alphabetic(c.c), c.alphabetic) << static_cast<uint32_t>(c.c);
        EXPECT_EQ(ku::is_numeric(c.c), c.numeric) << static_cast<uint32_t>(c.c);
    }
}

TEST(Unicode, InvisibleCharactersAreFoundAndWrittenOut) {
    struct Case {
        std::string in;
        bool invisible;
        std::string shown;
    };
    const Case cases[] = {
        {"plain ASCII, spaces and (symbols)!", false, "plain ASCII, spaces and (symbols)!"},
        // No-break and ideographic spaces show.
        {"中文 café ß 🙂 \u00A0\u3000", false, "中文 café ß 🙂 \u00A0\u3000"},
        {"a\tb\r\n", true, "a<U+0009>b<U+000D><U+000A>"},
        {"x\u200By\u202Ez\uFEFF", true, "x<U+200B>y<U+202E>z<U+FEFF>"},
        {"\u0085\u2029\u034F", true, "<U+0085><U+2029><U+034F>"},  // C1 control, paragraph separator, grapheme joiner
        {"\U000E0001", true, "<U+E0001>"},
        {std::string("bad \xff byte"), false, std::string("bad \xff byte")},  // an invalid byte is left as it is
    };
    for (const auto& c : cases) {
        std::string shown;
        EXPECT_EQ(ku::has_invisible(c.in, &shown), c.invisible) << c.in;
        EXPECT_EQ(shown, c.shown);
    }
}

TEST(Unicode, WhiteSpaceAndTrimming) {
    const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                               0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : spaces) EXPECT_TRUE(ku::is_white_space(c)) << static_cast<uint32_t>(c);
    const char32_t not_spaces[] = {'a', 0x200B, 0xFEFF, 0x180E, 0};
    for (char32_t c : not_spaces) EXPECT_FALSE(ku::is_white_space(c)) << static_cast<uint32_t>(c);

    struct Case {
        std::string in;
        std::string both, start, end;
    };
    const Case cases[] = {
        {"  a b  ", "a b", "a b  ", "  a b"},
        {"\u3000\u00a0x\u2029", "x", "x\u2029", "\u3000\u00a0x"},
        {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
        {" \t\n", "", "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ku::trim_unicode(c.in), c.both) << c.in;
        EXPECT_EQ(ku::trim_start_unicode(c.in), c.start) << c.in;
        EXPECT_EQ(ku::trim_end_unicode(c.in), c.end) << c.in;
    }
    EXPECT_TRUE(ku::is_blank("\u3000 \n"));
    EXPECT_FALSE(ku::is_blank(" x "));

    struct Split {
        std::string in;
        std::vector<std::string_view> pieces;
    };
    const Split splits[] = {
        {"@@ -1,2  +3\t@@ tail", {"@@", "-1,2", "+3", "@@", "tail"}},
        {"  2\u30001\n", {"2", "1"}},
        {"a\u200bb", {"a\u200bb"}},  // zero-width space joins
        {"\xff x", {"\xff", "x"}},    // an invalid byte is a piece, not a separator
        {" \t ", {}},
        {"", {}},
    };
    for (const auto& c : splits) EXPECT_EQ(ku::split_white_space(c.in), c.pieces) << c.in;
}

TEST(Unicode, CountsValidatesRepairsAndTruncates) {
    EXPECT_EQ(ku::char_count("héllo😀"), 6u);
    EXPECT_EQ(ku::char_count(""), 0u);
    EXPECT_EQ(ku::char_count(std::string("a\xff\xfe")), 3u);

    struct Case {
        std::string in;
        bool valid;
        std::string repaired;
    };
    const Case cases[] = {
        {"plain", true, "plain"},
        {"\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},
        {"\xC3", false, "\xEF\xBF\xBD"},
        {"a\xE2\x82z", false, "a\xEF\xBF\xBDz"},                          // a truncated sequence is one replacement
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are invalid
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ku::is_valid_utf8(c.in), c.valid);
        EXPECT_EQ(ku::repair_utf8(c.in), c.repaired);
    }

    const std::string s = "ab€d";  // € is three bytes
    EXPECT_EQ(ku::truncate_bytes(s, 2), "ab");
    EXPECT_EQ(ku::truncate_bytes(s, 3), "ab");
    EXPECT_EQ(ku::truncate_bytes(s, 4), "ab");
    EXPECT_EQ(ku::truncate_bytes(s, 5), "ab€");
    EXPECT_EQ(ku::truncate_bytes(s, 100), s);
    EXPECT_EQ(ku::truncate_chars(s, 3), "ab€");
    EXPECT_EQ(ku::truncate_chars(s, 0), "");
}

}  // namespace
