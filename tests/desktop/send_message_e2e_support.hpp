// What the end-to-end tests of sent messages share: the kestrune-fake-provider program with its
// script in a temporary folder, streamed chat answers in its script form, and calls over the
// bridge that make a provider, a model and a session and send a message to it.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bridge_test_client.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/eventually.hpp"
#include "support/fake_provider_process.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop::send_e2e {

using nlohmann::json;
using std::chrono::milliseconds;
using test::AppProcess;

inline json chunk_data(const json& delta, const json& finish = nullptr) {
    return {{"id", "c"}, {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

// A streamed chat answer as fake-provider events, `pause_ms` before every event but the first.
inline json streamed_text(const std::vector<std::string>& pieces, int pause_ms = 0) {
    json events = json::array();
    for (const auto& p : pieces) events.push_back({{"data", chunk_data({{"content", p}})}, {"delay_ms", pause_ms}});
    events.push_back({{"data", chunk_data(json::object(), "stop")}, {"delay_ms", pause_ms}});
    events.push_back(
        {{"data", json{{"choices", json::array()}, {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 3}}}}}});
    events.push_back({{"data", "[DONE]"}});
    events[0]["delay_ms"] = 0;
    return {{"method", "POST"}, {"path", "/v1/chat/completions"}, {"times", 1}, {"events", events}};
}

// A streamed answer that asks for one tool call (id `call_id`) as fake-provider events.
inline json streamed_tool_call(const std::string& name, const json& arguments, const std::string& call_id = "call_1") {
    json call = {{"index", 0},
                 {"id", call_id},
                 {"type", "function"},
                 {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
    json events = json::array({{{"data", chunk_data({{"tool_calls", json::array({call})}})}},
                               {{"data", chunk_data(json::object(), "tool_calls")}},
                               {{"data", "[DONE]"}}});
    return {{"method", "POST"}, {"path", "/v1/chat/completions"}, {"times", 1}, {"events", events}};
}

// The fake provider program with its script in a temporary folder.
class FakeProviderProcess {
public:
    explicit FakeProviderProcess(const json& script) {
        auto started = test::FakeProviderProcess::start(script);
        if (!started) {
            ADD_FAILURE() << started.error().full_text();
            return;
        }
        process_ = std::move(*started);
    }
    bool ok() const { return process_ != nullptr; }
    std::string base_url() const { return process_->base_url(); }
    // Replaces the script while it runs.
    bool swap(const json& script) const {
        auto answer = test::http_request(process_->port(), "POST", "/__script", {{"Content-Type", "application/json"}},
                                         script.dump());
        return answer.status == 200;
    }
    std::vector<json> chat_requests() const {
        return requests([](const json& r) { return r.value("path", "") == "/v1/chat/completions"; });
    }
    // The requests that asked for the model `model_key`, in the order they came.
    std::vector<json> model_requests(const std::string& model_key) const {
        return requests([&](const json& r) { return r.value("model", json()) == json(model_key); });
    }

private:
    template <class Pred>
    std::vector<json> requests(Pred keep) const {
        std::vector<json> out;
        std::ifstream in(process_->log_path());
        for (std::string line; std::getline(in, line);) {
            auto j = json::parse(line, nullptr, false);
            if (j.is_object() && keep(j)) out.push_back(j);
        }
        return out;
    }

    std::unique_ptr<test::FakeProviderProcess> process_;
};

inline std::pair<int, json> call(const AppProcess& app, std::string_view command, const json& args,
                                 milliseconds limit = milliseconds(60000)) {
    return kestrune::test::bridge_call(app, command, args, limit);
}

// Polls a condition over the store or the events every 50 ms until it holds or `limit` passes.
template <class Pred>
bool wait_until(Pred pred, milliseconds limit = milliseconds(60000)) {
    return test::eventually(pred, limit, milliseconds(50));
}

// A second connection to the running app's store, for reading what it wrote.
inline std::unique_ptr<db::Conn> open_store(const AppProcess& app) {
    auto conn = db::Conn::open((app.data_root() / std::string(db::kDatabaseFileName)).string(), milliseconds(5000));
    EXPECT_TRUE(conn) << conn.error().full_text();
    return conn ? std::move(*conn) : nullptr;
}

// The "id" of a record the bridge answered, empty when there is none.
inline std::string id_of(const json& record) {
    return record.is_object() ? record.value("id", "") : "";
}

// Makes a provider over the bridge from the fields in `input`, laid over an OpenAI-style provider
// that never retries. Null, with the test failed, when the bridge refuses it.
inline json make_provider(const AppProcess& app, const json& input) {
    json full = {{"protocol", "openai"}, {"timeout_ms", 10000}, {"max_retries", 0}};
    full.update(input);
    auto [status, provider] = call(app, "create_provider", {{"input", full}});
    if (status == 200) return provider;
    ADD_FAILURE() << "create_provider: " << status << " " << provider;
    return nullptr;
}

// Makes a model of `provider` over the bridge, shown as `display_name` (its key when empty). Null,
// with the test failed, when the bridge refuses it.
inline json make_model(const AppProcess& app, const json& provider, const std::string& model_key,
                       std::string display_name = {}, const std::string& endpoint_mode = "chat_completions") {
    if (display_name.empty()) display_name = model_key;
    auto [status, model] = call(app, "create_model",
                                {{"input",
                                  {{"provider_id", id_of(provider)},
                                   {"model_key", model_key},
                                   {"display_name", display_name},
                                   {"endpoint_mode", endpoint_mode}}}});
    if (status == 200) return model;
    ADD_FAILURE() << "create_model: " << status << " " << model;
    return nullptr;
}

struct Catalogue {
    std::string model_id;
};

inline Catalogue make_catalogue(const AppProcess& app, const FakeProviderProcess& fake) {
    const json provider =
        make_provider(app, {{"name", "Fake"}, {"base_url", fake.base_url()}, {"api_key", "sk-e2e-send"}});
    const json model = make_model(app, provider, "fake-model", "Fake model");
    return {id_of(model)};
}

// The fake provider answering from `script`, the app beside it and the page's event stream of that
// app, open. A part that does not come up fails the test with its reason; check ok() before use.
struct AppWithEvents {
    explicit AppWithEvents(const json& script) : fake(script) {
        if (!fake.ok() || !(app = test::start_app())) return;
        reader = std::make_unique<test::EventStreamReader>(app->port(), app->token());
        if (!reader->wait_open()) {
            ADD_FAILURE() << "the app's event stream did not open";
            reader.reset();
        }
    }
    bool ok() const { return reader != nullptr; }
    // The three by reference, for `auto [fake, app, reader] = started.parts();` once ok().
    std::tuple<FakeProviderProcess&, AppProcess&, test::EventStreamReader&> parts() { return {fake, *app, *reader}; }

    FakeProviderProcess fake;
    std::unique_ptr<AppProcess> app;
    std::unique_ptr<test::EventStreamReader> reader;
};

// The session events of one session that the page's stream received, in order.
inline std::vector<json> session_events(const test::EventStreamReader& reader, const std::string& session_id) {
    std::vector<json> out;
    for (const auto& e : reader.events()) {
        if (e.value("event", "") == "session-event" && e["payload"].value("session_id", "") == session_id) {
            out.push_back(e["payload"]);
        }
    }
    return out;
}

// The last event of `type` among `events`.
inline std::optional<json> last_of(const std::vector<json>& events, const std::string& type) {
    std::optional<json> found;
    for (const auto& e : events)
        if (e.value("type", "") == type) found = e;
    return found;
}

// One text the running app's store answers to `sql` ("<null>" for NULL, "<…>" for a failure).
inline std::string store_text(const AppProcess& app, const std::string& sql, const db::Params& params) {
    auto conn = open_store(app);
    if (!conn) return "<no store>";
    auto text = conn->query_text(sql, params);
    if (!text) return "<" + text.error().message() + ">";
    return text->value_or("<null>");
}

// A session with its own title, so that no title request follows its first turn.
inline json make_session(const AppProcess& app, const std::string& title) {
    auto [status, session] = call(app, "create_session", {{"input", {{"title", title}}}});
    EXPECT_EQ(status, 200) << session;
    return session;
}

inline json items_of(const AppProcess& app, const json& session) {
    auto [status, items] = call(app, "list_items", {{"threadId", session["root_thread_id"]}});
    EXPECT_EQ(status, 200) << items;
    return items;
}

// Polls the store file until an assistant item's text holds `needle`; false after 30 s.
inline bool wait_for_streamed_text(const std::filesystem::path& db_path, const std::string& needle) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        auto conn = db::Conn::open(db_path.string(), milliseconds(2000));
        if (conn) {
            auto text =
                (*conn)->query_text("SELECT json_extract(content_json, '$.text') FROM items WHERE role = 'assistant'");
            if (text && *text && (*text)->find(needle) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
}

inline json send_input(const json& session, const std::string& content, json extra = json::object()) {
    json input = {{"session_id", session["id"]}, {"thread_id", session["root_thread_id"]}, {"content", content}};
    input.update(extra);
    return {{"input", input}};
}

// The id of the session's first pending approval, polled as the interface does; empty when none
// appears within 30 s.
inline std::string wait_for_approval(const AppProcess& app, const std::string& session_id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        auto [status, listed] = call(app, "list_pending_approvals", {{"sessionId", session_id}});
        EXPECT_EQ(status, 200) << listed;
        if (listed.is_array() && !listed.empty()) return listed[0]["id"];
        std::this_thread::sleep_for(milliseconds(50));
    }
    return {};
}

}  // namespace kestrune::desktop::send_e2e
