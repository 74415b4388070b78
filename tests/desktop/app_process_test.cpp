// AppProcess against the real binary: the address line, calls with and without the token, a
// clean stop on SIGTERM, and the temporary folders it points the binary at.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "support/app_process.hpp"

namespace {

using kestrune::test::AppProcess;
using kestrune::test::AppProcessOptions;

TEST(AppProcess, StartsHeadlessCallsCommandsAndStops) {
    auto started = AppProcess::start();
    ASSERT_TRUE(started.has_value()) << started.error().full_text();
    AppProcess& app = **started;

    EXPECT_GT(app.port(), 0);
    EXPECT_FALSE(app.token().empty());
    EXPECT_EQ(app.address_line(),
              "Kestrune is running at http://127.0.0.1:" + std::to_string(app.port()) + "/?token=" + app.token());
    EXPECT_TRUE(app.running());

    // The bridge answers an unknown command with the dispatcher's error, as one JSON string.
    auto unknown = app.invoke("no_such_command_for_app_process", "{}");
    ASSERT_TRUE(unknown.has_value()) << unknown.error().full_text();
    EXPECT_EQ(unknown->status, 400) << unknown->body;
    auto body = nlohmann::json::parse(unknown->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << unknown->body;
    ASSERT_TRUE(body["error"].is_string());
    EXPECT_NE(body["error"].get<std::string>().find("no_such_command_for_app_process"), std::string::npos);

    // Our token is what lets the call through: a wrong one is refused.
    auto refused = app.post("/invoke/no_such_command_for_app_process", "{}", {{"Authorization", "Bearer wrong"}});
    ASSERT_TRUE(refused.has_value()) << refused.error().full_text();
    EXPECT_EQ(refused->status, 401);

    // The binary lives in the temporary root, not in the real home.
    EXPECT_TRUE(app.root().string().find("kestrune-app") != std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(app.home()));

    EXPECT_EQ(app.stop(), 0) << app.output();
    EXPECT_FALSE(app.running());
    EXPECT_EQ(app.stop(), 0);
    EXPECT_NE(app.output().find("Kestrune is running at"), std::string::npos);
}

TEST(AppProcess, ReportsABinaryThatNeverPrintsItsAddress) {
    struct Case {
        std::string binary;
        std::vector<std::string> args;
        std::string text;
    };
    std::vector<Case> cases = {
        {"/bin/sh", {"-c", "echo starting; echo broken >&2; exit 3"}, "closed its output before printing its address"},
        {"/bin/sh", {"-c", "echo starting; exec sleep 30"}, "no address line within 500ms"},
        {"/nonexistent/kestrune", {}, "cannot start /nonexistent/kestrune"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        AppProcessOptions options;
        options.binary = c.binary;
        options.args = c.args;
        options.start_limit = std::chrono::milliseconds(500);
        auto started = AppProcess::start(options);
        ASSERT_FALSE(started.has_value());
        EXPECT_NE(started.error().full_text().find(c.text), std::string::npos) << started.error().full_text();
    }
}

}  // namespace
