// Request bodies of both endpoints: messages of every role and part kind, sampling options,
// tools and the model's overrides, compared with the whole expected JSON.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "openai_test_support.hpp"
#include "provider_openai/chat_completions.hpp"
#include "provider_openai/openai_client.hpp"
#include "provider_openai/responses.hpp"

namespace {

// Shared by the cases that refer to an artifact, whose expected text is the id in the form
// [artifact:...]. Neither a media type nor the other optional field changes that text.
const char* const kBodyArtifactId = "0190f2b4-7c1e-7a3b-9d2e-0123456789ab";

kp::ModelMessage body_msg(kp::MessageRole role, std::vector<kp::ContentPart> parts) {
    return kp::ModelMessage{role, std::move(parts)};
}

// Sets only the model and the messages. The expected bodies rely on both: they contain
// "model":"m", and any other member in them must come from what the case sets itself.
kp::ChatRequest body_request(std::vector<kp::ModelMessage> messages) {
    kp::ChatRequest r;
    r.model = "m";
    r.messages = std::move(messages);
    return r;
}

kp::part::ToolCall body_call(std::string id, std::string name, json args) {
    return kp::part::ToolCall{std::move(id), std::move(name), kp::JsonBox(std::move(args))};
}

// Each case holds one message but expects a list, because one message can become several or none:
// a tool message gives one entry for each of its results and an empty list when it has none.
struct ChatMessageCase {
    const char* name;
    kp::ModelMessage message;
    json expected_messages;  // what the message list becomes
};

TEST(ChatCompletionsBody, MessagesOfEveryRoleAndPart) {
    using kp::MessageRole;
    namespace part = kp::part;
    // The same part is written differently in the two forms of user content. While all is text, a
    // call reads f({"a":1,"b":2}), with its keys sorted, and reasoning vanishes. One image or
    // audio part switches to typed parts: the call becomes "tool_call c1 f {"a":1}" and reasoning
    // leaves an empty text part. An image link without a detail gets "detail": null, while inline
    // image data has no such member. "AUDIO/MPEG" falls back to wav because media types are
    // matched by exact case.
    std::vector<ChatMessageCase> cases = {
        {"user text only gives a string", body_msg(MessageRole::User, {part::Text{"a"}, part::Text{"b"}}),
         R"([{"role":"user","content":"ab"}])"_json},
        {"user without parts", body_msg(MessageRole::User, {}), R"([{"role":"user","content":""}])"_json},
        {"user text form renders calls, results, artifacts; reasoning adds nothing",
         body_msg(MessageRole::User, {part::Text{"x "}, body_call("c1", "f", json{{"b", 2}, {"a", 1}}),
                                      part::ToolResult{"c1", "res", false}, part::Reasoning{"hidden", std::nullopt},
                                      part::ArtifactRef{kBodyArtifactId, std::nullopt, std::nullopt}}),
         json::array({{{"role", "user"},
                       {"content", std::string("x f({\"a\":1,\"b\":2})res[artifact:") + kBodyArtifactId + "]"}}})},
        {"one image turns the content into typed parts",
         body_msg(MessageRole::User, {part::Text{"look"}, part::ImageUrl{"https://x/a.png", std::nullopt},
                                      part::ImageUrl{"https://x/b.png", "high"}, part::ImageBase64{"image/png", "QUJD"},
                                      body_call("c1", "f", json{{"a", 1}}), part::Reasoning{"r", std::nullopt},
                                      part::ToolResult{"c1", "out", true},
                                      part::ArtifactRef{kBodyArtifactId, std::string("text/plain"), std::nullopt}}),
         json::array(
             {{{"role", "user"},
               {"content",
                json::array({{{"type", "text"}, {"text", "look"}},
                             {{"type", "image_url"}, {"image_url", {{"url", "https://x/a.png"}, {"detail", nullptr}}}},
                             {{"type", "image_url"}, {"image_url", {{"url", "https://x/b.png"}, {"detail", "high"}}}},
                             {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,QUJD"}}}},
                             {{"type", "text"}, {"text", "tool_call c1 f {\"a\":1}"}},
                             {{"type", "text"}, {"text", ""}},
                             {{"type", "text"}, {"text", "out"}},
                             {{"type", "text"}, {"text", std::string("[artifact:") + kBodyArtifactId + "]"}}})}}})},
        {"audio formats by exact media type",
         body_msg(MessageRole::User, {part::AudioUrl{"https://x/a.mp3", std::string("audio/mpeg")},
                                      part::AudioBase64{"AUDIO/MPEG", "UklG"}, part::AudioBase64{"audio/m4a", "AAAA"},
                                      part::AudioUrl{"https://x/a", std::nullopt}}),
         R"([{"role":"user","content":[
              {"type":"input_audio","input_audio":{"data":"https://x/a.mp3","format":"mp3"}},
              {"type":"input_audio","input_audio":{"data":"UklG","format":"wav"}},
              {"type":"input_audio","input_audio":{"data":"AAAA","format":"mp4"}},
              {"type":"input_audio","input_audio":{"data":"https://x/a","format":"wav"}}]}])"_json},
        {"assistant with one call and no text has null content",
         body_msg(MessageRole::Assistant, {body_call("c1", "file.read", json{{"path", "a"}})}),
         R"([{"role":"assistant","content":null,"tool_calls":[
              {"id":"c1","type":"function","function":{"name":"file.read","arguments":"{\"path\":\"a\"}"}}]}])"_json},
        {"assistant with only an empty text", body_msg(MessageRole::Assistant, {part::Text{""}}),
         R"([{"role":"assistant","content":""}])"_json},
        {"assistant text joins text, artifacts and results; media and reasoning add nothing",
         body_msg(MessageRole::Assistant,
                  {part::Text{"a"}, part::ImageUrl{"https://x", std::nullopt}, part::Reasoning{"r", std::nullopt},
                   part::ToolResult{"c", "b", false}, body_call("c2", "g", json("text args")),
                   part::ArtifactRef{kBodyArtifactId, std::nullopt, std::nullopt}}),
         json::array(
             {{{"role", "assistant"},
               {"content", std::string("ab[artifact:") + kBodyArtifactId + "]"},
               {"tool_calls", json::array({{{"id", "c2"},
                                            {"type", "function"},
                                            {"function", {{"name", "g"}, {"arguments", "\"text args\""}}}}})}}})},
        {"tool message gives one message per result",
         body_msg(MessageRole::Tool,
                  {part::ToolResult{"c1", "one", false}, part::Text{"dropped"}, part::ToolResult{"c2", "two", true}}),
         R"([{"role":"tool","tool_call_id":"c1","content":"one"},{"role":"tool","tool_call_id":"c2","content":"two"}])"_json},
        {"tool message without results gives nothing", body_msg(MessageRole::Tool, {part::Text{"x"}}), json::array()},
    };
    for (const auto& c : cases) {
        json body = ko::build_chat_completions_body(body_request({c.message}), true);
        // If the member were missing, indexing this non-const value would add a null, which
        // differs from each expected list. The failure is then reported with the whole body, and
        // the loop goes on to the next case.
        EXPECT_EQ(body["messages"], c.expected_messages) << c.name << "\n" << body.dump();
    }
}

TEST(ChatCompletionsBody, TopLevelMembers) {
    // The whole body is compared, so a member that should have been left out fails a case just as
    // a wrong value does.
    struct Case {
        const char* name;
        std::function<void(kp::ChatRequest&)> setup;
        bool stream;
        json expected;
    };
    std::vector<Case> cases = {
        {"empty request", [](kp::ChatRequest&) {}, false, R"({"model":"m","messages":[],"stream":false})"_json},
        {"empty system still gives a system message", [](kp::ChatRequest& r) { r.system = ""; }, true,
         R"({"model":"m","messages":[{"role":"system","content":""}],"stream":true})"_json},
        {"system comes first",
         [](kp::ChatRequest& r) {
             // The system text is set before the user message is added, yet the order of these
             // lines does not matter: system is a field of its own and the builder puts it at the
             // head of the messages.
             r.system = "be brief";
             r.messages.push_back(body_msg(kp::MessageRole::User, {kp::part::Text{"hi"}}));
         },
         true,
         R"({"model":"m","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],"stream":true})"_json},
        {"max_tokens 0 is left out, effort kept even when empty",
         [](kp::ChatRequest& r) {
             // The two empty values are treated differently. A limit of 0 counts as no limit and
             // gives no member, while an effort that is set but empty is passed on as "".
             r.max_tokens = 0;
             r.reasoning_effort = "";
         },
         true, R"({"model":"m","messages":[],"stream":true,"reasoning_effort":""})"_json},
        {"max_tokens and tools",
         [](kp::ChatRequest& r) {
             r.max_tokens = 512;
             r.tools.push_back(kp::ToolDefinition{"file.read", "Reads a file",
                                                  kp::JsonBox(R"({"type":"object","properties":{}})"_json)});
         },
         false,
         R"({"model":"m","messages":[],"stream":false,"max_tokens":512,"tools":[{"type":"function",
             "function":{"name":"file.read","description":"Reads a file","parameters":{"type":"object","properties":{}}}}]})"_json},
    };
    for (const auto& c : cases) {
        kp::ChatRequest r = body_request({});
        c.setup(r);
        EXPECT_EQ(ko::build_chat_completions_body(r, c.stream), c.expected) << c.name;
    }
}

TEST(ChatCompletionsBody, TemperatureIsWidenedFromSinglePrecision) {
    struct Case {
        float value;
        const char* written;
    };
    // The field is a float and is written as a double. 0.5 is exact in both, but the float nearest
    // to 0.7 is 0.699999988079071 as a double and must be sent with those digits. JSON has no NaN
    // or infinity, so both are written as null.
    std::vector<Case> cases = {{0.5f, "0.5"},
                               {0.7f, "0.699999988079071"},
                               {0.2f, "0.20000000298023224"},
                               {std::numeric_limits<float>::quiet_NaN(), "null"},
                               {std::numeric_limits<float>::infinity(), "null"}};
    for (const auto& c : cases) {
        kp::ChatRequest r = body_request({});
        r.temperature = c.value;
        json body = ko::build_chat_completions_body(r, true);
        // The written text is compared, not the number. It shows the exact digits that go out, and
        // it gives NaN and infinity, which the writer turns into null, something that can be
        // compared.
        EXPECT_EQ(body["temperature"].dump(), c.written) << c.value;
    }
}

TEST(RequestOverrides, ReplaceWholesaleButNeverTheProtectedMembers) {
    struct Case {
        const char* name;
        json model_config;
        // A null here means that the member must be present with the value null. In the first case
        // an override of null replaces the limit of 100 with null and does not remove the member.
        json expected_extra;  // members expected beyond the built ones (null value = must be null)
        std::vector<std::string> absent;
    };
    // The base carries a limit of 100, one tool and one message, so that an override has something
    // to replace. In the cases whose overrides are ignored, the limit must still be 100.
    kp::ChatRequest base = body_request({body_msg(kp::MessageRole::User, {kp::part::Text{"hi"}})});
    base.max_tokens = 100;
    base.tools.push_back(kp::ToolDefinition{"t", "d", kp::JsonBox(json::object())});
    // In the first case the overrides ask for another model, no messages and stream false, and
    // none of that takes effect. "input" is refused as well, although this body has no such
    // member. Only an object counts as overrides: text that holds JSON, an array and null all
    // leave the body as it was built.
    std::vector<Case> cases = {
        {"protected members stay, others replace or add",
         R"({"request_overrides":{"model":"other","messages":[],"input":[],"stream":false,
             "max_tokens":null,"tools":[],"response_format":{"type":"json_object"}}})"_json,
         R"({"model":"m","stream":true,"max_tokens":null,"tools":[],"response_format":{"type":"json_object"}})"_json,
         {"input"}},
        {"overrides given as text are ignored",
         R"({"request_overrides":"{\"top_p\":0.1}"})"_json,
         R"({"max_tokens":100})"_json,
         {"top_p"}},
        {"array overrides are ignored", R"({"request_overrides":[1]})"_json, R"({"max_tokens":100})"_json, {}},
        {"null overrides are ignored", R"({"request_overrides":null})"_json, R"({"max_tokens":100})"_json, {}},
        {"config that is not an object", json("x"), R"({"max_tokens":100})"_json, {}},
    };
    for (const auto& c : cases) {
        kp::ChatRequest r = base;
        r.model_config = kp::JsonBox(c.model_config);
        json body = ko::build_chat_completions_body(r, true);
        for (const auto& [key, value] : c.expected_extra.items()) {
            // The presence check has to come first and has to stop the test. Indexing a missing
            // key would add it with the value null, and a case that expects null would then pass
            // by mistake.
            ASSERT_TRUE(body.contains(key)) << c.name << ": " << key;
            EXPECT_EQ(body[key], value) << c.name << ": " << key;
        }
        // An override of "messages" with an empty list would make this 0, so the count of 1 shows
        // that the built message stayed.
        EXPECT_EQ(body["messages"].size(), 1u) << c.name;
        for (const auto& key : c.absent) EXPECT_FALSE(body.contains(key)) << c.name << ": " << key;
    }
    // The same rule serves the responses body, where "input" is protected too.
    kp::ChatRequest r = base;
    r.model_config =
        kp::JsonBox(R"({"request_overrides":{"input":"x","temperature":0.3,"reasoning":{"effort":"low"}}})"_json);
    json body = ko::build_responses_body(r, false);
    EXPECT_EQ(body["input"].size(), 1u);
    // The number comes from the overrides as a double and is copied unchanged, so it equals 0.3
    // exactly. The request's own temperature field, being a float, would not.
    EXPECT_EQ(body["temperature"], 0.3);
    EXPECT_EQ(body["reasoning"], R"({"effort":"low"})"_json);
}

TEST(ResponsesBody, InputItemsOfEveryRoleAndPart) {
    using kp::MessageRole;
    namespace part = kp::part;
    struct Case {
        const char* name;
        kp::ModelMessage message;
        json expected_input;
    };
    // Compared with the chat form, texts are kept as separate items, an image's detail is dropped,
    // and inline audio becomes a data link that includes its media type. An assistant's calls
    // become items of their own after its message: text a, a call, text b gives one message with a
    // and b, then the call. Media in an assistant message is written out as text with quotes,
    // backslashes and line feeds escaped, so a\b plus a line feed reads a\\b\n.
    std::vector<Case> cases = {
        {"user text is always an array", body_msg(MessageRole::User, {part::Text{"hi"}}),
         R"([{"role":"user","content":[{"type":"input_text","text":"hi"}]}])"_json},
        {"user without parts", body_msg(MessageRole::User, {}), R"([{"role":"user","content":[]}])"_json},
        {"user media and text renderings",
         body_msg(MessageRole::User,
                  {part::ImageUrl{"https://x/a.png", "low"}, part::ImageBase64{"image/png", "QUJD"},
                   part::AudioUrl{"https://x/a.wav", std::string("audio/wav")}, part::AudioBase64{"audio/mpeg", "UklG"},
                   part::ArtifactRef{kBodyArtifactId, std::nullopt, std::nullopt}, body_call("c", "f", json::object()),
                   part::ToolResult{"c", "r", false}, part::Reasoning{"x", std::nullopt}}),
         json::array({{{"role", "user"},
                       {"content", json::array({{{"type", "input_image"}, {"image_url", "https://x/a.png"}},
                                                {{"type", "input_image"}, {"image_url", "data:image/png;base64,QUJD"}},
                                                {{"type", "input_audio"}, {"audio_url", "https://x/a.wav"}},
                                                {{"type", "input_audio"}, {"audio_url", "data:audio/mpeg;base64,UklG"}},
                                                {{"type", "input_text"},
                                                 {"text", std::string("[artifact:") + kBodyArtifactId + "]"}},
                                                {{"type", "input_text"}, {"text", "tool_call c f {}"}},
                                                {{"type", "input_text"}, {"text", "r"}},
                                                {{"type", "input_text"}, {"text", ""}}})}}})},
        {"assistant texts then its function calls",
         body_msg(MessageRole::Assistant, {part::Text{"a"}, body_call("c1", "f", json{{"k", "v"}}), part::Text{"b"}}),
         R"([{"role":"assistant","content":[{"type":"output_text","text":"a"},{"type":"output_text","text":"b"}]},
             {"type":"function_call","call_id":"c1","name":"f","arguments":"{\"k\":\"v\"}"}])"_json},
        {"assistant with only calls gives no message item",
         body_msg(MessageRole::Assistant, {body_call("c1", "f", json::object()), body_call("c2", "g", json(1))}),
         R"([{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
             {"type":"function_call","call_id":"c2","name":"g","arguments":"1"}])"_json},
        {"assistant media parts are shown as their rendering",
         body_msg(MessageRole::Assistant,
                  {part::ImageUrl{"https://x/\"q\"", std::nullopt}, part::AudioUrl{"u", std::string("audio/wav")},
                   part::ImageBase64{"image/png", "a\\b\n"}, part::Reasoning{"r", std::nullopt}}),
         json::array(
             {{{"role", "assistant"},
               {"content",
                json::array(
                    {{{"type", "output_text"}, {"text", "ImageUrl { url: \"https://x/\\\"q\\\"\", detail: None }"}},
                     {{"type", "output_text"}, {"text", "AudioUrl { url: \"u\", mime_type: Some(\"audio/wav\") }"}},
                     {{"type", "output_text"},
                      {"text", "ImageBase64 { mime_type: \"image/png\", data: \"a\\\\b\\n\" }"}},
                     {{"type", "output_text"}, {"text", ""}}})}}})},
        {"tool results become function call outputs",
         body_msg(MessageRole::Tool,
                  {part::ToolResult{"c1", "one", true}, part::Text{"x"}, part::ToolResult{"c2", "two", false}}),
         R"([{"type":"function_call_output","call_id":"c1","output":"one"},
             {"type":"function_call_output","call_id":"c2","output":"two"}])"_json},
        {"tool message without results gives nothing", body_msg(MessageRole::Tool, {part::Text{"x"}}), json::array()},
    };
    for (const auto& c : cases) {
        // One builder call for each case, with the single message as the whole conversation, so
        // the input list holds only what that message produced.
        json body = ko::build_responses_body(body_request({c.message}), true);
        EXPECT_EQ(body["input"], c.expected_input) << c.name << "\n" << body["input"].dump();
    }
}

TEST(ResponsesBody, TopLevelMembers) {
    kp::ChatRequest r = body_request({});
    r.system = "";
    // Set on purpose although no temperature appears in the two expected bodies below. This
    // endpoint's builder leaves the field out, and a temperature gets into the body only through
    // the model's overrides, as tested above.
    r.temperature = 0.5f;
    r.max_tokens = 0;
    r.reasoning_effort = "";
    // The empty system text and the empty effort are both kept, as "instructions":"" and
    // {"effort":""}, while the limit of 0 is left out as in the chat body.
    EXPECT_EQ(ko::build_responses_body(r, true),
              R"({"model":"m","input":[],"stream":true,"instructions":"","reasoning":{"effort":""}})"_json);

    r.system = "sys";
    r.max_tokens = 64;
    r.reasoning_effort = "high";
    // The names differ from the chat body: the limit is written as max_output_tokens, and a tool's
    // name, description and parameters stand directly beside its type, with no inner "function"
    // object.
    r.tools.push_back(kp::ToolDefinition{"git.status", "Status", kp::JsonBox(R"({"type":"object"})"_json)});
    EXPECT_EQ(ko::build_responses_body(r, false),
              R"({"model":"m","input":[],"stream":false,"instructions":"sys","max_output_tokens":64,
                  "reasoning":{"effort":"high"},"tools":[{"type":"function","name":"git.status",
                  "description":"Status","parameters":{"type":"object"}}]})"_json);

    // A request that sets neither field must have neither member. Together with the empty strings
    // above, this shows that the builder asks whether a value is set, not whether it is empty.
    kp::ChatRequest plain = body_request({});
    json body = ko::build_responses_body(plain, true);
    EXPECT_FALSE(body.contains("instructions"));
    EXPECT_FALSE(body.contains("reasoning"));
}

TEST(AudioInputFormat, ExactCaseSensitiveNames) {
    // Four names are known and everything else gives wav, including a missing type, an empty one
    // and audio/ogg. "Audio/MP3" also ends up as wav, because the comparison does not fold case.
    std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"audio/mpeg", "mp3"}, {"audio/mp3", "mp3"}, {"audio/mp4", "mp4"},  {"audio/m4a", "mp4"},
        {"Audio/MP3", "wav"},  {"audio/ogg", "wav"}, {std::nullopt, "wav"}, {"", "wav"}};
    for (const auto& [mime, format] : cases) EXPECT_EQ(ko::audio_input_format(mime), format) << mime.value_or("none");
}

}  // namespace
