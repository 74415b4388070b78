#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"

namespace kj = kestrune::core::json;

namespace {

struct SyntaxCase {
    std::string input;
    std::string error;
};

TEST(JsonParse, SyntaxErrorsNameTheReaderTextLineAndColumn) {
    const SyntaxCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1}", "expected `,` or `]` at line 1 column 3"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\u12zz\"", "invalid escape at line 1 column 7"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        {"[\n1,\n\n]", "trailing comma at line 4 column 1"},
        {"x", "expected value at line 1 column 1"},
        {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) {
        auto r = kj::parse(c.input);
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().message(), c.error) << c.input;
    }
}

TEST(JsonParse, ReadsValuesLikeTheReader) {
    struct Case {
        std::string input;
        std::string dumped;
    };
    const Case cases[] = {
        {" {\"b\":1,\"a\":[true,false,null]} ", R"({"a":[true,false,null],"b":1})"},
        {"\"\\u00e9\\ud83d\\ude00\\n\\/\"", "\"é😀\\n/\""},
        {"-0", "-0.0"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"1.5e3", "1500.0"},
        {"{\"a\":1,\"a\":2}", R"({"a":2})"},  // a repeated member keeps the last value
        {std::string(127, '[') + std::string(127, ']'), std::string(127, '[') + std::string(127, ']')},
    };
    for (const auto& c : cases) {
        auto r = kj::parse(c.input);
        ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().message();
        EXPECT_EQ(kj::dump(*r), c.dumped) << c.input;
    }
    auto big = kj::parse("18446744073709551616");
    ASSERT_TRUE(big.has_value());
    EXPECT_TRUE(big->is_number_float());
    auto neg_zero = kj::parse("-0");
    ASSERT_TRUE(neg_zero.has_value());
    EXPECT_TRUE(neg_zero->is_number_float());
}

TEST(JsonParse, StrictRefusesDuplicateMembersAtAnyDepth) {
    const SyntaxCase cases[] = {
        {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
        {"{\"x\":[{\"k\":1,\n\"k\" :2}]}", "duplicate field `k` at line 2 column 4"},
    };
    for (const auto& c : cases) {
        auto r = kj::parse_strict(c.input);
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_TRUE(kj::parse(c.input).has_value());
    }
    EXPECT_TRUE(kj::parse_strict(R"({"a":{"a":1},"b":{"a":2}})").has_value());
}

TEST(JsonDump, ReplacesInvalidUtf8AndKeepsBothOrders) {
    kj::Value v = kj::Value::object();
    v["z"] = std::string("ok\xff\xfe");
    v["a"] = 1;
    EXPECT_EQ(kj::dump(v), "{\"a\":1,\"z\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"}");

    kj::Ordered o = kj::Ordered::object();
    o["z"] = 1;
    o["a"] = std::string("\xc3");
    EXPECT_EQ(kj::dump(o), "{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}");
    EXPECT_EQ(kj::dump(o, 2), "{\n  \"z\": 1,\n  \"a\": \"\xEF\xBF\xBD\"\n}");

    // Converting between the orders keeps every value.
    auto back = kj::to_plain_value(kj::to_ordered_value(*kj::parse(R"({"b":[1,{"d":2,"c":null}],"a":"x"})")));
    EXPECT_EQ(kj::dump(back), R"({"a":"x","b":[1,{"c":null,"d":2}]})");
}

TEST(JsonDump, StringBodyIsWhatTheDocumentWriterWrites) {
    // Hand-written events must be byte-identical to documents the writer serialises.
    const std::string cases[] = {
        "",
        "plain text",
        "quote \" backslash \\ slash /",
        std::string("controls \b\f\n\r\t \x01\x1f \x7f and a nul: ") + std::string(1, '\0') + "end",
        "\u4f60\u597d, \U0001F600, caf\u00e9",
        "\xEF\xBF\xBD is a real replacement character",
        "broken \xff\xfe tail \xc3",
        "cut \xe4\xbd",
    };
    for (const auto& text : cases) {
        std::string body;
        kj::append_string_body(body, text);
        const std::string whole = kj::dump(kj::Value(text));
        EXPECT_EQ("\"" + body + "\"", whole) << kj::dump(kj::Value(text));
    }
    std::string appended = "x";
    kj::append_string_body(appended, "\"");
    EXPECT_EQ(appended, "x\\\"") << "appends, keeping what was there";
}

TEST(JsonMembers, StringMemberIsTheStringOrNothing) {
    const kj::Value doc = *kj::parse(R"({"s":"text","e":"","n":null,"i":3,"o":{"s":"inner"},"a":["s"]})");
    EXPECT_EQ(kj::string_member(doc, "s"), "text");
    EXPECT_EQ(kj::string_member(doc, "e"), "");
    for (const char* key : {"n", "i", "o", "a", "missing"}) EXPECT_EQ(kj::string_member(doc, key), std::nullopt) << key;

    // A value that is no object has no members, rather than throwing.
    for (const auto& not_object : {kj::Value("s"), kj::Value(nullptr), kj::Value::array({"s"}), kj::Value(1)}) {
        EXPECT_EQ(kj::member(not_object, "s"), nullptr) << kj::dump(not_object);
        EXPECT_EQ(kj::string_member(not_object, "s"), std::nullopt) << kj::dump(not_object);
    }

    // member tells a null member from a missing one and points into the document.
    ASSERT_NE(kj::member(doc, "n"), nullptr);
    EXPECT_TRUE(kj::member(doc, "n")->is_null());
    EXPECT_EQ(kj::member(doc, "o"), &doc.at("o"));
    EXPECT_EQ(kj::member(doc, "missing"), nullptr);
}

TEST(JsonMembers, CountMemberIsAWholeNumberOfZeroOrMore) {
    const kj::Value doc = *kj::parse(
        R"({"zero":0,"n":42,"big":18446744073709551615,"neg":-1,"frac":1.5,"whole_float":2.0,"text":"3","null":null})");
    const std::pair<const char*, std::optional<std::uint64_t>> counts[] = {
        {"zero", 0}, {"n", 42}, {"big", 18446744073709551615ull}};
    for (const auto& [key, want] : counts) EXPECT_EQ(kj::count_member(doc, key), want) << key;
    for (const char* key : {"neg", "frac", "whole_float", "text", "null", "missing"})
        EXPECT_EQ(kj::count_member(doc, key), std::nullopt) << key;
    EXPECT_EQ(kj::count_member(kj::Value::array({1}), "n"), std::nullopt);
    // A signed integer that is not negative counts too.
    kj::Value built = kj::Value::object();
    built["signed"] = std::int64_t{7};
    EXPECT_EQ(kj::count_member(built, "signed"), 7u);
}

TEST(JsonErrorTexts, DescribeValuesAsTheReaderDoes) {
    struct Case {
        std::string json;
        std::string described;
    };
    const Case cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"5", "integer `5`"},
        {"-5", "integer `-5`"},
        {"1.5", "floating point `1.5`"},
        {"1.0", "floating point `1.0`"},
        {"1e20", "floating point `1e20`"},
        {"1e16", "floating point `1e16`"},
        {"1e15", "floating point `1000000000000000.0`"},
        {"0.0001", "floating point `0.0001`"},
        {"1.5e-7", "floating point `1.5e-7`"},
        {"-0", "floating point `-0.0`"},
        {R"("a\"b\n\u0001")", R"(string "a\"b\n\u{1}")"},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& c : cases) {
        auto v = kj::parse(c.json);
        ASSERT_TRUE(v.has_value()) << c.json;
        EXPECT_EQ(kj::describe_unexpected(*v), c.described) << c.json;
    }
    EXPECT_EQ(kj::invalid_type(kj::Value("a"), "u32"), "invalid type: string \"a\", expected u32");
    EXPECT_EQ(kj::invalid_value(kj::Value(-1), "u32"), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(kj::invalid_length(3, "struct Node with 5 elements"),
              "invalid length 3, expected struct Node with 5 elements");
    EXPECT_EQ(kj::missing_field("x"), "missing field `x`");
    EXPECT_EQ(kj::duplicate_field("x"), "duplicate field `x`");
    EXPECT_EQ(kj::unknown_variant("x", {"user", "assistant", "tool"}),
              "unknown variant `x`, expected one of `user`, `assistant`, `tool`");
    EXPECT_EQ(kj::unknown_variant("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`");
    EXPECT_EQ(kj::unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
    EXPECT_EQ(kj::unknown_variant("x", {}), "unknown variant `x`, there are no variants");
}

}  // namespace
