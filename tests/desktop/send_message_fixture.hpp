// A real dispatcher with the catalogue, session, approval, message and context commands over a
// migrated store, the provider pointing at a loopback fake server that streams OpenAI-style
// chat answers; helpers to build those streams and read the store.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_provider.hpp"
#include "agent/session_title.hpp"
#include "catalogue_commands_fixture.hpp"
#include "core/uuid.hpp"
#include "db/repository/item.hpp"
#include "db/repository/turn.hpp"
#include "desktop/commands/approvals.hpp"
#include "desktop/commands/context.hpp"
#include "desktop/commands/send_message.hpp"
#include "desktop/commands/sessions.hpp"
#include "desktop/error_text.hpp"
#include "support/fake_http_server.hpp"
#include "support/store_queries.hpp"

namespace kestrune::desktop::send_test {

using json = nlohmann::json;

inline std::string chat_chunk(const json& delta, const json& finish = nullptr) {
    json chunk = {{"id", "c"}, {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    return "data: " + chunk.dump() + "\n\n";
}

inline std::string usage_and_done() {
    return "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":4}}\n\ndata: [DONE]\n\n";
}

// A streamed plain answer in the given pieces.
inline test::ScriptedResponse text_answer(const std::vector<std::string>& pieces,
                                          std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    std::vector<test::BodyPiece> body;
    for (const auto& piece : pieces) body.push_back({chat_chunk({{"content", piece}}), pause});
    body.push_back({chat_chunk(json::object(), "stop") + usage_and_done(), pause});
    auto response = test::ScriptedResponse::text(200, "", "text/event-stream");
    response.pieces = std::move(body);
    response.chunked = true;
    return response;
}

// A streamed answer that asks for one tool call.
inline test::ScriptedResponse tool_call_answer(const std::string& call_id, const std::string& name,
                                               const json& arguments) {
    const std::string body =
        chat_chunk({{"tool_calls", json::array({{{"index", 0},
                                                 {"id", call_id},
                                                 {"type", "function"},
                                                 {"function", {{"name", name}, {"arguments", arguments.dump()}}}}})}}) +
        chat_chunk(json::object(), "tool_calls") + usage_and_done();
    return test::ScriptedResponse::text(200, body, "text/event-stream");
}

// The non-streamed answer of the title request that follows a session's first turn.
inline test::ScriptedResponse title_answer() {
    return test::ScriptedResponse::json(
        200,
        R"({"choices":[{"message":{"content":"Title"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})");
}

class SendMessageTest : public CatalogueCommandsTest {
protected:
    void SetUp() override {
        CatalogueCommandsTest::SetUp();
        register_sessions(dispatcher);
        register_approvals(dispatcher);
        register_context(dispatcher);
        register_send_message(dispatcher, send_options());
        state.paths.artifacts_dir = home_.path() / "home" / ".Kestrune" / "artifacts";
        // Anything not scripted (the title request) gets a plain answer.
        server.set_handler([](const test::RecordedRequest&) { return title_answer(); });
    }

    // The options send_message is registered with.
    virtual SendMessageOptions send_options() {
        SendMessageOptions options;
        options.approval_wait.poll_interval = std::chrono::milliseconds(10);
        return options;
    }

    void TearDown() override {
        for (const auto& id : sessions_) agent::wait_for_title_task(id, std::chrono::seconds(20));
        CatalogueCommandsTest::TearDown();
    }

    // Provider (with a key) and model through the commands; gives the model id.
    std::string make_catalogue(json provider_extra = json::object(), json model_extra = json::object()) {
        json p = {{"base_url", server.base_url() + "/v1"},
                  {"api_key", "sk-send-test"},
                  {"max_retries", 0},
                  {"timeout_ms", 10000}};
        p.update(provider_extra);
        provider_id = make_provider(p)["id"].get<std::string>();
        return make_model(provider_id, model_extra)["id"].get<std::string>();
    }

    json make_session(json input = json::object()) {
        json session = ok_value("create_session", {{"input", input}});
        sessions_.push_back(session["id"].get<std::string>());
        return session;
    }

    CommandReply send(const json& input) { return call("send_message", {{"input", input}}); }

    // The id of the session's first pending approval once one is there ("" when none comes).
    std::string pending_approval(const json& session) {
        for (int i = 0; i < 1000; ++i) {
            const json listed = ok_value("list_pending_approvals", {{"sessionId", session["id"]}});
            if (listed.is_array() && !listed.empty()) return listed[0]["id"];
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }

    json message(const json& session, const std::string& content, json extra = json::object()) {
        json input = {{"session_id", session["id"]}, {"thread_id", session["root_thread_id"]}, {"content", content}};
        input.update(extra);
        return input;
    }

    std::string text(const std::string& sql, const db::Params& params = {}) {
        return test::query_text(store.pool(), sql, params);
    }
    int64_t count_of(const std::string& sql, const db::Params& params = {}) {
        return test::query_number(store.pool(), sql, params);
    }

    std::size_t running_count() {
        return state.running_turns.with([](auto& turns) { return turns.size(); });
    }

    // The chat requests the fake server received (the title request left out).
    std::vector<json> chat_requests() {
        std::vector<json> out;
        for (const auto& r : server.requests()) {
            auto body = json::parse(r.body, nullptr, false);
            if (body.is_object() && body.value("stream", false)) out.push_back(body);
        }
        return out;
    }

    test::FakeHttpServer server;
    std::string provider_id;
    std::vector<std::string> sessions_;
};

}  // namespace kestrune::desktop::send_test
