// Start-up, configuration, start-up health, PIN and whitelist commands through the real binary
// started headless: an unclean exit (SIGKILL) is reported by the next start, a clean one is not,
// and the configuration file and settings rows behave as the settings screen expects.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "desktop/user_config.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kestrune::test::AppProcess;
using kestrune::test::AppProcessOptions;

using kestrune::test::read_file;

using kestrune::test::start_app_in;

using kestrune::test::bridge_call;

bool reports_unclean(const AppProcess& app) {
    auto [status, body] = bridge_call(app, "get_startup_health", nlohmann::json::object());
    EXPECT_EQ(status, 200) << body.dump();
    return body.value("unclean_shutdown", false);
}

TEST(StartupE2e, AKilledRunIsReportedByTheNextStartAndACleanOneIsNot) {
    kestrune::test::TempDir root("kestrune-startup");
    auto app = start_app_in(root.path());
    ASSERT_TRUE(app);
    const fs::path data_root = app->data_root();
    EXPECT_EQ(read_file(app->home() / ".Kestrune" / "config.json"),
              kestrune::desktop::user_config_text(kestrune::desktop::user_config_template()));
    EXPECT_TRUE(fs::is_regular_file(data_root / "kestrune.sqlite3"));
    EXPECT_TRUE(fs::is_regular_file(data_root / "running.marker"));
    EXPECT_FALSE(reports_unclean(*app));

    ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
    EXPECT_EQ(app->stop(), 128 + SIGKILL);
    app.reset();
    EXPECT_TRUE(fs::exists(data_root / "running.marker")) << "a killed run leaves its marker";

    app = start_app_in(root.path());
    ASSERT_TRUE(app);
    EXPECT_TRUE(reports_unclean(*app));
    EXPECT_TRUE(reports_unclean(*app)) << "the answer holds for the whole run";
    EXPECT_NE(app->output().find("previous run did not exit cleanly (running.marker was left behind)"),
              std::string::npos);
    EXPECT_EQ(app->stop(), 0) << app->output();
    EXPECT_FALSE(fs::exists(data_root / "running.marker")) << "a clean exit removes the marker";
    app.reset();

    app = start_app_in(root.path());
    ASSERT_TRUE(app);
    EXPECT_FALSE(reports_unclean(*app));
    // quit_app is a clean exit too.
    auto [status, body] = bridge_call(*app, "quit_app", nlohmann::json::object());
    EXPECT_EQ(status, 200) << body.dump();
    EXPECT_EQ(app->stop(), 0);
    EXPECT_FALSE(fs::exists(data_root / "running.marker"));
}

TEST(StartupE2e, ConfigurationCommandsValidateAndRewriteTheFile) {
    kestrune::test::TempDir root("kestrune-startup");
    const fs::path config = root.path() / "home" / ".Kestrune" / "config.json";
    fs::create_directories(config.parent_path());
    const std::string broken = "{ \"version\": 2, this is not json";
    std::ofstream(config, std::ios::binary) << broken;

    auto app = start_app_in(root.path());
    ASSERT_TRUE(app);
    EXPECT_EQ(read_file(config), broken) << "an invalid file is left untouched";
    EXPECT_NE(app->output().find("config.json is not valid; running with built-in defaults (file left untouched)"),
              std::string::npos);

    auto [status, got] = bridge_call(*app, "get_user_config", nlohmann::json::object());
    ASSERT_EQ(status, 200) << got.dump();
    EXPECT_EQ(got["config"]["version"], 1);
    EXPECT_EQ(got["config"]["defaults"]["permission_mode"], "ask");
    EXPECT_EQ(got["effective"]["config_path"], config.string());
    EXPECT_EQ(got["effective"]["data_root"], app->data_root().string());
    EXPECT_EQ(got["effective"]["artifacts_dir"], (app->data_root() / "artifacts").string());

    struct Case {
        nlohmann::json patch;
        std::string error;
    };
    const std::vector<Case> cases = {
        {nlohmann::json::array(), "patch must be a JSON object"},
        {{{"defaults", {{"permission_mode", "plan"}, {"workspace_fallback", "nowhere"}}}},
         "defaults.workspace_fallback must be one of home|none, got: nowhere"},
        {{{"storage", {{"local_models_dir", "models"}}}},
         "storage.local_models_dir: path must be absolute, got relative path: models"},
    };
    for (const auto& c : cases) {
        auto [code, body] = bridge_call(*app, "update_user_config", {{"patch", c.patch}});
        EXPECT_EQ(code, 400) << c.patch.dump();
        EXPECT_EQ(body.value("error", ""), c.error);
        EXPECT_EQ(read_file(config), broken) << "a rejected patch changes nothing";
    }

    const fs::path models = root.path() / "new-models";
    auto [code, updated] = bridge_call(*app, "update_user_config",
                                {{"patch", {{"storage", {{"local_models_dir", "  " + models.string() + " "}}}}}});
    ASSERT_EQ(code, 200) << updated.dump();
    EXPECT_EQ(updated["storage"]["local_models_dir"], models.string());
    auto reread = kestrune::desktop::parse_user_config(read_file(config));
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(reread->storage.local_models_dir, std::optional<std::string>(models.string()));
    auto [code2, after] = bridge_call(*app, "get_user_config", nlohmann::json::object());
    EXPECT_EQ(after["config"]["storage"]["local_models_dir"], models.string());
    EXPECT_EQ(after["effective"]["local_models_dir"], (app->data_root() / "local-models").string())
        << "folders in force change only at the next start";

    fs::remove(config);
    auto [code3, opened] = bridge_call(*app, "open_config_file", nlohmann::json::object());
    EXPECT_EQ(code3, 200) << opened.dump();
    EXPECT_EQ(opened, config.string()) << "headless, the page is given the path to show";
    EXPECT_EQ(read_file(config), kestrune::desktop::user_config_text(*reread));
}

TEST(StartupE2e, PinAndWhitelistThroughTheBridge) {
    auto started = kestrune::test::start_app();
    ASSERT_TRUE(started);
    auto& app = *started;
    const std::string digest(64, 'a');
    const std::string wrong(64, 'b');
    EXPECT_EQ(bridge_call(app, "has_local_pin", nlohmann::json::object()).second, false);
    EXPECT_EQ(bridge_call(app, "set_local_pin", {{"hash", digest}, {"salt", ""}}).first, 200);
    EXPECT_EQ(bridge_call(app, "has_local_pin", nlohmann::json::object()).second, true);
    EXPECT_EQ(bridge_call(app, "verify_local_pin", {{"hash", digest}}).second, true);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(bridge_call(app, "verify_local_pin", {{"hash", wrong}}).second, false);
    auto [status, locked] = bridge_call(app, "verify_local_pin", {{"hash", digest}});
    EXPECT_EQ(status, 400);
    EXPECT_TRUE(locked.value("error", "").starts_with("too many attempts; try again in ")) << locked.dump();
    EXPECT_EQ(bridge_call(app, "clear_local_pin", nlohmann::json::object()).first, 200);
    EXPECT_EQ(bridge_call(app, "has_local_pin", nlohmann::json::object()).second, false);

    EXPECT_EQ(bridge_call(app, "get_tool_whitelist", {{"workspacePath", "/w"}}).second, nlohmann::json::array());
    EXPECT_EQ(bridge_call(app, "set_tool_whitelist", {{"workspacePath", "/w"}, {"tools", {"file.read", "shell.exec"}}}).first,
              200);
    EXPECT_EQ(bridge_call(app, "get_tool_whitelist", {{"workspacePath", "/w"}}).second,
              nlohmann::json::array({"file.read", "shell.exec"}));
}

TEST(StartupE2e, AStoredPinLocksEveryCommandButTheLockScreensUntilItIsEntered) {
    kestrune::test::TempDir root("kestrune-locked");
    const std::string digest(64, 'c');
    {
        auto app = start_app_in(root.path());
        ASSERT_TRUE(app);
        EXPECT_EQ(bridge_call(*app, "list_sessions", nlohmann::json::object()).first, 200)
            << "no PIN: nothing is locked";
        EXPECT_EQ(bridge_call(*app, "set_local_pin", {{"hash", digest}, {"salt", ""}}).first, 200);
        EXPECT_EQ(bridge_call(*app, "list_sessions", nlohmann::json::object()).first, 200)
            << "the run that set the PIN stays open";
        app->stop();
    }
    auto app = start_app_in(root.path());
    ASSERT_TRUE(app);
    struct Case {
        const char* command;
        nlohmann::json args;
    };
    // Reads, writes, the PIN's own replacement and removal, and the shell's operations alike.
    const std::vector<Case> refused = {
        {"list_sessions", nlohmann::json::object()},
        {"get_user_config", nlohmann::json::object()},
        {"set_local_pin", {{"hash", std::string(64, 'd')}, {"salt", ""}}},
        {"clear_local_pin", nlohmann::json::object()},
        {"get_tool_whitelist", {{"workspacePath", "/w"}}},
        {"plugin:app|version", nlohmann::json::object()},
    };
    for (const auto& c : refused) {
        auto [status, body] = bridge_call(*app, c.command, c.args);
        EXPECT_EQ(status, 400) << c.command;
        EXPECT_EQ(body, nlohmann::json({{"error", "locked"},
                                        {"failure", {{"code", "app_locked"}, {"values", nlohmann::json::object()}}}}))
            << c.command;
    }
    EXPECT_EQ(bridge_call(*app, "has_local_pin", nlohmann::json::object()).second, true);
    EXPECT_EQ(bridge_call(*app, "set_window_mode", {{"mode", "login"}}).first, 200);
    // Whether a window hosts the page (headless: none), which the lock screen's tooltips ask.
    EXPECT_EQ(bridge_call(*app, "plugin:window|get_all_windows", nlohmann::json::object()),
              std::make_pair(200, nlohmann::json::array()));
    EXPECT_EQ(bridge_call(*app, "verify_local_pin", {{"hash", std::string(64, 'e')}}).second, false);
    EXPECT_EQ(bridge_call(*app, "list_sessions", nlohmann::json::object()).first, 400) << "a wrong PIN opens nothing";

    EXPECT_EQ(bridge_call(*app, "verify_local_pin", {{"hash", digest}}).second, true);
    for (const auto& c : refused) {
        if (std::string_view(c.command).ends_with("_local_pin")) continue;
        auto [status, body] = bridge_call(*app, c.command, c.args);
        EXPECT_EQ(status, 200) << c.command << " after the right PIN: " << body.dump();
    }
}

}  // namespace

namespace {

// The shared objects a running process has mapped, by file name.
std::vector<std::string> mapped_libraries(pid_t pid) {
    std::vector<std::string> out;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        auto name = fs::path(line.substr(slash)).filename().string();
        if (name.find(".so") != std::string::npos &&
            std::find(out.begin(), out.end(), name) == out.end())
            out.push_back(name);
    }
    return out;
}

// Neither the window's libraries nor those loaded on first use (libcurl for the first request,
// libsecret for the first legacy-keychain look-up, with their dependencies) are mapped by a start.
TEST(StartupE2e, AHeadlessStartMapsNoWindowNetworkOrKeychainLibraries) {
    auto app = start_app_in({});
    ASSERT_TRUE(app);
    // Answering a command proves the process is fully up.
    EXPECT_FALSE(reports_unclean(*app));
    const auto libraries = mapped_libraries(app->pid());
    // The C and C++ runtimes at least; proves the maps were read.
    EXPECT_TRUE(std::any_of(libraries.begin(), libraries.end(),
                            [](const std::string& n) { return n.rfind("libc.so", 0) == 0; }));
    for (const auto& name : libraries) {
        for (const char* window_part : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libayatana",
                                        "libappindicator", "kestrune-window", "libcurl", "libgnutls", "libkrb5",
                                        "libsecret", "libgio", "libglib"}) {
            EXPECT_EQ(name.find(window_part), std::string::npos) << name << " is mapped headless";
        }
    }
}

}  // namespace
