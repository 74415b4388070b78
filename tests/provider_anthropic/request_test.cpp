// What an Anthropic call sends: endpoint URLs, the key, extra headers, and the Messages body with
// thinking budgets, cache markers, overrides and every kind of content block (images by URL
// through the real media guard and the loopback server).
#include "provider_anthropic/anthropic_fixture.hpp"

#include <cmath>
#include <limits>

namespace at = anthropic_test;
using at::Json;
namespace kp = kestrune::provider;
namespace ka = kestrune::provider_anthropic;
namespace ks = kestrune::security;

namespace {

kp::CallResult<Json> req_build(const kp::ChatRequest& request, bool stream = true) {
    return ka::build_messages_body(request, stream, at::loopback_media_fetcher());
}

Json req_ephemeral() {
    return Json{{"type", "ephemeral"}};
}

}  // namespace

TEST(AnthropicRequest, EndpointUrls) {
    struct Case {
        const char* base;
        Json endpoint_path;  // null: not set
        const char* url;
    };
    const Case cases[] = {
        {"https://api.anthropic.com", nullptr, "https://api.anthropic.com/v1/messages"},
        {"https://api.anthropic.com/v1", nullptr, "https://api.anthropic.com/v1/messages"},
        {"https://gw.example.com/v1/", "/v1/messages", "https://gw.example.com/v1/messages"},
        {"https://gw.example.com/proxy", "messages", "https://gw.example.com/proxy/messages"},
        {"https://gw.example.com/x", "https://other.example.com/api/messages",
         "https://other.example.com/api/messages"},
        {"https://gw.example.com/x", "http://other.example.com/m", "http://other.example.com/m"},
        {"https://gw.example.com/V1/Messages", nullptr, "https://gw.example.com/V1/Messages"},
        {"https://gw.example.com/anthropic/v1/messages/", nullptr, "https://gw.example.com/anthropic/v1/messages"},
        {"  https://gw.example.com/base//  ", "  /v2/chat  ", "https://gw.example.com/base/v2/chat"},
        {"https://gw.example.com/v1", "  ", "https://gw.example.com/v1/messages"},
        {"https://gw.example.com", 42, "https://gw.example.com/v1/messages"},
        {"https://gw.example.com/messages", nullptr, "https://gw.example.com/messages"},
        {"https://gw.example.com/v1", "/v1", "https://gw.example.com/v1"},
        {"https://gw.example.com/api", "/v1/x", "https://gw.example.com/api/v1/x"},
        {"https://gw.example.com/x", "HTTPS://other.example.com/m",
         "https://gw.example.com/x/HTTPS://other.example.com/m"},
    };
    for (const auto& c : cases) {
        Json config = Json::object();
        if (!c.endpoint_path.is_null()) config["endpoint_path"] = c.endpoint_path;
        auto request = at::text_request("x", config);
        EXPECT_EQ(ka::anthropic_endpoint_url(c.base, request), c.url) << c.base << " + " << c.endpoint_path.dump();
    }
    // A model_config that is not an object has no members.
    auto request = at::text_request("x", Json::array({"endpoint_path"}));
    EXPECT_EQ(ka::anthropic_endpoint_url("https://h", request), "https://h/v1/messages");
}

TEST(AnthropicRequest, BearerPrefixIsStripped) {
    const std::pair<const char*, const char*> cases[] = {
        {"sk-ant-123", "sk-ant-123"},
        {"  Bearer sk-ant-123  ", "sk-ant-123"},
        {"bEaReR    sk-ant-123", "sk-ant-123"},
        {"Bearer\tsk", "Bearer\tsk"},
        {"Bearersk", "Bearersk"},
        {"Bearer ", "Bearer"},
        {"Bearer  x ", "x"},
        {" sk with space ", "sk with space"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ka::strip_bearer_prefix(in), out) << "[" << in << "]";
}

TEST(AnthropicRequest, CustomHeaderRule) {
    Json mixed = {{"X-Custom-Team", "core"}, {"AUTHORIZATION", "Bearer leak"}, {"x-number", 5}};
    auto headers = ka::custom_header_map(&mixed);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers.items()[0].name, "x-custom-team");
    EXPECT_EQ(headers.items()[0].value, "core");

    Json awkward = {{"Host", "evil"},
                    {"X-Api-Key", "k"},
                    {"content-type", "text/plain"},
                    {"Content-Length", "1"},
                    {"anthropic-version", "1"},
                    {"bad name", "v"},
                    {"x-newline", "a\nb"},
                    {"x-del", "a\x7f"},
                    {"x-tab", "a\tb"},
                    {"x-utf8", "café"},
                    {"x-empty", ""},
                    {"x-null", nullptr},
                    {"x-obj", Json::object()}};
    auto kept = ka::anthropic_request_headers(&awkward);
    std::map<std::string, std::string> got;
    for (const auto& h : kept.items()) got[h.name] = h.value;
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"x-tab", "a\tb"}, {"x-utf8", "café"}, {"x-empty", ""}}));

    // Only the first 32 names in byte order are looked at; passed-over members count too.
    Json many = Json::object();
    for (int i = 0; i < 40; ++i) many[fmt::format("x-h{:02}", i)] = fmt::format("v{}", i);
    many["a-number"] = 1;  // sorts first and uses one of the 32 visits
    auto first = ka::custom_header_map(&many);
    ASSERT_EQ(first.size(), 31u);
    EXPECT_EQ(first.items().front().name, "x-h00");
    EXPECT_EQ(first.items().back().name, "x-h30");

    Json not_object = Json::array({"x"});
    EXPECT_TRUE(ka::custom_header_map(&not_object).empty());
    EXPECT_TRUE(ka::custom_header_map(nullptr).empty());
}

TEST(AnthropicRequest, FullBodyWithEveryBlockKind) {
    kp::ChatRequest request;
    request.model = "claude-sonnet";
    request.system = "Be brief";
    request.temperature = 0.5f;
    request.reasoning_effort = "high";
    request.tools = {
        kp::ToolDefinition{"file.read", "Read a file", Json{{"type", "object"}}},
        kp::ToolDefinition{"git.status", "Status", Json{{"type", "object"}, {"properties", Json::object()}}}};
    request.messages = {
        kp::ModelMessage{kp::MessageRole::User,
                         {kp::part::Text{"Look"}, kp::part::ImageBase64{"image/png", "iVBORw0KGgo="},
                          kp::part::ArtifactRef{"0190F5E2-7A4B-7C3D-8E9F-0A1B2C3D4E5F", "image/png", "a.png"}}},
        kp::ModelMessage{kp::MessageRole::Assistant,
                         {kp::part::Reasoning{"thought", "sig-1"}, kp::part::Reasoning{"more", std::nullopt},
                          kp::part::Text{"Calling"}, kp::part::ToolCall{"t1", "file.read", Json{{"path", "a"}}}}},
        kp::ModelMessage{kp::MessageRole::Tool, {kp::part::ToolResult{"t1", "contents", true}}},
    };
    auto body = req_build(request);
    ASSERT_TRUE(body) << body.error().display();

    Json expected = {
        {"model", "claude-sonnet"},
        {"max_tokens", 9216},
        {"stream", true},
        {"thinking", {{"type", "enabled"}, {"budget_tokens", 8192}}},
        {"system", Json::array({{{"type", "text"}, {"text", "Be brief"}, {"cache_control", req_ephemeral()}}})},
        {"temperature", 0.5},
        {"tools",
         Json::array({{{"name", "file.read"}, {"description", "Read a file"}, {"input_schema", {{"type", "object"}}}},
                      {{"name", "git.status"},
                       {"description", "Status"},
                       {"input_schema", {{"type", "object"}, {"properties", Json::object()}}},
                       {"cache_control", req_ephemeral()}}})},
        {"messages",
         Json::array(
             {{{"role", "user"},
               {"content",
                Json::array({{{"type", "text"}, {"text", "Look"}},
                             {{"type", "image"},
                              {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw0KGgo="}}}},
                             {{"type", "text"}, {"text", "[artifact:0190f5e2-7a4b-7c3d-8e9f-0a1b2c3d4e5f]"}}})}},
              {{"role", "assistant"},
               {"content",
                Json::array(
                    {{{"type", "thinking"}, {"thinking", "thought"}, {"signature", "sig-1"}},
                     {{"type", "thinking"}, {"thinking", "more"}},
                     {{"type", "text"}, {"text", "Calling"}},
                     {{"type", "tool_use"}, {"id", "t1"}, {"name", "file.read"}, {"input", {{"path", "a"}}}}})}},
              {{"role", "user"},
               {"content", Json::array({{{"type", "tool_result"},
                                         {"tool_use_id", "t1"},
                                         {"content", "contents"},
                                         {"is_error", true},
                                         {"cache_control", req_ephemeral()}}})}}})},
    };
    EXPECT_EQ(*body, expected) << body->dump(2);
    EXPECT_EQ((*req_build(request, false))["stream"], false);
}

TEST(AnthropicRequest, ThinkingBudgets) {
    struct Case {
        std::optional<std::string> effort;
        std::optional<uint32_t> max_tokens;
        uint64_t sent_max;
        Json thinking;  // null: no member
        bool reasoning_sent;
    };
    Json disabled = {{"type", "disabled"}};
    auto enabled = [](int budget) { return Json{{"type", "enabled"}, {"budget_tokens", budget}}; };
    const Case cases[] = {
        {"high", std::nullopt, 9216, enabled(8192), true},
        {"low", 20000u, 20000, enabled(2048), true},
        {"medium", std::nullopt, 5120, enabled(4096), true},
        {"High", std::nullopt, 5120, enabled(4096), true},
        {"xhigh", 16384u, 17408, enabled(16384), true},
        {"xhigh", 16385u, 16385, enabled(16384), true},
        {"max", 0u, 33792, enabled(32768), true},
        {"none", std::nullopt, 4096, disabled, false},
        {"off", 100u, 100, disabled, false},
        {"disabled", std::nullopt, 4096, disabled, false},
        {std::nullopt, std::nullopt, 4096, nullptr, false},
        {std::nullopt, 0u, 4096, nullptr, false},
        {std::nullopt, 64000u, 64000, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.effort.value_or("<none>") + " / " + (c.max_tokens ? std::to_string(*c.max_tokens) : "-"));
        auto request = at::text_request("question");
        request.reasoning_effort = c.effort;
        request.max_tokens = c.max_tokens;
        request.messages.insert(request.messages.begin(),
                                kp::ModelMessage{kp::MessageRole::Assistant, {kp::part::Reasoning{"why", "s"}}});
        auto body = req_build(request);
        ASSERT_TRUE(body);
        EXPECT_EQ((*body)["max_tokens"], c.sent_max);
        if (c.thinking.is_null()) {
            EXPECT_FALSE(body->contains("thinking"));
        } else {
            EXPECT_EQ((*body)["thinking"], c.thinking);
        }
        // A message holding only reasoning disappears when thinking is off.
        EXPECT_EQ((*body)["messages"].size(), c.reasoning_sent ? 2u : 1u);
    }
}

TEST(AnthropicRequest, CacheMarkersTemperatureAndOverrides) {
    // Caching off: plain system text and no marker anywhere.
    auto request = at::text_request("hi", Json{{"prompt_cache", false}});
    request.system = "sys";
    request.tools = {kp::ToolDefinition{"t", "d", Json::object()}};
    auto off = req_build(request);
    ASSERT_TRUE(off);
    EXPECT_EQ((*off)["system"], "sys");
    EXPECT_EQ(off->dump().find("cache_control"), std::string::npos);

    // Any other value leaves it on.
    request.model_config = Json{{"prompt_cache", "false"}};
    auto on = req_build(request);
    ASSERT_TRUE(on);
    EXPECT_TRUE((*on)["system"].is_array());
    EXPECT_EQ((*on)["tools"][0]["cache_control"], req_ephemeral());

    // The marker goes on the last text/tool block of the last message, never on an image.
    struct MarkerCase {
        std::vector<kp::ContentPart> parts;
        int marked;  // index of the marked block, -1 for none
    };
    const MarkerCase cases[] = {
        {{kp::part::Text{"a"}, kp::part::ImageBase64{"image/png", "AA=="}}, 0},
        {{kp::part::ImageBase64{"image/png", "AA=="}}, -1},
        {{kp::part::Text{"a"}, kp::part::ToolCall{"c", "n", Json::object()}, kp::part::Reasoning{"r", std::nullopt}},
         1},
        {{kp::part::ToolResult{"c", "out", false}, kp::part::Text{"b"}}, 1},
    };
    for (const auto& c : cases) {
        kp::ChatRequest r = at::text_request("first");
        r.reasoning_effort = "low";
        r.messages.push_back(kp::ModelMessage{kp::MessageRole::Assistant, c.parts});
        auto body = req_build(r);
        ASSERT_TRUE(body);
        const Json& first = (*body)["messages"][0]["content"][0];
        EXPECT_FALSE(first.contains("cache_control")) << "only the last message is marked";
        const Json& blocks = (*body)["messages"].back()["content"];
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(blocks[i].contains("cache_control"), static_cast<int>(i) == c.marked) << blocks.dump();
        }
    }

    // Temperatures: finite numbers as given, anything else null.
    const std::pair<float, Json> temperatures[] = {{0.25f, 0.25},
                                                   {std::numeric_limits<float>::quiet_NaN(), nullptr},
                                                   {std::numeric_limits<float>::infinity(), nullptr},
                                                   {-std::numeric_limits<float>::infinity(), nullptr}};
    for (const auto& [t, expected] : temperatures) {
        auto r = at::text_request();
        r.temperature = t;
        EXPECT_EQ((*req_build(r))["temperature"], expected);
    }

    // Overrides replace built members but never model, stream, messages or max_tokens.
    auto r = at::text_request("hi", Json{{"request_overrides",
                                          {{"max_tokens", 1},
                                           {"model", "other"},
                                           {"stream", false},
                                           {"messages", Json::array()},
                                           {"top_k", 5},
                                           {"thinking", {{"type", "disabled"}}},
                                           {"system", "override"}}}});
    r.system = "sys";
    r.reasoning_effort = "high";
    auto body = req_build(r);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["max_tokens"], 9216);
    EXPECT_EQ((*body)["model"], "claude-test");
    EXPECT_EQ((*body)["stream"], true);
    EXPECT_EQ((*body)["messages"].size(), 1u);
    EXPECT_EQ((*body)["top_k"], 5);
    EXPECT_EQ((*body)["thinking"], (Json{{"type", "disabled"}}));
    EXPECT_EQ((*body)["system"], "override");
}

TEST(AnthropicRequest, AudioAndMediaFailuresStopTheBody) {
    for (const kp::ContentPart& audio : {kp::ContentPart{kp::part::AudioUrl{"https://x/a.mp3", std::nullopt}},
                                         kp::ContentPart{kp::part::AudioBase64{"audio/wav", "AAAA"}}}) {
        auto request = at::text_request();
        request.messages[0].parts.push_back(audio);
        auto body = req_build(request);
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().kind(), kp::ProviderCallError::Kind::ClientError);
        EXPECT_EQ(body.error().status(), 400);
        EXPECT_EQ(body.error().display(),
                  "client error (400): Anthropic Messages does not accept audio input; route it to an "
                  "audio-capable model");
    }

    // Every refusal of the guard, mapped by its text.
    struct MapCase {
        ks::MediaError error;
        kp::ProviderCallError::Kind kind;
        uint16_t status;
    };
    using K = kp::ProviderCallError::Kind;
    const MapCase map_cases[] = {
        {ks::MediaError::too_large(26214400), K::ClientError, 413},
        {ks::MediaError::http(404), K::ClientError, 400},
        {ks::MediaError::redirect(), K::ClientError, 400},
        {ks::MediaError::unsupported_content_type("text/html"), K::ClientError, 400},
        {ks::MediaError::invalid_url("credentials in media URLs are not allowed"), K::ClientError, 400},
        {ks::MediaError::invalid_url("scheme must be http or https"), K::Network, 0},
        {ks::MediaError::private_address(), K::Network, 0},
        {ks::MediaError::resolve(), K::Network, 0},
        {ks::MediaError::request("connection refused"), K::Network, 0},
    };
    for (const auto& c : map_cases) {
        auto e = ka::media_call_error(c.error);
        EXPECT_EQ(e.kind(), c.kind) << ks::media_error_message(c.error);
        EXPECT_EQ(e.status(), c.status) << ks::media_error_message(c.error);
        EXPECT_EQ(e.text(), ks::media_error_message(c.error));
    }
}

TEST(AnthropicRequest, ImageUrlsGoThroughTheGuard) {
    at::FakeHttpServer server;
    const std::string png("\x89PNG\r\n\x1a\nDATA", 12);
    server.set_route("GET", "/cat.png", at::ScriptedResponse::text(200, png, "Image/PNG; q=1"));
    server.set_route("GET", "/moved.png",
                     at::ScriptedResponse::text(302, "", "text/plain").with_header("Location", "/cat.png"));
    server.set_route("GET", "/page", at::ScriptedResponse::text(200, "<html/>", "text/html"));
    server.set_route("GET", "/gone.png", at::ScriptedResponse::text(404, "no"));
    std::string port = std::to_string(server.port());

    auto image_request = [](std::string url) {
        auto request = at::text_request("see");
        request.messages[0].parts.push_back(kp::part::ImageUrl{std::move(url), "high"});
        return request;
    };
    auto ok = req_build(image_request("http://img.test:" + port + "/cat.png"));
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ((*ok)["messages"][0]["content"][1],
              (Json{{"type", "image"},
                    {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw0KGgpEQVRB"}}}}));

    struct Case {
        std::string url;
        std::string display;
    };
    const Case cases[] = {
        {"http://img.test:" + port + "/moved.png", "client error (400): media URL redirects are not allowed"},
        {"http://img.test:" + port + "/page",
         "client error (400): media content type is missing or not allowed: text/html"},
        {"http://img.test:" + port + "/gone.png", "client error (400): media URL returned HTTP 404"},
        {"http://private.test:" + port + "/cat.png", "network error: media URL resolves to a private or local address"},
        {"ftp://img.test/cat.png", "network error: invalid media URL: scheme must be http or https"},
        {"https://me@img.test/cat.png",
         "client error (400): invalid media URL: credentials in media URLs are not allowed"},
    };
    for (const auto& c : cases) {
        auto body = req_build(image_request(c.url));
        ASSERT_FALSE(body) << c.url;
        EXPECT_EQ(body.error().display(), c.display) << c.url;
    }
    size_t before = server.request_count();

    // The production guard refuses the loopback server outright: nothing reaches it.
    auto client = ka::AnthropicClient::create(server.base_url(), 5000, 0, std::nullopt);
    auto result = client->complete(image_request("http://127.0.0.1:" + port + "/cat.png"), "key");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "network error: media URL resolves to a private or local address");
    EXPECT_EQ(server.request_count(), before);
}

TEST(AnthropicRequest, ClientConstruction) {
    struct Case {
        uint32_t timeout_ms;
        int64_t connect_ms;
        int64_t idle_ms;
    };
    for (const Case& c : {Case{0, 1, 251}, Case{30000, 30000, 30250}, Case{1, 1, 251}}) {
        auto client = ka::AnthropicClient::create("https://api.example.com///", c.timeout_ms, 3, std::nullopt);
        EXPECT_EQ(client->name(), "anthropic");
        EXPECT_EQ(client->base_url(), "https://api.example.com");
        EXPECT_EQ(client->request_timeout().count(), c.timeout_ms);
        EXPECT_EQ(client->max_retries(), 3u);
        const auto& limits = client->http_options().limits;
        ASSERT_TRUE(limits.connect && limits.idle);
        EXPECT_EQ(limits.connect->count(), c.connect_ms);
        EXPECT_EQ(limits.idle->count(), c.idle_ms);
        EXPECT_FALSE(limits.total) << "a streamed answer may run as long as data keeps coming";
        EXPECT_FALSE(client->http_options().follow_redirects);
    }
    // Default headers: the rule applies; text that is not JSON gives none.
    auto with_headers =
        ka::AnthropicClient::create("https://h", 10, 0, std::string(R"({"X-Custom":"v","Authorization":"x","n":1})"));
    ASSERT_EQ(with_headers->http_options().default_headers.size(), 1u);
    EXPECT_EQ(with_headers->http_options().default_headers.get("x-custom"), "v");
    EXPECT_TRUE(ka::AnthropicClient::create("https://h", 10, 0, std::string("{not json"))
                    ->http_options()
                    .default_headers.empty());
}

TEST(AnthropicRequest, HeadersAndBodyOnTheWire) {
    at::FakeHttpServer server;
    server.set_route("POST", "/v1/messages",
                     at::ScriptedResponse::json(200, R"({"content":[{"type":"text","text":"ok"}]})"));
    auto client = at::make_client(server, 5000, 0,
                                  std::string(R"({"X-Team":"core","x-trace":"default","Authorization":"leak"})"));
    auto request =
        at::text_request("hi", Json{{"request_headers", {{"X-Trace", "per-request"}, {"anthropic-version", "1999"}}}});
    auto result = client->complete(request, "  Bearer sk-ant-123  ");
    ASSERT_TRUE(result) << result.error().display();

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/v1/messages");
    EXPECT_EQ(sent.headers.get("x-api-key"), "sk-ant-123");
    EXPECT_EQ(sent.headers.get("authorization"), "Bearer sk-ant-123");
    EXPECT_EQ(sent.headers.get_all("authorization").size(), 1u);
    EXPECT_EQ(sent.headers.get("anthropic-version"), "2023-06-01");
    EXPECT_EQ(sent.headers.get("content-type"), "application/json");
    EXPECT_EQ(sent.headers.get("x-team"), "core");
    EXPECT_EQ(sent.headers.get_all("x-trace"), std::vector<std::string>{"per-request"});
    auto expected_body = req_build(request, false);
    ASSERT_TRUE(expected_body);
    EXPECT_EQ(Json::parse(sent.body), *expected_body);
}
