// The real kestrune binary, headless, driven over HTTP.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/bridge_test_client.hpp"
#include "support/app_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::test {
namespace {

using nlohmann::json;

class AppE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("KESTRUNE_BIN") == nullptr) GTEST_SKIP() << "KESTRUNE_BIN is not set";
    }
    // The binary on the shared root; null (with the failure recorded) when it did not start.
    std::unique_ptr<AppProcess> launch(AppProcessOptions options = {}) {
        options.root = dir.path();
        options.env.emplace("NO_COLOR", "1");
        auto app = AppProcess::start(std::move(options));
        if (!app) {
            ADD_FAILURE() << app.error().full_text();
            return nullptr;
        }
        return std::move(*app);
    }

    TempDir dir{"kestrune-app"};
};

TEST_F(AppE2E, PrintsTheAddressAndExitsCleanlyOnSigterm) {
    auto app_process = launch();
    ASSERT_TRUE(app_process);
    AppProcess& app = *app_process;
    EXPECT_EQ(app.token().size(), 64u);
    EXPECT_EQ(app.address(), "http://127.0.0.1:" + std::to_string(app.port()) + "/?token=" + app.token());
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data" / "com.kestrune.desktop"));
    EventStreamReader reader(app.port(), app.token());
    ASSERT_TRUE(reader.wait_open());
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(20)), 0);
    EXPECT_TRUE(reader.wait_closed(std::chrono::seconds(10)));
}

// A failed call's body: its text, and what failed as data beside it.
json refused(std::string text, std::string code = "unclassified", json values = json::object()) {
    return json{{"error", std::move(text)}, {"failure", {{"code", std::move(code)}, {"values", std::move(values)}}}};
}

TEST_F(AppE2E, AnswersCommandsAndRefusesWhatItMust) {
    auto app_process = launch();
    ASSERT_TRUE(app_process);
    AppProcess& app = *app_process;
    const auto port = app.port();
    struct Case {
        std::string command, body;
        int status;
        json expected;
    };
    for (const Case& c : {
             Case{"List_Sessions", "{}", 400,
                  refused("Command List_Sessions not found", "command_not_found", {{"command", "List_Sessions"}})},
             Case{"list_sessions%20", "{}", 400,
                  refused("Command list_sessions  not found", "command_not_found", {{"command", "list_sessions "}})},
             Case{"set_window_flight_mode", R"({"active":"yes"})", 400,
                  refused("invalid args `active` for command `set_window_flight_mode`: invalid type: string "
                          "\"yes\", expected a boolean",
                          "invalid_arguments", {{"command", "set_window_flight_mode"}, {"key", "active"}})},
             Case{"set_window_mode", "{}", 400,
                  refused("invalid args `mode` for command `set_window_mode`: command set_window_mode missing "
                          "required key mode",
                          "invalid_arguments", {{"command", "set_window_mode"}, {"key", "mode"}})},
             Case{"set_window_mode", R"({"mode":"Main"})", 400, refused("invalid window mode")},
             Case{"set_window_mode", R"({"mode":"login","other":1})", 200, json(nullptr)},
             Case{"set_window_flight_mode", R"({"active":true})", 200, json(nullptr)},
             Case{"plugin:window|show", "{}", 400, refused("Command plugin:window|show not allowed by ACL")},
             Case{"plugin:window|start_dragging", "{}", 400,
                  refused("Command plugin:window|start_dragging not allowed by ACL")},
             Case{"plugin:shell|open", R"x({"path":"javascript:alert(1)"})x", 400,
                  refused("Not allowed to open javascript:alert(1)")},
             Case{"plugin:shell|open", R"({"path":"file:///etc/passwd"})", 400,
                  refused("Not allowed to open file:///etc/passwd")},
             Case{"plugin:shell|open", R"({"path":"https://example.com"})", 200, json("https://example.com")},
             Case{"plugin:path|resolve_directory", R"({"directory":21})", 200, json((dir.path() / "home").string())},
         }) {
        SCOPED_TRACE(c.command + " " + c.body);
        auto answer = invoke(port, app.token(), c.command, c.body);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(answer.json(), c.expected);
    }

    // Refused requests dispatch nothing: a refused quit_app leaves the process running.
    EXPECT_EQ(http_request(port, "POST", "/invoke/quit_app", {}, "{}").status, 401);
    EXPECT_EQ(http_request(port, "POST", "/invoke/quit_app", {{"Authorization", "Bearer " + std::string(64, '0')}}, "{}").status,
              401);
    EXPECT_EQ(http_request(port, "POST", "/invoke/quit_app",
                           {{"Authorization", "Bearer " + app.token()}, {"Origin", "http://evil.example"}}, "{}")
                  .status,
              403);
    EXPECT_EQ(http_request(port, "POST", "/invoke/quit_app",
                           {{"Authorization", "Bearer " + app.token()}, {"Host", "attacker.example"}}, "{}")
                  .status,
              403);
    EXPECT_FALSE(app.wait_exit(std::chrono::milliseconds(300)).has_value());
    EXPECT_EQ(invoke(port, app.token(), "set_window_mode", R"({"mode":"main"})").status, 200);

    // quit_app answers null, then the application ends with code 0.
    auto quit = invoke(port, app.token(), "quit_app", "{}");
    EXPECT_EQ(quit.status, 200);
    EXPECT_EQ(quit.json(), json(nullptr));
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(20)), 0);
}

TEST_F(AppE2E, QuitAnswersAndTheProcessLeavesPromptlyWithWorkInFlight) {
    auto app_process = launch();
    ASSERT_TRUE(app_process);
    AppProcess& app = *app_process;
    const uint16_t port = app.port();
    // An upload still arriving: 30 MiB declared, 1 MiB sent, the rest never comes.
    const std::string head = "POST /invoke/create_session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nAuthorization: Bearer " + app.token() +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(30u * 1024 * 1024) + "\r\n\r\n";
    auto upload = std::async(std::launch::async, [&] {
        return raw_exchange(port, head + R"({"input":{"title":")" + std::string(1024 * 1024, 'x'),
                            std::chrono::seconds(30));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto quit = invoke(port, app.token(), "quit_app", "{}");
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(quit.status, 200);
    EXPECT_EQ(quit.json(), json(nullptr));
    // Generous bound: without the exit limit the upload holds the exit for its read time-out.
    EXPECT_TRUE(app.wait_exit(std::chrono::seconds(20)).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2500));
    upload.wait();
}

TEST_F(AppE2E, PageFormRepliesAndEventsArriveOnTheStream) {
    auto app_process = launch();
    ASSERT_TRUE(app_process);
    AppProcess& app = *app_process;
    EventStreamReader reader(app.port(), app.token());
    ASSERT_TRUE(reader.wait_open());
    auto accepted = invoke(app.port(), app.token(), "set_window_flight_mode", R"({"active":false})", "call-1");
    EXPECT_EQ(accepted.status, 202);
    auto reply = reader.wait_reply("call-1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (json{{"id", "call-1"}, {"ok", true}, {"value", nullptr}}));

    EXPECT_EQ(invoke(app.port(), app.token(), "nope", "{}", "call-2").status, 202);
    reply = reader.wait_reply("call-2");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (json{{"id", "call-2"},
                            {"ok", false},
                            {"error", "Command nope not found"},
                            {"failure", {{"code", "command_not_found"}, {"values", {{"command", "nope"}}}}}}));

    EXPECT_EQ(invoke(app.port(), app.token(), "plugin:event|emit", R"({"event":"menu-event","payload":"settings"})").status,
              200);
    ASSERT_TRUE(reader.wait_events(3));
    EXPECT_EQ(reader.events()[2], (json{{"event", "menu-event"}, {"payload", "settings"}}));
}

TEST_F(AppE2E, SecondLaunchHandsOverAndExits) {
    auto first_process = launch();
    ASSERT_TRUE(first_process);
    AppProcess& first = *first_process;
    auto second_process = launch({.wait_for_address = false});
    ASSERT_TRUE(second_process);
    AppProcess& second = *second_process;
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(20)), 0);
    // Headless, the second start prints where the first one is, token and all, and only that.
    const std::string running = "Kestrune is running at http://127.0.0.1:" + std::to_string(first.port()) +
                                "/?token=" + first.token() + "\n";
    EXPECT_NE(second.output().find(running), std::string::npos) << second.output();
    EXPECT_EQ(second.output().find("Kestrune is running at"), second.output().rfind("Kestrune is running at"));
    // The first instance logs the request before it answers the second, but its output reaches
    // this process through a pipe read on a thread of its own.
    EXPECT_TRUE(eventually([&] {
        return first.output().find("Another launch asked to show the window") != std::string::npos;
    })) << first.output();
    // The first instance is untouched.
    EXPECT_EQ(invoke(first.port(), first.token(), "set_window_mode", R"({"mode":"main"})").status, 200);
}

TEST_F(AppE2E, KeepsItsPortFromRunToRun) {
    // Without KESTRUNE_PORT the port recorded in bridge.json is used.
    const AppProcessOptions recorded_port{.env_remove = {"KESTRUNE_PORT"}};
    uint16_t port = 0;
    {
        auto app_process = launch(recorded_port);
        ASSERT_TRUE(app_process);
        AppProcess& app = *app_process;
        port = app.port();
        auto file = dir.path() / "data" / "com.kestrune.desktop" / "bridge.json";
        EXPECT_EQ(json::parse(std::ifstream(file))["port"], port);
        app.signal(SIGTERM);
        ASSERT_EQ(app.wait_exit(std::chrono::seconds(20)), 0);
    }
    auto again_process = launch(recorded_port);
    ASSERT_TRUE(again_process);
    AppProcess& again = *again_process;
    EXPECT_EQ(again.port(), port);
    // A new launch has a new token: the old cookie or token is useless.
    EXPECT_EQ(http_request(port, "GET", "/?token=" + std::string(64, 'f')).status, 401);
}

TEST_F(AppE2E, ServesTheEmbeddedInterface) {
    auto app_process = launch();
    ASSERT_TRUE(app_process);
    AppProcess& app = *app_process;
    auto page = http_request(app.port(), "GET", "/", {{"Authorization", "Bearer " + app.token()}});
    if (page.status == 404) GTEST_SKIP() << "built without the web interface";
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html");
    const auto policy = page.headers["content-security-policy"];
    EXPECT_TRUE(policy.starts_with("default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
                                   "script-src 'self' 'sha256-"))
        << policy;
    // Frames may show web pages (the inspector's browser tab), never a file or script address.
    EXPECT_TRUE(policy.ends_with("; worker-src 'self' blob:; frame-src http: https:")) << policy;
    EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos);
    // Every other path that is not a file is the page too; a script is served without a policy.
    auto settings = http_request(app.port(), "GET", "/settings", {{"Authorization", "Bearer " + app.token()}});
    EXPECT_EQ(settings.body, page.body);
    EXPECT_TRUE(settings.headers.contains("content-security-policy"));
    auto at = page.body.find("/assets/index-");
    ASSERT_NE(at, std::string::npos);
    auto script = page.body.substr(at, page.body.find('"', at) - at);
    auto js = http_request(app.port(), "GET", script, {{"Authorization", "Bearer " + app.token()}});
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.headers["content-type"], "text/javascript");
    EXPECT_FALSE(js.headers.contains("content-security-policy"));
    EXPECT_GT(js.body.size(), 1000u);
}

}  // namespace
}  // namespace kestrune::test
