#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/enum_text.hpp"
#include "core/record.hpp"
#include "core/record_impl.hpp"

namespace enum_text_test {

enum class Tide { Low, Slack, High };
KESTRUNE_ENUM_TEXTS(Tide, kTides, parse_tide, "low", "slack_water", "high")

struct Reading {
    Tide tide = Tide::Low;
    std::optional<Tide> next;
    std::vector<Tide> seen;
};
KESTRUNE_RECORD(Reading)
KESTRUNE_RECORD_FIELDS(Reading, tide, next, seen)

namespace kc = kestrune::core;
namespace kj = kestrune::core::json;

static_assert(as_str(Tide::Slack) == "slack_water");
static_assert(kTides.size() == 3 && kTides[2] == Tide::High);
static_assert(parse_tide("high") == Tide::High);

TEST(EnumText, TextsAndParsingAreExact) {
    for (auto v : kTides) EXPECT_EQ(parse_tide(as_str(v)), v);
    EXPECT_EQ(kc::parse_enum<Tide>("slack_water"), Tide::Slack);
    for (const char* bad : {"", "Low", "slack", " low", "low ", "slack-water"}) EXPECT_FALSE(parse_tide(bad)) << bad;
    EXPECT_EQ(kc::enum_text_list<Tide>(), (std::vector<std::string_view>{"low", "slack_water", "high"}));
}

TEST(EnumText, RecordsWriteTheTextAndReadItStrictly) {
    Reading r{Tide::High, std::nullopt, {Tide::Low, Tide::Slack}};
    EXPECT_EQ(kj::to_text(r), R"({"tide":"high","next":null,"seen":["low","slack_water"]})");
    auto back = kj::from_text<Reading>(R"({"tide":"slack_water","next":"low","seen":[]})");
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(back->tide, Tide::Slack);
    EXPECT_EQ(back->next, Tide::Low);

    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"tide":"ebb","seen":[]})",
         "unknown variant `ebb`, expected one of `low`, `slack_water`, `high` at line 1 column 13"},
        {R"({"tide":3,"seen":[]})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
        {R"({"tide":"low","seen":["High"]})",
         "unknown variant `High`, expected one of `low`, `slack_water`, `high` at line 1 column 28"},
    };
    for (const auto& c : cases) {
        auto bad = kj::from_text<Reading>(c.text);
        ASSERT_FALSE(bad) << c.text;
        EXPECT_EQ(bad.error().full_text(), c.error) << c.text;
    }
}

}  // namespace enum_text_test
