// One turn end to end: the real OpenAI-compatible client streaming from the loopback fake server,
// through run_turn_with_timeout into a real store and the event sink; the session then gets its
// title from a second (non-streamed) call to the same server.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/runtime.hpp"
#include "agent/session_title.hpp"
#include "db/conversation_seed.hpp"
#include "provider_openai/openai_client.hpp"
#include "support/fake_http_server.hpp"

namespace kestrune::agent {
namespace {

using std::chrono::milliseconds;
using test::conversation::count_rows;
using test::conversation::text_of;

// Makes one server-sent event holding one choice. The blank line ends the event, and finish_reason
// stays null until a caller passes a reason such as "stop".
std::string e2e_chunk(const nlohmann::json& delta, const nlohmann::json& finish = nullptr) {
    nlohmann::json chunk = {{"id", "c"},
                            {"choices", nlohmann::json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    return "data: " + chunk.dump() + "\n\n";
}

class TurnOpenAiTest : public test::conversation::ConversationStoreTest {};

TEST_F(TurnOpenAiTest, StreamedAnswerThroughRealClientIsStoredAndTitled) {
    test::FakeHttpServer server;
    // Follows the order of a real stream: reasoning, two pieces of answer, the finish reason, then
    // a usage event whose choices are empty, and the end mark.
    const std::string body =
        e2e_chunk({{"reasoning", "thinking it over"}}) + e2e_chunk({{"content", "Hello "}}) +
        e2e_chunk({{"content", "there"}}) + e2e_chunk(nlohmann::json::object(), "stop") +
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":4}}\n\n" + "data: [DONE]\n\n";
    auto streamed = test::ScriptedResponse::text(200, body, "text/event-stream");
    // The cuts at 7, 50 and 120 do not fall on event ends, so the client has to join pieces before
    // it can parse an event.
    streamed.split_at({7, 50, 120}, milliseconds(5));
    // Both responses wait for the same method and path, so their order decides who gets which: the
    // streamed one answers the turn, the JSON one the title request.
    server.enqueue("POST", "/v1/chat/completions", streamed);
    server.enqueue("POST", "/v1/chat/completions",
                   test::ScriptedResponse::json(
                       200, R"({"choices":[{"message":{"content":"\u300cGreeting\u300d"},"finish_reason":"stop"}],)"
                            R"("usage":{"prompt_tokens":3,"completion_tokens":2}})"));

    auto session = make_session("New Session");
    // Title work goes on after the turn has returned, so events can arrive while the test thread
    // is running; the mutex guards the list on both sides.
    std::mutex mu;
    std::vector<std::string> types;
    AgentRuntime runtime;
    runtime.pool = store_.shared_pool();
    runtime.audit_pool = store_.shared_pool();
    runtime.concurrency = std::make_shared<ConcurrencyController>();
    runtime.sink = make_session_event_sink([&](SessionEvent e) {
        std::lock_guard lock(mu);
        types.emplace_back(session_event_type(e));
    });

    TurnRequest request;
    request.provider_client = provider_openai::OpenAiClient::create(server.base_url(), 10000, 0, std::nullopt);
    request.api_key = "sk-e2e";
    request.model_key = "gpt-test";
    request.session_id = session.id;
    request.thread_id = *session.root_thread_id;
    request.user_text = "Say hello";
    request.settings.provider_id = "0190a000-0000-7000-8000-0000000000a1";
    request.settings.model_id = "0190a000-0000-7000-8000-0000000000b2";
    request.limits = TurnLimits{200000, 30000, 4, 8};

    auto outcome = run_turn_with_timeout(runtime, request);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    // The title, the last event and the second request all come from this later task, so nothing
    // below may be read before it ends.
    ASSERT_TRUE(wait_for_title_task(session.id, milliseconds(20000)));

    // On success the outcome holds the turn's id, which is used here to find its row.
    EXPECT_EQ(text_of(pool(), "SELECT status FROM turns WHERE id = ?", {*outcome}), "completed");
    EXPECT_EQ(text_of(pool(), "SELECT json_extract(content_json, '$.text') FROM items WHERE role = 'assistant' AND "
                              "kind = 'message'"),
              "Hello there");
    EXPECT_EQ(text_of(pool(), "SELECT status || ':' || json_extract(content_json, '$.text') FROM items WHERE kind = "
                              "'reasoning_summary'"),
              "completed:thinking it over");
    // The figures come from the usage event that has no choices, so they must be picked up after
    // the finish reason has already arrived.
    EXPECT_EQ(text_of(pool(), "SELECT input_tokens || '/' || output_tokens || ',' || finish_reason FROM model_calls"),
              "9/4,stop");
    // The title response reports usage too (3 and 2), yet just the turn's own call leaves a
    // record.
    EXPECT_EQ(count_rows(pool(), "SELECT COUNT(*) FROM usage_records"), 1);
    EXPECT_EQ(text_of(pool(), "SELECT title FROM sessions WHERE id = ?", {session.id}), "Greeting");
    {
        std::lock_guard lock(mu);
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.front(), "turn_started");
        EXPECT_NE(std::find(types.begin(), types.end(), "thinking_completed"), types.end());
        // The title change is announced after the turn has completed, which makes it the last
        // event.
        EXPECT_EQ(types.back(), "session_updated");
        EXPECT_EQ(std::count(types.begin(), types.end(), "turn_completed"), 1);
    }

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    auto sent = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(sent["model"], "gpt-test");
    EXPECT_EQ(sent["stream"], true);
    // The user text must reach the provider once; adding it both from the request and from the
    // stored thread would give 2.
    int user_messages = 0;
    for (const auto& m : sent["messages"])
        if (m["role"] == "user") ++user_messages;
    EXPECT_EQ(user_messages, 1) << requests[0].body;
    EXPECT_EQ(requests[0].headers.get("authorization").value_or(""), "Bearer sk-e2e");
}

}  // namespace
}  // namespace kestrune::agent
