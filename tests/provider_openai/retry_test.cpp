// Attempts, retries and limits of both operations against the loopback fake server: each call of
// the client is one attempt; repeated as its callers repeat it (provider::call_with_retries under
// the client's max retries), which answers are repeated and after which pauses (recorded instead
// of waited); the per-attempt limit over head and bodies, and the whole-answer reading of complete
// for both endpoints.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "openai_test_support.hpp"

using Kind = kp::ProviderCallError::Kind;

namespace {

const char* const kRetryOkChat =
    R"({"choices":[{"message":{"content":"done"},"finish_reason":"stop"}],"usage":{"prompt_tokens":2,"completion_tokens":3}})";

struct RetryCase {
    const char* name;
    std::vector<kt::ScriptedResponse> answers;  // queued in order; the last repeats
    uint32_t max_retries;
    size_t attempts;
    std::vector<long long> pauses;
    std::optional<Kind> error;  // none: success
    std::string display;        // of the error, when given
};

std::vector<RetryCase> retry_cases() {
    auto status = [](int code, std::string body = "busy") { return kt::ScriptedResponse::json(code, std::move(body)); };
    auto ok_chat = kt::ScriptedResponse::json(200, kRetryOkChat);
    return {
        {"503 every time: six attempts with doubling pauses",
         {status(503)},
         5,
         6,
         {250, 500, 1000, 2000, 4000},
         Kind::ServerError,
         "server error (503): busy"},
        {"pauses stay at 4000 ms after the fifth",
         {status(502)},
         7,
         8,
         {250, 500, 1000, 2000, 4000, 4000, 4000},
         Kind::ServerError,
         "server error (502): busy"},
        {"max_retries 0: one attempt", {status(500)}, 0, 1, {}, Kind::ServerError, "server error (500): busy"},
        {"501 is not repeated", {status(501)}, 4, 1, {}, Kind::ServerError, "server error (501): busy"},
        {"519 is not repeated", {status(519)}, 4, 1, {}, Kind::ServerError, "server error (519): busy"},
        {"530 is repeated", {status(530)}, 2, 3, {250, 500}, Kind::ServerError, "server error (530): busy"},
        {"401 is not repeated",
         {status(401, "bad key")},
         3,
         1,
         {},
         Kind::Authentication,
         "authentication failed: 401: bad key"},
        {"400 is not repeated",
         {status(400, "bad request")},
         3,
         1,
         {},
         Kind::ClientError,
         "client error (400): bad request"},
        {"429 with retry-after 120 s waits the 30 s cap",
         {status(429, "slow down").with_header("Retry-After", "120"), ok_chat},
         3,
         2,
         {30000},
         std::nullopt,
         ""},
        {"429 with retry-after 2 s waits 2 s",
         {status(429, "slow").with_header("retry-after", "2"), ok_chat},
         3,
         2,
         {2000},
         std::nullopt,
         ""},
        {"429 without retry-after follows the table",
         {status(429, "slow"), status(429, "slow"), ok_chat},
         3,
         3,
         {250, 500},
         std::nullopt,
         ""},
        {"408 is a rate limit and repeated",
         {status(408, "t")},
         1,
         2,
         {250},
         Kind::RateLimited,
         "rate limited: 408: t"},
        {"success after server errors", {status(503), status(504), ok_chat}, 5, 3, {250, 500}, std::nullopt, ""},
    };
}

// A call made as the client's callers make it: repeated under its max retries, the pauses recorded.
template <class T, class Call>
kp::CallResult<T> retried(const ko::OpenAiClient& client, ot::RecordedPauses& pauses, Call call,
                          const kestrune::core::CancellationToken& token = {}) {
    return kp::call_with_retries<T>(client.max_retries(), token, call, pauses.sleeper());
}

void retry_queue(kt::FakeHttpServer& server, const std::string& path,
                 const std::vector<kt::ScriptedResponse>& answers) {
    for (size_t i = 0; i + 1 < answers.size(); ++i) server.enqueue("POST", path, answers[i]);
    server.set_route("POST", path, answers.back());
}

// The end the table names for `c`: its error, or an answer that `check` looks into.
template <typename Outcome, typename Check>
void expect_table_end(const RetryCase& c, Outcome& result, Check check) {
    if (c.error) {
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), *c.error) << c.name;
        EXPECT_EQ(result.error().display(), c.display) << c.name;
    } else {
        ASSERT_TRUE(result) << c.name << ": " << result.error().display();
        check(*result);
    }
}

// However many repeats the provider allows, the client itself asks once: its callers repeat.
TEST(Retries, EachCallOfTheClientIsOneAttempt) {
    for (const auto& c : retry_cases()) {
        for (const bool stream : {false, true}) {
            kt::FakeHttpServer server;
            const std::string path = stream ? "/v1/responses" : "/v1/chat/completions";
            server.set_route("POST", path, c.answers.front());
            auto client = ko::OpenAiClient::create(server.base_url(), 10000, c.max_retries, std::nullopt);
            EXPECT_EQ(client->max_retries(), c.max_retries);
            if (stream) {
                auto result = client->stream(ot::user_request("hi", ot::responses_config()), "k",
                                             kestrune::core::CancellationToken());
                ASSERT_FALSE(result) << c.name;
            } else {
                auto result = client->complete(ot::user_request("hi"), "k");
                ASSERT_FALSE(result) << c.name;
            }
            EXPECT_EQ(server.request_count(), 1u) << c.name << (stream ? " (stream)" : " (complete)");
        }
    }
}

TEST(Retries, CompleteFollowsTheTable) {
    for (const auto& c : retry_cases()) {
        kt::FakeHttpServer server;
        retry_queue(server, "/v1/chat/completions", c.answers);
        ot::RecordedPauses pauses;
        auto client = ko::OpenAiClient::create(server.base_url(), 10000, c.max_retries, std::nullopt);
        auto result = retried<kp::StreamEvent>(*client, pauses, [&] { return client->complete(ot::user_request("hi"), "k"); });
        EXPECT_EQ(server.request_count(), c.attempts) << c.name;
        EXPECT_EQ(pauses.waits(), c.pauses) << c.name;
        expect_table_end(c, result,
                         [&](auto& answer) { EXPECT_EQ(ot::summarize(answer), "completed:done") << c.name; });
    }
}

TEST(Retries, StreamFollowsTheTable) {
    for (const auto& c : retry_cases()) {
        kt::FakeHttpServer server;
        std::vector<kt::ScriptedResponse> answers = c.answers;
        if (!c.error) answers.back() = kt::ScriptedResponse::text(200, "data: [DONE]\n\n", "text/event-stream");
        retry_queue(server, "/v1/responses", answers);
        ot::RecordedPauses pauses;
        auto client = ko::OpenAiClient::create(server.base_url(), 10000, c.max_retries, std::nullopt);
        auto result = retried<kp::StreamReceiver>(*client, pauses, [&] {
            return client->stream(ot::user_request("hi", ot::responses_config()), "k", kestrune::core::CancellationToken());
        });
        EXPECT_EQ(server.request_count(), c.attempts) << c.name;
        EXPECT_EQ(pauses.waits(), c.pauses) << c.name;
        expect_table_end(c, result,
                         [&](auto& stream) { EXPECT_EQ(ot::summaries(ot::drain(stream)).front(), "start") << c.name; });
    }
}

TEST(Retries, LongErrorBodiesAreCut) {
    kt::FakeHttpServer server;
    std::string body(700, 'e');
    server.set_route("POST", "/v1/chat/completions", kt::ScriptedResponse::text(500, "  " + body + "\n"));
    auto client = ko::OpenAiClient::create(server.base_url(), 10000, 0, std::nullopt);
    auto result = client->stream(ot::user_request("hi"), "k", kestrune::core::CancellationToken());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "server error (500): " + std::string(600, 'e') + "\xE2\x80\xA6");
}

TEST(AttemptLimit, CoversTheHeadAndEveryBodyTheAttemptReads) {
    struct Case {
        const char* name;
        kt::ScriptedResponse answer;
        bool stream;
    };
    auto slow_error_body = kt::ScriptedResponse::text(500, "broken").with_chunked();
    slow_error_body.pieces = {kt::BodyPiece{"bro", 0ms}, kt::BodyPiece{"ken", 20s}};
    auto slow_whole_answer = kt::ScriptedResponse::json(200, kRetryOkChat).with_chunked();
    slow_whole_answer.split_at({10}, 20s);
    std::vector<Case> cases = {
        {"stream: the head comes too late", kt::ScriptedResponse::text(200, "data: [DONE]\n\n").with_head_delay(20s),
         true},
        {"stream: the error body comes too slowly", slow_error_body, true},
        {"complete: the head comes too late", kt::ScriptedResponse::json(200, kRetryOkChat).with_head_delay(20s),
         false},
        {"complete: the error body comes too slowly", slow_error_body, false},
        {"complete: the answer body comes too slowly", slow_whole_answer, false},
    };
    for (const auto& c : cases) {
        kt::FakeHttpServer server;
        server.set_route("POST", "/v1/chat/completions", c.answer);
        ot::RecordedPauses pauses;
        auto client = ko::OpenAiClient::create(server.base_url(), 300, 1, std::nullopt);
        auto started = std::chrono::steady_clock::now();
        std::optional<kp::ProviderCallError> error;
        if (c.stream) {
            auto r = retried<kp::StreamReceiver>(*client, pauses, [&] {
                return client->stream(ot::user_request("hi"), "k", kestrune::core::CancellationToken());
            });
            if (!r) error = r.error();
        } else {
            auto r = retried<kp::StreamEvent>(*client, pauses, [&] { return client->complete(ot::user_request("hi"), "k"); });
            if (!r) error = r.error();
        }
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->display(), "timeout after 300ms") << c.name;
        EXPECT_EQ(server.request_count(), 2u) << c.name;  // a timeout is repeated
        EXPECT_EQ(pauses.waits(), std::vector<long long>{250}) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << c.name;
    }
}

TEST(AttemptLimit, ZeroMeansEveryAttemptTimesOut) {
    kt::FakeHttpServer server;
    server.set_route("POST", "/v1/chat/completions", kt::ScriptedResponse::json(200, kRetryOkChat));
    ot::RecordedPauses pauses;
    auto client = ko::OpenAiClient::create(server.base_url(), 0, 2, std::nullopt);
    auto streamed = retried<kp::StreamReceiver>(*client, pauses, [&] {
        return client->stream(ot::user_request("hi"), "k", kestrune::core::CancellationToken());
    });
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().display(), "timeout after 0ms");
    auto completed = retried<kp::StreamEvent>(*client, pauses, [&] { return client->complete(ot::user_request("hi"), "k"); });
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error().display(), "timeout after 0ms");
    EXPECT_EQ(pauses.waits(), (std::vector<long long>{250, 500, 250, 500}));
}

TEST(AttemptLimit, DoesNotCoverAStreamThatKeepsSendingData) {
    kt::FakeHttpServer server;
    std::vector<kt::SseEvent> events;
    for (int i = 0; i < 6; ++i) {
        events.push_back(kt::SseEvent{"", json{{"choices", {{{"delta", {{"content", std::to_string(i)}}}}}}}.dump(),
                                      std::nullopt, 150ms});
    }
    events.push_back(kt::SseEvent{"", "[DONE]", std::nullopt, 150ms});
    server.set_route("POST", "/v1/chat/completions", kt::ScriptedResponse::sse(events));
    // Each attempt may take 300 ms, the read limit is 550 ms between pieces; the body takes ~1 s.
    auto client = ko::OpenAiClient::create(server.base_url(), 300, 0, std::nullopt);
    auto receiver = client->stream(ot::user_request("hi"), "k", kestrune::core::CancellationToken());
    ASSERT_TRUE(receiver) << receiver.error().display();
    EXPECT_EQ(ot::summaries(ot::drain(*receiver)),
              (std::vector<std::string>{"start", "text:0", "text:1", "text:2", "text:3", "text:4", "text:5",
                                        "usage:0/6", "finish:stop"}));
}

TEST(Complete, WholeAnswersOfBothEndpoints) {
    struct Case {
        const char* name;
        json config;
        std::string body;
        std::string text;
        kp::FinishReason reason;
        std::optional<uint32_t> input, output;
    };
    std::vector<Case> cases = {
        {"chat answer", json::object(), kRetryOkChat, "done", kp::FinishReason::Stop, 2, 3},
        {"chat with empty choices", json::object(), R"({"choices":[]})", "", kp::FinishReason::Stop, 0, 0},
        {"chat first choice only, tool calls not read", json::object(),
         R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"x"}]},"finish_reason":"function_call"},
                        {"message":{"content":"second"}}]})",
         "", kp::FinishReason::ToolCalls, 0, 0},
        {"chat unknown finish reason", json::object(),
         R"({"choices":[{"message":{"content":"a"},"finish_reason":"eos"}]})", "a", kp::FinishReason::Error, 0, 0},
        {"responses answer", ot::responses_config(),
         R"({"output":[{"content":[{"text":"a"},{"text":"b"}]}],"status":"incomplete","usage":{"input_tokens":4,"output_tokens":5}})",
         "ab", kp::FinishReason::Length, 4, 5},
        {"responses without usage", ot::responses_config(), R"({"output_text":"x"})", "x", kp::FinishReason::Stop,
         std::nullopt, std::nullopt},
        {"responses with unreadable counts", ot::responses_config(),
         R"({"output_text":"x","status":"failed","usage":{"input_tokens":"4","output_tokens":-2}})", "x",
         kp::FinishReason::Error, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        kt::FakeHttpServer server;
        bool responses = !c.config.empty();
        server.set_route("POST", responses ? "/v1/responses" : "/v1/chat/completions",
                         kt::ScriptedResponse::json(200, c.body));
        auto client = ko::OpenAiClient::create(server.base_url(), 10000, 0, std::nullopt);
        auto result = client->complete(ot::user_request("hi", c.config), "k");
        ASSERT_TRUE(result) << c.name << ": " << result.error().display();
        const auto* done = std::get_if<kp::event::Completed>(&*result);
        ASSERT_NE(done, nullptr) << c.name;
        EXPECT_EQ(done->text, c.text) << c.name;
        EXPECT_EQ(done->finish_reason, c.reason) << c.name;
        EXPECT_EQ(done->input_tokens, c.input) << c.name;
        EXPECT_EQ(done->output_tokens, c.output) << c.name;
    }
}

TEST(Complete, UnreadableAnswersAreParseErrorsAndNotRepeated) {
    struct Case {
        const char* name;
        json config;
        std::string body;
        std::string text_part;
    };
    std::vector<Case> cases = {
        {"usage without completion_tokens", json::object(), R"({"choices":[],"usage":{"prompt_tokens":1}})",
         "parse error: missing field `completion_tokens` at line "},
        {"no choices", json::object(), R"({"object":"chat.completion"})", "parse error: missing field `choices`"},
        {"an HTML page", json::object(), "<html>gateway</html>", "parse error: "},
        {"responses body that is no JSON", ot::responses_config(), "<html>gateway</html>", "parse error: "},
    };
    for (const auto& c : cases) {
        kt::FakeHttpServer server;
        bool responses = !c.config.empty();
        server.set_route("POST", responses ? "/v1/responses" : "/v1/chat/completions",
                         kt::ScriptedResponse::text(200, c.body, "text/html"));
        ot::RecordedPauses pauses;
        auto client = ko::OpenAiClient::create(server.base_url(), 10000, 3, std::nullopt);
        auto result =
            retried<kp::StreamEvent>(*client, pauses, [&] { return client->complete(ot::user_request("hi", c.config), "k"); });
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), Kind::Parse) << c.name;
        EXPECT_TRUE(result.error().display().starts_with(c.text_part)) << c.name << ": " << result.error().display();
        EXPECT_EQ(server.request_count(), 1u) << c.name;
    }
}

TEST(Complete, CancellableCompletionAbortsTheTransfer) {
    kt::FakeHttpServer server;
    server.set_route("POST", "/v1/chat/completions",
                     kt::ScriptedResponse::json(200, kRetryOkChat).with_head_delay(20s));
    auto client = ko::OpenAiClient::create(server.base_url(), 60000, 2, std::nullopt);
    kestrune::core::CancellationToken token;
    std::thread canceller([&] {
        server.wait_for_requests(1, 20s);
        token.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    auto result = client->complete_cancellable(ot::user_request("hi"), "k", token);
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(Retries, CancelDuringThePauseEndsTheNextStreamAttempt) {
    kt::FakeHttpServer server;
    server.set_route("POST", "/v1/chat/completions", kt::ScriptedResponse::json(503, "busy"));
    kestrune::core::CancellationToken token;
    std::vector<long long> waits;
    auto client = ko::OpenAiClient::create(server.base_url(), 10000, 5, std::nullopt);
    auto result = kp::call_with_retries<kp::StreamReceiver>(
        client->max_retries(), token, [&] { return client->stream(ot::user_request("hi"), "k", token); },
        [&](std::chrono::milliseconds w, const kestrune::core::CancellationToken&) {
            waits.push_back(w.count());
            token.cancel();
            return false;  // the pause itself runs out; the next attempt then sees the token
        });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::Cancelled);
    EXPECT_EQ(waits, std::vector<long long>{250});
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(Retries, CancelEndsARetryAfterWaitOfAStreamAtOnce) {
    kt::FakeHttpServer server;
    server.set_route("POST", "/v1/chat/completions",
                     kt::ScriptedResponse::json(429, R"({"error":{"message":"slow down"}})").with_header("retry-after", "30"));
    kestrune::core::CancellationToken token;
    std::thread canceller([&] {
        server.wait_for_requests(1, 10s);
        std::this_thread::sleep_for(200ms);
        token.cancel();
    });
    auto client = ko::OpenAiClient::create(server.base_url(), 10000, 3, std::nullopt);
    const auto started = std::chrono::steady_clock::now();
    auto result = kp::call_with_retries<kp::StreamReceiver>(
        client->max_retries(), token, [&] { return client->stream(ot::user_request("hi"), "k", token); });
    const auto took = std::chrono::steady_clock::now() - started;
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::Cancelled);
    // Generous bound on a wait that would otherwise last 30 s.
    EXPECT_LT(took, 5s);
    EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
