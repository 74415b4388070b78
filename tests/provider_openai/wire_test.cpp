// Wire records: strict decoding of chat-completions chunks and replies (with the reader's error
// texts), the lenient readers of responses replies, and the finish-reason mappings.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "provider_openai/wire.hpp"

namespace kp = kestrune::provider;
namespace ko = kestrune::provider_openai;
using nlohmann::json;

namespace {

TEST(ChatStreamChunkDecode, AcceptsOptionalAndNullMembers) {
    auto empty = ko::decode_stream_chunk("{}");
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_FALSE(empty->choices);
    EXPECT_FALSE(empty->usage);

    auto nulls = ko::decode_stream_chunk(
        R"({"usage":null,"id":"x","choices":[{"delta":null,"finish_reason":null},{"index":1},
            {"delta":{"tool_calls":[{"function":{"arguments":"{"}},{"index":3}],"content":null,"audio":7}}]})");
    ASSERT_TRUE(nulls) << nulls.error().message();
    EXPECT_FALSE(nulls->usage);
    ASSERT_EQ(nulls->choices->size(), 3u);
    EXPECT_FALSE((*nulls->choices)[0].delta);
    EXPECT_FALSE((*nulls->choices)[0].finish_reason);
    EXPECT_FALSE((*nulls->choices)[1].delta);
    const auto& calls = *(*nulls->choices)[2].delta->tool_calls;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].index);
    EXPECT_FALSE(calls[0].id);
    EXPECT_EQ(calls[0].function->arguments, "{");
    EXPECT_EQ(calls[1].index, 3u);
    EXPECT_FALSE(calls[1].function);
    EXPECT_FALSE((*nulls->choices)[2].delta->content);

    auto usage =
        ko::decode_stream_chunk(R"({"choices":[],"usage":{"prompt_tokens":4294967295,"completion_tokens":0,"x":1}})");
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->usage->prompt_tokens, 4294967295u);
    EXPECT_TRUE(usage->choices->empty());
}

TEST(ChatStreamChunkDecode, RefusesWhatTheReaderRefuses) {
    struct Case {
        const char* data;
        const char* text_part;
    };
    std::vector<Case> cases = {
        {R"({"usage":{"prompt_tokens":1}})", "missing field `completion_tokens`"},
        {R"({"usage":{"prompt_tokens":-1,"completion_tokens":0}})", "invalid value"},
        {R"({"usage":{"prompt_tokens":4294967296,"completion_tokens":0}})", "invalid value"},
        {R"({"choices":"x"})", "invalid type"},
        {R"({"choices":[{"delta":{"content":5}}]})", "invalid type"},
        {R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})", "invalid value"},
        {R"({"choices":[],"choices":[]})", "duplicate field `choices`"},
        {"[DONE]", ""},
        {"{\"choices\":[", ""},
    };
    for (const auto& c : cases) {
        auto r = ko::decode_stream_chunk(c.data);
        ASSERT_FALSE(r) << c.data;
        EXPECT_NE(r.error().message().find(c.text_part), std::string::npos) << c.data << " -> " << r.error().message();
    }
}

TEST(ChatCompletionResponseDecode, RequiredAndOptionalMembers) {
    auto no_choices = ko::decode_completion_response(R"({"id":"x"})");
    ASSERT_FALSE(no_choices);
    EXPECT_NE(no_choices.error().message().find("missing field `choices`"), std::string::npos);
    // Read from text, the error names its place; from a parsed value it cannot.
    EXPECT_NE(no_choices.error().message().find(" at line "), std::string::npos);
    auto from_value = ko::decode_completion_value(R"({"id":"x"})"_json);
    ASSERT_FALSE(from_value);
    EXPECT_EQ(from_value.error().message(), "missing field `choices`");

    auto empty = ko::decode_completion_response(R"({"choices":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->choices.empty());
    EXPECT_FALSE(empty->usage);

    auto no_message = ko::decode_completion_response(R"({"choices":[{"finish_reason":"stop"}]})");
    ASSERT_FALSE(no_message);
    EXPECT_NE(no_message.error().message().find("missing field `message`"), std::string::npos);

    auto tool_only = ko::decode_completion_response(
        R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c"}]},"finish_reason":"tool_calls"}],
            "usage":{"prompt_tokens":3,"completion_tokens":4}})");
    ASSERT_TRUE(tool_only) << tool_only.error().message();
    EXPECT_FALSE(tool_only->choices[0].message.content);
    EXPECT_EQ(tool_only->choices[0].finish_reason, "tool_calls");
    EXPECT_EQ(tool_only->usage->completion_tokens, 4u);

    auto short_usage = ko::decode_completion_response(R"({"choices":[],"usage":{"prompt_tokens":3}})");
    ASSERT_FALSE(short_usage);
    EXPECT_NE(short_usage.error().message().find("missing field `completion_tokens`"), std::string::npos);
}

TEST(FinishReasons, ChatWordsAreExactAndCaseSensitive) {
    std::vector<std::pair<std::string, kp::FinishReason>> cases = {
        {"stop", kp::FinishReason::Stop},
        {"", kp::FinishReason::Stop},
        {"length", kp::FinishReason::Length},
        {"tool_calls", kp::FinishReason::ToolCalls},
        {"function_call", kp::FinishReason::ToolCalls},
        {"content_filter", kp::FinishReason::ContentFilter},
        {"STOP", kp::FinishReason::Error},
        {"end_turn", kp::FinishReason::Error},
    };
    for (const auto& [text, reason] : cases) EXPECT_EQ(ko::finish_reason_from_wire(text), reason) << text;
}

TEST(ResponsesReaders, OutputTextAndStatus) {
    struct Case {
        const char* name;
        json reply;
        std::string text;
        kp::FinishReason reason;
    };
    std::vector<Case> cases = {
        {"output_text wins even when empty",
         R"({"output_text":"","output":[{"content":[{"text":"ignored"}]}],"status":"completed"})"_json, "",
         kp::FinishReason::Stop},
        {"texts of every output item joined",
         R"({"output":[{"type":"message","content":[{"type":"output_text","text":"a"},{"text":5},{"text":"b"}]},
                       {"content":"x"},7,{"content":[{"text":"c"},"d"]}],"status":"incomplete"})"_json,
         "abc", kp::FinishReason::Length},
        {"output_text that is not a string falls back",
         R"({"output_text":3,"output":[{"content":[{"text":"z"}]}],"status":"failed"})"_json, "z",
         kp::FinishReason::Error},
        {"no output", R"({"status":7})"_json, "", kp::FinishReason::Stop},
        {"output that is not an array", R"({"output":{"content":[]},"status":"cancelled"})"_json, "",
         kp::FinishReason::Stop},
        {"not an object", R"([1,2])"_json, "", kp::FinishReason::Stop},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ko::responses_output_text(c.reply), c.text) << c.name;
        EXPECT_EQ(ko::responses_finish_reason(c.reply), c.reason) << c.name;
    }
}

TEST(ResponsesReaders, LenientTokenCounts) {
    json usage = R"({"a":5,"b":-1,"c":"7","d":1.5,"e":4294967295,"f":4294967296,"g":null})"_json;
    EXPECT_EQ(ko::lenient_token_count(usage, "a"), 5u);
    EXPECT_EQ(ko::lenient_token_count(usage, "e"), 4294967295u);
    for (const char* key : {"b", "c", "d", "f", "g", "missing"})
        EXPECT_FALSE(ko::lenient_token_count(usage, key)) << key;
    EXPECT_FALSE(ko::lenient_token_count(json(nullptr), "a"));
}

}  // namespace
