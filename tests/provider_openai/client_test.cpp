// Client construction (limits, filtered default headers), endpoint URLs and modes, and the
// request one call sends, checked on the loopback fake server.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "openai_test_support.hpp"

namespace {

// The idle limit is the connect limit plus 250 ms: 30000 gives 30250. A timeout of 0 still yields
// a connect limit of 1 and so an idle limit of 251, while request_timeout() keeps reporting the 0
// it was given.
TEST(OpenAiClientConstruction, LimitsAndBaseUrl) {
    struct Case {
        uint32_t timeout_ms;
        long long connect, idle, request;
    };
    for (const auto& c : std::vector<Case>{{1, 1, 251, 1}, {0, 1, 251, 0}, {30000, 30000, 30250, 30000}}) {
        // Both trailing slashes must go, as the base_url check below shows.
        auto client = ko::OpenAiClient::create("https://api.example.com/v1//", c.timeout_ms, 3, std::nullopt);
        const auto& limits = client->http_options().limits;
        EXPECT_EQ(limits.connect->count(), c.connect);
        EXPECT_EQ(limits.idle->count(), c.idle);
        EXPECT_FALSE(limits.total);
        EXPECT_FALSE(limits.head);
        EXPECT_EQ(client->request_timeout().count(), c.request);
        EXPECT_EQ(client->base_url(), "https://api.example.com/v1");
        EXPECT_EQ(client->max_retries(), 3u);
        EXPECT_EQ(client->name(), "openai");
        EXPECT_FALSE(client->http_options().follow_redirects);
    }
    // White space around the base URL is kept here; the URL join trims it.
    EXPECT_EQ(ko::OpenAiClient::create(" http://h/ ", 1, 0, std::nullopt)->base_url(), " http://h/ ");
}

// Copies the headers into sorted pairs, so the comparison does not depend on their stored order.
// Repeated names stay as separate pairs, so a header kept twice would make the test fail.
std::vector<std::pair<std::string, std::string>> header_pairs(const kestrune::core::http::Headers& headers) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : headers.items()) out.emplace_back(h.name, h.value);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(OpenAiClientConstruction, DefaultHeadersAreFiltered) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        std::optional<std::string> json_text;
        Pairs expected;
    };
    // Text that is not a JSON object yields no headers, yet the client is still created. Surviving
    // names come out in lower case. A tab and bytes above 0x7F are allowed in a value, while a
    // line feed and DEL (0x7F) drop the header. For the two spellings of x-trace, "X" (0x58) sorts
    // before "x" (0x78), so "lower" is stored last.
    std::vector<Case> cases = {
        {"absent", std::nullopt, {}},
        {"not JSON", std::string("{nope"), {}},
        {"an array", std::string(R"([["x-a","b"]])"), {}},
        {"protected names in any case, non-strings and bad values dropped",
         std::string(R"({"Authorization":"x","X-API-KEY":"k","content-length":"1","Host":"h","Content-Type":"t",
                         "X-Num":5,"X-Lf":"a\nb","X-Del":"a\u007fb","X-Tab":"a\tb","Bad Name":"v","X-Org":"org-1",
                         "x-unicode":"caf\u00e9"})"),
         {{"x-org", "org-1"}, {"x-tab", "a\tb"}, {"x-unicode", "caf\xC3\xA9"}}},
        {"names differing in case: the later name in byte order wins",
         std::string(R"({"X-Trace":"upper","x-trace":"lower"})"),
         {{"x-trace", "lower"}}},
    };
    for (const auto& c : cases) {
        auto client = ko::OpenAiClient::create("http://h", 1000, 0, c.json_text);
        EXPECT_EQ(header_pairs(client->http_options().default_headers), c.expected) << c.name;
    }
}

TEST(OpenAiClientConstruction, OnlyTheFirst32MembersAreExamined) {
    // The JSON object keeps its keys sorted, and the two-digit padding makes that order match the
    // numbers: x-h00 to x-h39.
    json headers = json::object();
    // 40 members; the first 32 by name include 2 that are skipped, and they still count.
    for (int i = 0; i < 40; ++i) headers[fmt::format("x-h{:02d}", i)] = (i == 3 || i == 5) ? json(1) : json("v");
    auto map = ko::request_header_map(headers);
    // 32 examined less the two non-string values, x-h03 and x-h05, leaves 30. If skipped members
    // did not count, x-h32 and x-h33 would get in as well.
    EXPECT_EQ(map.size(), 30u);
    EXPECT_TRUE(map.contains("x-h31"));
    EXPECT_FALSE(map.contains("x-h32"));
    EXPECT_FALSE(map.contains("x-h03"));
    // A value that is not an object gives an empty map instead of an exception.
    EXPECT_TRUE(ko::request_header_map(json("x-a: b")).empty());
    EXPECT_TRUE(ko::request_header_map(json(nullptr)).empty());
}

TEST(EndpointUrl, JoinsBaseAndPath) {
    struct Case {
        const char* base;
        json config;
        const char* default_path;
        const char* url;
    };
    const char* chat = "/v1/chat/completions";
    // A path segment shared by the end of the base and the start of the path appears once,
    // ignoring case: base /v1 with /v1/chat/completions gives a single /v1. A base that already
    // ends with the path, with or without its /v1, is used as it stands, so /api/ab with /v1/ab
    // stays /api/ab. Matching works on whole segments, which is why /b with /v1b is joined in
    // full. An endpoint_path that is blank or not a string falls back to the default.
    std::vector<Case> cases = {
        {"https://api.x.com/v1", json::object(), chat, "https://api.x.com/v1/chat/completions"},
        {"  https://api.x.com/v1/// ", json::object(), chat, "https://api.x.com/v1/chat/completions"},
        {"https://api.x.com", json::object(), chat, "https://api.x.com/v1/chat/completions"},
        {"https://api.x.com/v1", {{"endpoint_path", "/v1/responses"}}, chat, "https://api.x.com/v1/responses"},
        {"https://api.x.com/openai/CHAT/Completions", json::object(), chat,
         "https://api.x.com/openai/CHAT/Completions"},
        {"https://api.x.com/V1/chat/completions", json::object(), chat, "https://api.x.com/V1/chat/completions"},
        {"https://api.x.com/v1", {{"endpoint_path", "/v1"}}, chat, "https://api.x.com/v1"},
        {"https://api.x.com/api/ab", {{"endpoint_path", "/v1/ab"}}, chat, "https://api.x.com/api/ab"},
        {"https://api.x.com/b", {{"endpoint_path", "/v1/b"}}, chat, "https://api.x.com/b"},
        {"https://api.x.com/b", {{"endpoint_path", "/v1b"}}, chat, "https://api.x.com/b/v1b"},
        {"https://api.x.com", {{"endpoint_path", "custom/path"}}, chat, "https://api.x.com/custom/path"},
        {"https://api.x.com", {{"endpoint_path", "   "}}, "/v1/responses", "https://api.x.com/v1/responses"},
        {"https://api.x.com", {{"endpoint_path", "  /v2/chat  "}}, chat, "https://api.x.com/v2/chat"},
        {"https://api.x.com", {{"endpoint_path", 5}}, chat, "https://api.x.com/v1/chat/completions"},
        {"https://api.x.com",
         {{"endpoint_path", "https://other.example/v9/run"}},
         chat,
         "https://other.example/v9/run"},
        {"https://api.x.com",
         {{"endpoint_path", "HTTPS://other.example/run"}},
         chat,
         "https://api.x.com/HTTPS://other.example/run"},
        {"https://api.x.com/V1", {{"endpoint_path", "/V1/Responses"}}, chat, "https://api.x.com/V1/Responses"},
    };
    for (const auto& c : cases) {
        kp::ChatRequest r = ot::user_request("x", c.config);
        EXPECT_EQ(ko::openai_endpoint_url(c.base, r, c.default_path), c.url) << c.base << " " << c.config.dump();
    }
    // A model config that is an array has no members to look up, so the default path must be used.
    kp::ChatRequest not_object = ot::user_request("x");
    not_object.model_config = kp::JsonBox(json::array({1}));
    EXPECT_EQ(ko::openai_endpoint_url("http://h", not_object, chat), "http://h/v1/chat/completions");
}

TEST(EndpointMode, OnlyTheExactWordSelectsResponses) {
    // The match is case-sensitive. Any other word, a value that is not a string, a missing member
    // and a config that is not an object all select chat completions.
    std::vector<std::pair<json, ko::EndpointMode>> cases = {
        {{{"endpoint_mode", "responses"}}, ko::EndpointMode::Responses},
        {{{"endpoint_mode", "Responses"}}, ko::EndpointMode::ChatCompletions},
        {{{"endpoint_mode", "chat_completions"}}, ko::EndpointMode::ChatCompletions},
        {{{"endpoint_mode", "messages"}}, ko::EndpointMode::ChatCompletions},
        {{{"endpoint_mode", 1}}, ko::EndpointMode::ChatCompletions},
        {json::object(), ko::EndpointMode::ChatCompletions},
        {json("responses"), ko::EndpointMode::ChatCompletions},
    };
    for (const auto& [config, mode] : cases) {
        EXPECT_EQ(ko::endpoint_mode_of(ot::user_request("x", config)), mode) << config.dump();
    }
}

TEST(OpenAiClientRequest, HeadersAndBodyAsSent) {
    kt::FakeHttpServer server;
    std::string answer = R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}]})";
    server.set_route("POST", "/v1/chat/completions", kt::ScriptedResponse::json(200, answer));
    server.set_route("POST", "/v1/responses", kt::ScriptedResponse::json(200, R"({"output_text":"ok"})"));
    // The slash added to the base must not show up doubled in the request paths. With 0 retries,
    // each complete() call accounts for one request, which the count of two below relies on.
    auto client = ko::OpenAiClient::create(server.base_url() + "/", 5000, 0,
                                           std::string(R"({"X-Org":"o1","X-Team":"default","Authorization":"no"})"));
    // The key is sent exactly as stored: a leading blank and an existing "Bearer " prefix
    // included (trailing blanks of a header value are dropped by any HTTP server's parser).
    const std::string key = " Bearer sk-abc";
    // X-Team is also a client default, so it shows which side wins. Content-Type is a protected
    // name and must have no effect from here either.
    json config = {{"request_headers", {{"X-Team", "model"}, {"Content-Type", "text/plain"}, {"X-Extra", "1"}}}};

    ASSERT_TRUE(client->complete(ot::user_request("hi", config), key));
    // Only the endpoint mode changes, so the same header rules are checked on both endpoints.
    json responses_config = config;
    responses_config["endpoint_mode"] = "responses";
    ASSERT_TRUE(client->complete(ot::user_request("hi", responses_config), key));

    auto requests = server.requests();
    // Must be an ASSERT, since the lines below index both requests.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[1].path, "/v1/responses");
    for (const auto& req : requests) {
        EXPECT_EQ(req.method, "POST");
        // The prefix is added without looking at the key, so the value sent is "Bearer  Bearer
        // sk-abc", with two blanks after the first word. The "no" from the default headers must
        // not appear.
        EXPECT_EQ(req.headers.get("authorization"), "Bearer " + key);
        EXPECT_EQ(req.headers.get("content-type"), "application/json");
        EXPECT_EQ(req.headers.get("x-org"), "o1");
        // get_all shows that the model's value replaced the client default instead of being sent
        // beside it.
        EXPECT_EQ(req.headers.get_all("x-team"), std::vector<std::string>{"model"});
        EXPECT_EQ(req.headers.get("x-extra"), "1");
        EXPECT_EQ(req.headers.get_all("content-type").size(), 1u);
    }
    // The bodies are compared as parsed JSON, so member order and spacing do not matter. The same
    // user text takes two shapes: a plain string for chat completions and a list of typed parts
    // for responses.
    json chat_body = json::parse(requests[0].body);
    EXPECT_EQ(chat_body["stream"], false);
    EXPECT_EQ(chat_body["messages"], R"([{"role":"user","content":"hi"}])"_json);
    json responses_body = json::parse(requests[1].body);
    EXPECT_EQ(responses_body["stream"], false);
    EXPECT_EQ(responses_body["input"], R"([{"role":"user","content":[{"type":"input_text","text":"hi"}]}])"_json);
}

TEST(OpenAiClientRequest, KeyThatCannotBeAHeaderIsANetworkError) {
    kt::FakeHttpServer server;
    auto client = ko::OpenAiClient::create(server.base_url(), 5000, 0, std::nullopt);
    // A line feed cannot be part of a header value, so the call has to fail before anything is
    // sent. The request count of 0 below confirms that the error does not come from the server's
    // answer.
    auto result = client->complete(ot::user_request("hi"), "sk\nx");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), kp::ProviderCallError::Kind::Network);
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
