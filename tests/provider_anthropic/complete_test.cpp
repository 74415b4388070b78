// The non-streaming completion against the loopback fake server: decoding of whole answers, the
// retry rule with its waits, attempt time limits and the cancellable variant.
#include "provider_anthropic/anthropic_fixture.hpp"

#include <thread>

namespace at = anthropic_test;
using at::Json;
namespace kp = kestrune::provider;
namespace ka = kestrune::provider_anthropic;
using namespace std::chrono_literals;

namespace {

std::string cmp_describe(const kp::CallResult<kp::StreamEvent>& result) {
    if (!result) return "ERR " + result.error().display();
    const auto& done = std::get<kp::event::Completed>(*result);
    return fmt::format("Completed({:?}, {}, in={}, out={})", done.text, kp::as_str(done.finish_reason),
                       done.input_tokens ? std::to_string(*done.input_tokens) : "absent",
                       done.output_tokens ? std::to_string(*done.output_tokens) : "absent") +
           (done.stop_reason ? " " + *done.stop_reason : "");
}

}  // namespace

TEST(AnthropicComplete, DecodesWholeAnswers) {
    struct Case {
        const char* name;
        std::string body;
        std::string expected;  // exact, or a prefix when it ends with "*"
    };
    const Case cases[] = {
        {"texts and tool use",
         R"({"id":"msg_1","type":"message","content":[{"type":"text","text":"Hello "},{"type":"tool_use","id":"t","name":"n","input":{}},{"type":"text","text":"world"}],"stop_reason":"tool_use","usage":{"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":5}})",
         R"(Completed("Hello world", tool_calls, in=10, out=20))"},
        {"usage missing", R"({"content":[{"type":"text","text":"x"}],"stop_reason":"end_turn"})",
         R"(Completed("x", stop, in=0, out=0))"},
        {"refusal kept as given",
         R"({"content":[{"type":"text","text":"I can't help with that."}],"stop_reason":"refusal","stop_details":{"type":"refusal","category":"cyber","explanation":"This request was refused due to policy."},"usage":{"input_tokens":20,"output_tokens":9}})",
         R"(Completed("I can't help with that.", stop, in=20, out=9) refusal)"},
        {"newer stop reasons kept as given", R"({"content":[],"stop_reason":"pause_turn"})",
         R"(Completed("", stop, in=0, out=0) pause_turn)"},
        {"stop reason null", R"({"content":[],"stop_reason":null,"usage":{"input_tokens":1}})",
         R"(Completed("", stop, in=1, out=0))"},
        {"max tokens",
         R"( {"content":[{"type":"text","text":"cut"}],"stop_reason":"max_tokens"} )"
         "\n",
         R"(Completed("cut", length, in=0, out=0))"},
        {"only thinking",
         R"({"content":[{"type":"thinking","thinking":"hm","signature":"s"}],"stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":4,"cache_creation_input_tokens":null}})",
         R"(Completed("", stop, in=3, out=4))"},
        {"odd content elements",
         R"({"content":[1,"text",{"type":"text"},{"type":"text","text":5},{"type":"TEXT","text":"no"},{"text":"no"}]})",
         R"(Completed("", stop, in=0, out=0))"},
        {"largest counts", R"({"content":[],"usage":{"input_tokens":4294967295,"output_tokens":0}})",
         R"(Completed("", stop, in=4294967295, out=0))"},
        {"content twice", R"({"content":[],"content":[]})", "ERR parse error: duplicate field `content`*"},
        {"negative count", R"({"content":[],"usage":{"input_tokens":-1}})", "ERR parse error: *"},
        {"count beyond u32", R"({"content":[],"usage":{"output_tokens":4294967296}})", "ERR parse error: *"},
        {"fractional count", R"({"content":[],"usage":{"input_tokens":1.5}})", "ERR parse error: *"},
        {"null count", R"({"content":[],"usage":{"input_tokens":null}})", "ERR parse error: *"},
        {"negative cache count", R"({"content":[],"usage":{"cache_read_input_tokens":-3}})", "ERR parse error: *"},
        {"null content", R"({"content":null})", "ERR parse error: *"},
        {"null usage", R"({"content":[],"usage":null})", "ERR parse error: *"},
        {"content object", R"({"content":{}})", "ERR parse error: *"},
        {"stop reason number", R"({"stop_reason":3})", "ERR parse error: *"},
        {"trailing text", R"({"content":[]} x)", "ERR parse error: *"},
        {"two values", R"({} {})", "ERR parse error: *"},
        {"empty body", "", "ERR parse error: *"},
        {"html", "<html>busy</html>", "ERR parse error: *"},
    };
    for (const auto& c : cases) {
        at::FakeHttpServer server;
        server.set_route("POST", "/v1/messages", at::ScriptedResponse::json(200, c.body));
        auto client = at::make_client(server, 5000, 3);
        auto result = client->complete(at::text_request(), "key");
        std::string got = cmp_describe(result);
        if (c.expected.ends_with('*')) {
            EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 1))) << c.name << ": " << got;
            EXPECT_EQ(result.error().kind(), kp::ProviderCallError::Kind::Parse) << c.name;
        } else {
            EXPECT_EQ(got, c.expected) << c.name;
        }
        // A 2xx answer is never retried, whatever it holds.
        EXPECT_EQ(server.request_count(), 1u) << c.name;
        EXPECT_EQ(Json::parse(server.requests()[0].body)["stream"], false) << c.name;
    }
}

// Repeated as its callers repeat it: only the errors worth repeating, as often as the provider allows.
TEST(AnthropicComplete, RetriesOnlyRetryableErrors) {
    struct Case {
        const char* name;
        std::vector<at::ScriptedResponse> answers;
        uint32_t max_retries;
        size_t attempts;
        std::string result;
    };
    auto ok = at::ScriptedResponse::json(200, R"({"content":[{"type":"text","text":"fine"}]})");
    auto status = [](int code, std::string body = "boom") { return at::ScriptedResponse::text(code, std::move(body)); };
    const std::string done = R"(Completed("fine", stop, in=0, out=0))";
    const Case cases[] = {
        {"500 then success", {status(500), status(502), ok}, 3, 3, done},
        {"500 until retries run out", {status(500), status(500), status(500)}, 1, 2, "ERR server error (500): boom"},
        {"401 at once", {status(401, "bad key"), ok}, 3, 1, "ERR authentication failed: 401: bad key"},
        {"400 at once", {status(400, "bad request"), ok}, 3, 1, "ERR client error (400): bad request"},
        {"501 at once", {status(501), ok}, 3, 1, "ERR server error (501): boom"},
        {"429 with a zero wait", {status(429, "slow").with_header("Retry-After", "0"), ok}, 2, 2, done},
        {"no retries", {status(503), ok}, 0, 1, "ERR server error (503): boom"},
    };
    for (const auto& c : cases) {
        at::FakeHttpServer server;
        for (const auto& a : c.answers) server.enqueue("POST", "/v1/messages", a);
        auto client = at::make_client(server, 5000, c.max_retries);
        auto result = at::retried<kp::StreamEvent>(*client, [&] { return client->complete(at::text_request(), "key"); });
        EXPECT_EQ(cmp_describe(result), c.result) << c.name;
        EXPECT_EQ(server.request_count(), c.attempts) << c.name;
        // Every attempt sends the same body.
        auto requests = server.requests();
        for (const auto& r : requests) EXPECT_EQ(r.body, requests[0].body) << c.name;

        // The client alone: one request, whatever the first answer.
        at::FakeHttpServer once;
        once.set_route("POST", "/v1/messages", c.answers.front());
        auto alone = at::make_client(once, 5000, c.max_retries)->complete(at::text_request(), "key");
        EXPECT_FALSE(alone) << c.name;
        EXPECT_EQ(once.request_count(), 1u) << c.name;
    }
}

TEST(AnthropicComplete, AttemptLimitsAndTransportErrors) {
    at::FakeHttpServer server;
    server.set_route("POST", "/v1/messages", at::ScriptedResponse::json(200, R"({"content":[]})").with_head_delay(3s));
    auto client = at::make_client(server, 200, 1);
    auto result = at::retried<kp::StreamEvent>(*client, [&] { return client->complete(at::text_request(), "key"); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "timeout after 200ms");
    EXPECT_TRUE(server.wait_for_requests(2, 5s)) << "a timeout is retried";

    // Nothing listens any more: a network error, retried by the rule.
    uint16_t port = server.port();
    server.stop();
    auto closed = ka::AnthropicClient::create("http://127.0.0.1:" + std::to_string(port), 2000, 1, std::nullopt);
    auto refused = at::retried<kp::StreamEvent>(*closed, [&] { return closed->complete(at::text_request(), "key"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), kp::ProviderCallError::Kind::Network);
    EXPECT_TRUE(refused.error().display().starts_with("network error: ")) << refused.error().display();

    // A body cut short after a success status is a parse error.
    at::FakeHttpServer cut;
    cut.set_route(
        "POST", "/v1/messages",
        at::ScriptedResponse::json(200, R"({"content":[{"type":"text","text":")" + std::string(5000, 'a') + "\"}]}")
            .with_drop_after(100));
    auto cut_client = at::make_client(cut, 2000, 2);
    auto cut_result =
        at::retried<kp::StreamEvent>(*cut_client, [&] { return cut_client->complete(at::text_request(), "key"); });
    ASSERT_FALSE(cut_result);
    EXPECT_EQ(cut_result.error().kind(), kp::ProviderCallError::Kind::Parse);
    EXPECT_EQ(cut.request_count(), 1u);
}

TEST(AnthropicComplete, CancellableCompletionStopsWaiting) {
    at::FakeHttpServer server;
    server.set_route(
        "POST", "/v1/messages",
        at::ScriptedResponse::json(200, R"({"content":[{"type":"text","text":"late"}]})").with_head_delay(10s));
    auto client = at::make_client(server, 30000, 0);
    kestrune::core::CancellationToken token;
    std::thread canceller([&] {
        server.wait_for_requests(1, 10s);
        token.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    auto result = client->complete_cancellable(at::text_request(), "key", token);
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << "the caller waited for the slow answer";

    // Without a cancel the same call gives the answer.
    at::FakeHttpServer quick;
    quick.set_route("POST", "/v1/messages",
                    at::ScriptedResponse::json(200, R"({"content":[{"type":"text","text":"now"}]})"));
    auto answer =
        at::make_client(quick)->complete_cancellable(at::text_request(), "key", kestrune::core::CancellationToken{});
    EXPECT_EQ(cmp_describe(answer), R"(Completed("now", stop, in=0, out=0))");
}
