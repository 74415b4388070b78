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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge_test_client.hpp"
#include "platform/process.hpp"
#include "support/app_process.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop::send_e2e {

namespace proc = platform::process;
using nlohmann::json;
using std::chrono::milliseconds;
using test::AppProcess;

inline std::filesystem::path fake_provider_program() {
    if (const char* env = std::getenv("KESTRUNE_FAKE_PROVIDER"); env && *env) return env;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "support" /
           "kestrune-fake-provider";
}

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

// The fake provider program with its script in a temporary folder.
class FakeProviderProcess {
public:
    explicit FakeProviderProcess(const json& script) {
        std::ofstream(dir_.path() / "script.json") << script.dump();
        proc::Spec spec;
        spec.program = fake_provider_program().string();
        spec.args = {"--port",   "0",
                     "--script", (dir_.path() / "script.json").string(),
                     "--log",    (dir_.path() / "requests.jsonl").string()};
        auto child = proc::Child::spawn(spec);
        if (!child) {
            ADD_FAILURE() << child.error().full_text();
            return;
        }
        child_ = std::move(*child);
        auto line = child_->read_line(proc::Stream::out, milliseconds(20000));
        if (!line || !*line) {
            ADD_FAILURE() << "the fake provider printed no port";
            return;
        }
        port_ = static_cast<uint16_t>(std::stoi(**line));
    }
    ~FakeProviderProcess() {
        if (child_) child_->kill();
    }
    bool ok() const { return port_ != 0; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
    // Replaces the script while it runs.
    bool swap(const json& script) const {
        auto answer =
            test::http_request(port_, "POST", "/__script", {{"Content-Type", "application/json"}}, script.dump());
        return answer.status == 200;
    }
    std::vector<json> chat_requests() const {
        std::vector<json> out;
        std::ifstream in(dir_.path() / "requests.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("path", "") == "/v1/chat/completions") out.push_back(j);
        }
        return out;
    }

private:
    test::TempDir dir_{"kestrune-send-fake"};
    std::unique_ptr<proc::Child> child_;
    uint16_t port_ = 0;
};

inline std::pair<int, json> call(const AppProcess& app, std::string_view command, const json& args,
                                 milliseconds limit = milliseconds(60000)) {
    auto reply = app.invoke(command, args.dump(), limit);
    if (!reply) return {0, json(reply.error().full_text())};
    return {reply->status, json::parse(reply->body, nullptr, false)};
}

struct Catalogue {
    std::string model_id;
};

inline Catalogue make_catalogue(const AppProcess& app, const FakeProviderProcess& fake) {
    auto [ps, provider] = call(app, "create_provider",
                               {{"input",
                                 {{"name", "Fake"},
                                  {"protocol", "openai"},
                                  {"base_url", fake.base_url()},
                                  {"api_key", "sk-e2e-send"},
                                  {"timeout_ms", 10000},
                                  {"max_retries", 0}}}});
    EXPECT_EQ(ps, 200) << provider;
    auto [ms, model] = call(app, "create_model",
                            {{"input",
                              {{"provider_id", provider["id"]},
                               {"model_key", "fake-model"},
                               {"display_name", "Fake model"},
                               {"endpoint_mode", "chat_completions"}}}});
    EXPECT_EQ(ms, 200) << model;
    return {model.value("id", "")};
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

inline json send_input(const json& session, const std::string& content, json extra = json::object()) {
    json input = {{"session_id", session["id"]}, {"thread_id", session["root_thread_id"]}, {"content", content}};
    input.update(extra);
    return {{"input", input}};
}

}  // namespace kestrune::desktop::send_e2e
