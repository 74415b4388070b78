// The provider's "max retries" through the real binary: the kestrune-fake-provider program answers
// every call of a model with a server error, or with a rate limit that asks for a wait
// ("retry-after"), in the error bodies the providers document; one message to that model makes
// exactly max retries + 1 requests, waits what the provider asked between them, and the page and
// the run's audit say the real number of attempts. A rate limit followed by an answer completes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "send_message_e2e_support.hpp"

namespace kestrune::desktop::send_e2e {
namespace {

struct RetryProtocol {
    std::string name;  // "openai" or "anthropic"
    std::string path;
    std::string endpoint_mode;
    json server_error;  // a 500's body
    json rate_limit;    // a 429's body
};

// The error bodies as each provider's API reference shows them.
std::vector<RetryProtocol> retry_protocols() {
    return {
        {"openai", "/v1/chat/completions", "chat_completions",
         json::parse(R"({"error":{"message":"The server had an error while processing your request. Sorry about that!",
                                  "type":"server_error","param":null,"code":null}})"),
         json::parse(R"({"error":{"message":"Rate limit reached for requests","type":"requests","param":null,
                                  "code":"rate_limit_exceeded"}})")},
        {"anthropic", "/v1/messages", "messages",
         json::parse(R"({"type":"error","error":{"type":"api_error","message":"Internal server error"}})"),
         json::parse(R"({"type":"error","error":{"type":"rate_limit_error",
                         "message":"Number of request tokens has exceeded your per-minute rate limit"}})")},
    };
}

struct RetryCase {
    const char* name;
    int status;  // 500, or 429 with "retry-after: 1"
    uint32_t max_retries;
    bool answer_after_first;  // the second request gets a streamed answer
};

TEST(ProviderRetriesE2eTest, AMessageMakesMaxRetriesPlusOneRequests) {
    const std::vector<RetryCase> cases{
        {"500, max retries 0", 500, 0, false},
        {"500, max retries 1", 500, 1, false},
        {"500, max retries 3", 500, 3, false},
        {"429, max retries 0", 429, 0, false},
        {"429, max retries 1", 429, 1, false},
        {"429, max retries 3", 429, 3, false},
        {"429 then an answer, max retries 1", 429, 1, true},
    };
    AppWithEvents run(json::array());
    ASSERT_TRUE(run.ok());
    auto [fake, app, reader] = run.parts();
    int serial = 0;
    for (const auto& protocol : retry_protocols()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(protocol.name + ": " + c.name);
            const std::string n = std::to_string(++serial);
            const std::string model_key = "retry-model-" + n;
            json failure = {{"method", "POST"},
                            {"path", protocol.path},
                            {"model", model_key},
                            {"status", c.status},
                            {"body", c.status == 429 ? protocol.rate_limit : protocol.server_error}};
            if (c.status == 429) failure["headers"] = {{"retry-after", "1"}};
            json script = json::array();
            if (c.answer_after_first) {
                failure["times"] = 1;
                script.push_back(failure);
                script.push_back(
                    {{"method", "POST"},
                     {"path", protocol.path},
                     {"model", model_key},
                     {"stream", protocol.name == "anthropic" ? "anthropic_text.sse" : "openai_chat_text.sse"}});
            } else {
                script.push_back(failure);
            }
            ASSERT_TRUE(fake.swap(script));

            const json provider = make_provider(app, {{"name", "Retries " + n},
                                                      {"protocol", protocol.name},
                                                      {"base_url", fake.base_url()},
                                                      {"api_key", "sk-e2e"},
                                                      {"max_retries", c.max_retries}});
            const json model = make_model(app, provider, model_key, "Model " + n, protocol.endpoint_mode);
            const json session = make_session(app, "Retries " + n);
            const std::string sid = session["id"];

            const auto started = std::chrono::steady_clock::now();
            auto [status, reply] = call(app, "send_message", send_input(session, "Go", {{"model_id", id_of(model)}}));
            const auto took = std::chrono::steady_clock::now() - started;
            const std::string end_event = c.answer_after_first ? "turn_completed" : "turn_failed";
            ASSERT_TRUE(wait_until([&] { return last_of(session_events(reader, sid), end_event).has_value(); }))
                << status << " " << reply;

            const std::size_t retries = c.answer_after_first ? 1 : c.max_retries;
            EXPECT_EQ(fake.model_requests(model_key).size(), retries + 1) << "requests of the one message";
            if (c.answer_after_first) {
                EXPECT_EQ(status, 200) << reply;
            } else {
                EXPECT_EQ(status, 400);
                EXPECT_TRUE(reply.value("error", "").starts_with("provider error: ")) << reply;
            }
            // Each retry announced with its number and the real number of attempts, and the wait
            // the provider asked for kept before it.
            std::vector<json> retrying;
            for (const auto& e : session_events(reader, sid))
                if (e.value("type", "") == "turn_retrying") retrying.push_back(e);
            ASSERT_EQ(retrying.size(), retries);
            for (std::size_t i = 0; i < retrying.size(); ++i) {
                EXPECT_EQ(retrying[i]["attempt"], i + 1);
                EXPECT_EQ(retrying[i]["max_attempts"], c.max_retries + 1);
            }
            if (c.status == 429) {
                EXPECT_GE(took, std::chrono::seconds(retries)) << "retry-after not waited out";
            }
            EXPECT_EQ(
                store_text(app,
                           "SELECT COUNT(*) || '/' || COALESCE(MAX(json_extract(e.payload_json, '$.max_attempts')), 0) "
                           "FROM run_events e JOIN agent_runs r ON r.id = e.run_id JOIN turns t ON t.id = r.turn_id "
                           "WHERE t.thread_id = ? AND e.event_type = 'model.retry'",
                           {session["root_thread_id"].get<std::string>()}),
                std::to_string(retries) + "/" + std::to_string(retries == 0 ? 0 : c.max_retries + 1));
            EXPECT_EQ(store_text(app, "SELECT status FROM turns WHERE thread_id = ?",
                                 {session["root_thread_id"].get<std::string>()}),
                      c.answer_after_first ? "completed" : "failed");
        }
    }
    app.stop();
}

}  // namespace
}  // namespace kestrune::desktop::send_e2e
