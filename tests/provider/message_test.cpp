#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "provider/message.hpp"

namespace kp = kestrune::provider;
using nlohmann::json;

namespace {

const std::string kAllTags =
    "expected one of `text`, `image_url`, `image_base64`, `audio_url`, `audio_base64`, `artifact_ref`, "
    "`tool_call`, `tool_result`, `reasoning`";

std::string msg_error_of(const kestrune::core::Result<kp::ContentPart>& r) {
    return r ? std::string("<decoded>") : r.error().full_text();
}

}  // namespace

TEST(ContentPart, EncodesEveryKindWithAllItsFields) {
    struct Case {
        kp::ContentPart part;
        const char* json_text;
    };
    const std::vector<Case> cases = {
        {kp::part::Text{"hi"}, R"({"type":"text","text":"hi"})"},
        {kp::part::ImageUrl{"u", std::nullopt}, R"({"type":"image_url","url":"u","detail":null})"},
        {kp::part::ImageUrl{"u", "high"}, R"({"type":"image_url","url":"u","detail":"high"})"},
        {kp::part::ImageBase64{"image/png", "AAAA"},
         R"({"type":"image_base64","mime_type":"image/png","data":"AAAA"})"},
        {kp::part::AudioUrl{"a", std::nullopt}, R"({"type":"audio_url","url":"a","mime_type":null})"},
        {kp::part::AudioBase64{"audio/wav", "UklG"},
         R"({"type":"audio_base64","mime_type":"audio/wav","data":"UklG"})"},
        {kp::part::ArtifactRef{"0190a6d2-8e1b-7c3d-9f00-0123456789ab", std::nullopt, std::nullopt},
         R"({"type":"artifact_ref","artifact_id":"0190a6d2-8e1b-7c3d-9f00-0123456789ab","mime_type":null,"filename":null})"},
        {kp::part::ArtifactRef{"0190a6d2-8e1b-7c3d-9f00-0123456789ab", "image/png", "a.png"},
         R"({"type":"artifact_ref","artifact_id":"0190a6d2-8e1b-7c3d-9f00-0123456789ab","mime_type":"image/png","filename":"a.png"})"},
        {kp::part::ToolCall{"call_1", "file.read", json{{"path", "a.txt"}}},
         R"({"type":"tool_call","id":"call_1","name":"file.read","arguments":{"path":"a.txt"}})"},
        {kp::part::ToolResult{"call_1", "done", true},
         R"({"type":"tool_result","tool_call_id":"call_1","content":"done","is_error":true})"},
        {kp::part::Reasoning{"think", std::nullopt}, R"({"type":"reasoning","text":"think","signature":null})"},
        {kp::part::Reasoning{"think", "sig"}, R"({"type":"reasoning","text":"think","signature":"sig"})"},
    };
    for (const auto& c : cases) {
        json expected = json::parse(c.json_text);
        json encoded = kp::content_part_to_json(c.part);
        EXPECT_EQ(encoded, expected) << encoded.dump();
        // Round trip, from the value and from its text.
        auto back = kp::content_part_from_json(encoded);
        ASSERT_TRUE(back.has_value()) << back.error().full_text();
        EXPECT_EQ(*back, c.part) << c.json_text;
        auto from_text = kp::content_part_from_text(c.json_text);
        ASSERT_TRUE(from_text.has_value()) << from_text.error().full_text();
        EXPECT_EQ(*from_text, c.part) << c.json_text;
        EXPECT_EQ(json::parse(kp::part::kestrune_json_text(c.part, -1)), expected);
    }
}

TEST(ContentPart, DecodesLeniently) {
    struct Case {
        const char* json_text;
        kp::ContentPart expected;
    };
    const std::vector<Case> cases = {
        // Unknown members are dropped; "type" may stand anywhere.
        {R"({"text": "hi", "type": "text", "lang": "en"})", kp::part::Text{"hi"}},
        {R"({"type": "image_url", "url": "u"})", kp::part::ImageUrl{"u", std::nullopt}},
        {R"({"type": "image_url", "url": "u", "detail": null})", kp::part::ImageUrl{"u", std::nullopt}},
        {R"({"type": "audio_url", "url": "u", "mime_type": null})", kp::part::AudioUrl{"u", std::nullopt}},
        {R"({"filename": null, "type": "artifact_ref", "artifact_id": "0190A6D2-8E1B-7C3D-9F00-0123456789AB"})",
         kp::part::ArtifactRef{"0190a6d2-8e1b-7c3d-9f00-0123456789ab", std::nullopt, std::nullopt}},
        {R"({"type": "artifact_ref", "artifact_id": "0190a6d28e1b7c3d9f000123456789ab", "mime_type": "text/plain"})",
         kp::part::ArtifactRef{"0190a6d2-8e1b-7c3d-9f00-0123456789ab", "text/plain", std::nullopt}},
        {R"({"type": "reasoning", "text": "t", "signature": null, "extra": [1, 2]})",
         kp::part::Reasoning{"t", std::nullopt}},
        // Arguments are kept whatever they are.
        {R"({"type": "tool_call", "id": "c", "name": "n", "arguments": "raw text"})",
         kp::part::ToolCall{"c", "n", json("raw text")}},
        {R"({"type": "tool_call", "id": "c", "name": "n", "arguments": [1, "two", null]})",
         kp::part::ToolCall{"c", "n", json::parse(R"([1, "two", null])")}},
        {R"({"type": "tool_call", "id": "c", "name": "n", "arguments": null})", kp::part::ToolCall{"c", "n", json()}},
        {R"({"type": "tool_call", "id": "c", "name": "n", "arguments": {"n": 18446744073709551615, "f": 1.5}})",
         kp::part::ToolCall{"c", "n", json::parse(R"({"n": 18446744073709551615, "f": 1.5})")}},
        {R"({"type": "tool_result", "tool_call_id": "c", "content": "", "is_error": false})",
         kp::part::ToolResult{"c", "", false}},
    };
    for (const auto& c : cases) {
        auto from_text = kp::content_part_from_text(c.json_text);
        ASSERT_TRUE(from_text.has_value()) << c.json_text << ": " << from_text.error().full_text();
        EXPECT_EQ(*from_text, c.expected) << c.json_text;
        auto from_value = kp::content_part_from_json(json::parse(c.json_text));
        ASSERT_TRUE(from_value.has_value()) << c.json_text;
        EXPECT_EQ(*from_value, c.expected) << c.json_text;
    }
    // An upper-case artifact id comes back in lower case.
    auto upper =
        kp::content_part_from_text(R"({"type":"artifact_ref","artifact_id":"0190A6D2-8E1B-7C3D-9F00-0123456789AB"})");
    ASSERT_TRUE(upper.has_value());
    EXPECT_EQ(kp::content_part_to_json(*upper)["artifact_id"], "0190a6d2-8e1b-7c3d-9f00-0123456789ab");
}

TEST(ContentPart, DecodeFailuresFromAValueUseTheReaderTexts) {
    struct Case {
        const char* json_text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"5", "invalid type: integer `5`, expected internally tagged enum ContentPart"},
        {R"("text")", "invalid type: string \"text\", expected internally tagged enum ContentPart"},
        {"null", "invalid type: null, expected internally tagged enum ContentPart"},
        {"[]", "invalid type: sequence, expected internally tagged enum ContentPart"},
        {R"({"text": "hi"})", "missing field `type`"},
        {R"({"type": 1})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"type": null})", "invalid type: null, expected variant identifier"},
        {R"({"type": "Text"})", "unknown variant `Text`, " + kAllTags},
        {R"({"type": "TEXT", "text": "x"})", "unknown variant `TEXT`, " + kAllTags},
        {R"({"type": "text"})", "missing field `text`"},
        {R"({"type": "image_url"})", "missing field `url`"},
        {R"({"type": "image_base64"})", "missing field `mime_type`"},
        {R"({"type": "image_base64", "mime_type": "image/png"})", "missing field `data`"},
        {R"({"type": "audio_url", "mime_type": "a"})", "missing field `url`"},
        {R"({"type": "audio_base64", "data": "x"})", "missing field `mime_type`"},
        {R"({"type": "artifact_ref", "mime_type": "x"})", "missing field `artifact_id`"},
        {R"({"type": "tool_call", "id": "1", "name": "n"})", "missing field `arguments`"},
        {R"({"type": "tool_call", "arguments": {}})", "missing field `id`"},
        {R"({"type": "tool_call", "id": "1", "arguments": {}})", "missing field `name`"},
        {R"({"type": "tool_result", "tool_call_id": "c", "content": "x"})", "missing field `is_error`"},
        {R"({"type": "tool_result", "content": "x", "is_error": true})", "missing field `tool_call_id`"},
        {R"({"type": "tool_result", "tool_call_id": "c", "is_error": true})", "missing field `content`"},
        {R"({"type": "reasoning"})", "missing field `text`"},
        {R"({"type": "text", "text": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"type": "text", "text": null})", "invalid type: null, expected a string"},
        {R"({"type": "text", "text": ["a"]})", "invalid type: sequence, expected a string"},
        {R"({"type": "image_url", "url": "u", "detail": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"type": "reasoning", "text": "t", "signature": false})",
         "invalid type: boolean `false`, expected a string"},
        {R"({"type": "tool_result", "tool_call_id": "c", "content": "x", "is_error": null})",
         "invalid type: null, expected a boolean"},
        {R"({"type": "tool_result", "tool_call_id": "c", "content": "x", "is_error": "true"})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"type": "tool_result", "tool_call_id": "c", "content": 1.5, "is_error": true})",
         "invalid type: floating point `1.5`, expected a string"},
        {R"({"type": "artifact_ref", "artifact_id": 5})",
         "invalid type: integer `5`, expected a formatted UUID string"},
        {R"({"type": "artifact_ref", "artifact_id": null})", "invalid type: null, expected a formatted UUID string"},
    };
    for (const auto& c : cases) {
        auto r = kp::content_part_from_json(json::parse(c.json_text));
        EXPECT_EQ(msg_error_of(r), c.error) << c.json_text;
    }
}

TEST(ContentPart, AnArtifactIdThatIsNoUuidGivesTheParsersReason) {
    for (const char* bad : {"nope", "0190a6d2-8e1b-7c3d-9f00-0123456789aZ", "0190a6d2-8e1b-7c3d-9f00", ""}) {
        json value = {{"type", "artifact_ref"}, {"artifact_id", bad}};
        auto r = kp::content_part_from_json(value);
        ASSERT_FALSE(r.has_value()) << bad;
        auto reason = kestrune::core::parse_uuid(bad);
        ASSERT_FALSE(reason.has_value()) << bad;
        EXPECT_EQ(r.error().full_text(), "UUID parsing failed: " + reason.error().full_text()) << bad;
    }
}

TEST(ContentPart, DecodeFailuresFromTextCarryTheReadersPosition) {
    struct Case {
        const char* text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"5", "invalid type: integer `5`, expected internally tagged enum ContentPart at line 1 column 1"},
        {R"({"text": "hi"})", "missing field `type` at line 1 column 14"},
        {R"({"type": "Text"})", "unknown variant `Text`, " + kAllTags + " at line 1 column 15"},
        {R"({"type": "text", "type": "text"})", "duplicate field `type` at line 1 column 23"},
        // Errors found in the members beside the tag come after the whole part was read: a part
        // read on its own reports them without a position, inside a list where the list is left.
        {R"({"type": "text"})", "missing field `text`"},
        {R"([{"type": "text"}])", "missing field `text` at line 1 column 18"},
        {R"([{"type":"text","text":"a","text":"b"}])", "duplicate field `text` at line 1 column 39"},
        {"[\n  {\"type\": \"text\", \"text\": \"a\"},\n  {\"type\": \"text\", \"text\": 5}\n]",
         "invalid type: integer `5`, expected a string at line 4 column 1"},
        {R"({"a": 1})", "invalid type: map, expected a sequence at line 1 column 0"},
        {R"({"type": "text", "text": "unterminated)", "EOF while parsing a string at line 1 column 38"},
    };
    for (const auto& c : cases) {
        std::string_view text = c.text;
        std::string got;
        if (!text.empty() && text.front() == '[') {
            auto r = kp::content_parts_from_text(text);
            got = r ? "<decoded>" : r.error().full_text();
        } else if (text.find("\"a\": 1") != std::string_view::npos) {
            auto r = kp::content_parts_from_text(text);
            got = r ? "<decoded>" : r.error().full_text();
        } else {
            got = msg_error_of(kp::content_part_from_text(text));
        }
        EXPECT_EQ(got, c.error) << c.text;
    }
}

TEST(ContentParts, ListsDecodeInOrderAndStopAtTheFirstBadElement) {
    auto empty = kp::content_parts_from_json(json::array());
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    auto second_bad = kp::content_parts_from_json(json::parse(R"([{"type": "text", "text": "a"}, 7, {"type": "x"}])"));
    ASSERT_FALSE(second_bad.has_value());
    EXPECT_EQ(second_bad.error().full_text(), "invalid type: integer `7`, expected internally tagged enum ContentPart");

    auto not_a_list = kp::content_parts_from_json(json::parse(R"({"type": "text", "text": "a"})"));
    ASSERT_FALSE(not_a_list.has_value());
    EXPECT_EQ(not_a_list.error().full_text(), "invalid type: map, expected a sequence");

    std::vector<kp::ContentPart> parts = {kp::part::Text{"a"}, kp::part::ToolResult{"c", "r", false},
                                          kp::part::Reasoning{"why", "s"}};
    json encoded = kp::content_parts_to_json(parts);
    ASSERT_TRUE(encoded.is_array());
    ASSERT_EQ(encoded.size(), 3u);
    EXPECT_EQ(encoded[1]["type"], "tool_result");
    auto back = kp::content_parts_from_json(encoded);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, parts);

    // Copies share nothing.
    std::vector<kp::ContentPart> copy = {kp::part::ToolCall{"c", "n", json{{"k", 1}}}};
    auto copy2 = copy;
    std::get<kp::part::ToolCall>(copy2[0]).arguments.get()["k"] = 2;
    EXPECT_EQ(std::get<kp::part::ToolCall>(copy[0]).arguments.get()["k"], 1);
}

TEST(ModelMessage, EncodesAndDecodes) {
    kp::ModelMessage m{kp::MessageRole::Assistant,
                       {kp::part::Text{"hello"}, kp::part::ToolCall{"c1", "shell.exec", json{{"cmd", "ls"}}}}};
    json encoded = kp::model_message_to_json(m);
    EXPECT_EQ(encoded, json::parse(R"({"role":"assistant","parts":[{"type":"text","text":"hello"},
        {"type":"tool_call","id":"c1","name":"shell.exec","arguments":{"cmd":"ls"}}]})"));
    auto back = kp::model_message_from_json(encoded);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, m);
    auto from_text = kp::model_message_from_text(R"({"parts": [], "extra": 1, "role": "tool"})");
    ASSERT_TRUE(from_text.has_value()) << from_text.error().full_text();
    EXPECT_EQ(from_text->role, kp::MessageRole::Tool);
    EXPECT_TRUE(from_text->parts.empty());
    EXPECT_EQ(kp::as_str(kp::MessageRole::User), "user");
}

TEST(ModelMessage, DecodeFailures) {
    const std::string roles = "expected one of `user`, `assistant`, `tool`";
    struct Case {
        const char* text;
        std::string value_error;  // decoding the parsed value
        std::string text_error;   // decoding the text
    };
    const std::vector<Case> cases = {
        {R"({"role": "system", "parts": []})", "unknown variant `system`, " + roles,
         "unknown variant `system`, " + roles + " at line 1 column 17"},
        {R"({"parts": []})", "missing field `role`", "missing field `role` at line 1 column 13"},
        {R"({"role": "user"})", "missing field `parts`", "missing field `parts` at line 1 column 16"},
        {R"({})", "missing field `role`", "missing field `role` at line 1 column 2"},
        {"5", "invalid type: integer `5`, expected struct ModelMessage",
         "invalid type: integer `5`, expected struct ModelMessage at line 1 column 1"},
        {R"(["user", []])", "invalid type: sequence, expected struct ModelMessage",
         "invalid type: sequence, expected struct ModelMessage at line 1 column 0"},
        {R"({"role": "user", "parts": {}})", "invalid type: map, expected a sequence",
         "invalid type: map, expected a sequence at line 1 column 26"},
        {R"({"role":"user","parts":[{"type":"text","text":"a"},7]})",
         "invalid type: integer `7`, expected internally tagged enum ContentPart",
         "invalid type: integer `7`, expected internally tagged enum ContentPart at line 1 column 52"},
        {"{\n  \"role\": \"user\",\n  \"parts\": [\n    {\"type\": \"text\"}\n  ]\n}", "missing field `text`",
         "missing field `text` at line 5 column 3"},
    };
    for (const auto& c : cases) {
        auto from_value = kp::model_message_from_json(json::parse(c.text));
        ASSERT_FALSE(from_value.has_value()) << c.text;
        EXPECT_EQ(from_value.error().full_text(), c.value_error) << c.text;
        auto from_text = kp::model_message_from_text(c.text);
        ASSERT_FALSE(from_text.has_value()) << c.text;
        EXPECT_EQ(from_text.error().full_text(), c.text_error) << c.text;
    }
    // A member given twice is only visible in text.
    auto dup = kp::model_message_from_text(R"({"role":"user","role":"user","parts":[]})");
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().full_text(), "duplicate field `role` at line 1 column 21");
}
