#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "db/pool.hpp"
#include "desktop/commands/close_preference.hpp"
#include "desktop/commands/window.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/event_bus.hpp"
#include "desktop/shell_plugins.hpp"
#include "desktop/state.hpp"
#include "support/temp_store.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;

// The window commands without a window (headless), on a real migrated store.
class WindowCommandsTest : public StoreCommandFixture {
protected:
    WindowCommandsTest() : StoreCommandFixture(std::chrono::seconds(20)) {}

    void prepare() override {
        register_window(dispatcher, [this](int code) { exit_requests.push_back(code); });
    }

    // The stored row: value and updated_at_ms, or nothing.
    std::optional<std::pair<std::string, int64_t>> stored() {
        auto row = store.pool().query_opt(
            "SELECT value, updated_at_ms FROM app_settings WHERE key = 'close.preference'", {},
            [](const db::Row& r) -> core::Result<std::pair<std::string, int64_t>> {
                return std::pair<std::string, int64_t>{TRY(r.text("value")), TRY(r.int64("updated_at_ms"))};
            });
        EXPECT_TRUE(row.has_value());
        return row ? *row : std::nullopt;
    }

    std::vector<int> exit_requests;
};

TEST_F(WindowCommandsTest, HeadlessWindowModesAnswerNullAndBadModesFail) {
    for (const char* mode : {"main", "login"}) {
        auto reply = call("set_window_mode", {{"mode", mode}});
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value_json, "null");
    }
    for (const char* mode : {"Main", "LOGIN", "", " main"}) {
        auto reply = call("set_window_mode", {{"mode", mode}});
        EXPECT_FALSE(reply.ok) << mode;
        EXPECT_EQ(reply.error, "invalid window mode") << mode;
    }
    for (bool active : {true, false}) {
        auto reply = call("set_window_flight_mode", {{"active", active}});
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value_json, "null");
    }
    EXPECT_TRUE(exit_requests.empty());
}

TEST_F(WindowCommandsTest, HeadlessWindowActionsChangeNothingButQuitExits) {
    for (const char* action : {"drag", "minimize", "toggle-maximize", "close"}) {
        auto reply = call("window_action", {{"action", action}});
        ASSERT_TRUE(reply.ok) << action << ": " << reply.error;
        EXPECT_EQ(reply.value_json, "null");
    }
    EXPECT_TRUE(exit_requests.empty());
    for (const char* action : {"Close", "QUIT", "", "maximize"}) {
        auto reply = call("window_action", {{"action", action}});
        EXPECT_FALSE(reply.ok) << action;
        EXPECT_EQ(reply.error, "invalid window action") << action;
    }
    EXPECT_TRUE(exit_requests.empty()) << "a refused action does nothing";
    ASSERT_TRUE(call("window_action", {{"action", "quit"}}).ok);
    ASSERT_TRUE(call("quit_app").ok);
    EXPECT_EQ(exit_requests, (std::vector<int>{0, 0}));
}

TEST_F(WindowCommandsTest, ClosePreferenceIsStoredNormalisedAndRead) {
    auto get = [&] {
        auto reply = call("get_close_preference");
        EXPECT_TRUE(reply.ok) << reply.error;
        return json::parse(reply.value_json);
    };
    EXPECT_EQ(get(), json({{"preference", "ask"}, {"tray_available", false}})) << "no row reads as ask";

    struct Case {
        json argument;  // null: the key is left out
        bool omit;
        const char* stored;
        const char* read;
    };
    const Case cases[] = {
        {"quit", false, "quit", "quit"},
        {"tray", false, "minimize_to_tray", "minimize_to_tray"},
        {"minimize_to_tray", false, "minimize_to_tray", "minimize_to_tray"},
        {"ask", false, "ask", "ask"},
        {nullptr, false, "ask", "ask"},
        {nullptr, true, "ask", "ask"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(call("set_close_preference", {{"preference", "quit"}}).ok);
        json args = c.omit ? json::object() : json{{"preference", c.argument}};
        auto reply = call("set_close_preference", args);
        ASSERT_TRUE(reply.ok) << args.dump() << ": " << reply.error;
        EXPECT_EQ(reply.value_json, "null");
        auto row = stored();
        ASSERT_TRUE(row) << args.dump();
        EXPECT_EQ(row->first, c.stored) << args.dump();
        EXPECT_EQ(get()["preference"], c.read) << args.dump();
    }
    auto count = store.pool().query_opt("SELECT COUNT(*) AS n FROM app_settings WHERE key = 'close.preference'", {},
                                        [](const db::Row& r) { return r.int64("n"); });
    ASSERT_TRUE(count && *count);
    EXPECT_EQ(**count, 1) << "repeated writes keep one row";

    state.tray_available = true;
    EXPECT_EQ(get()["tray_available"], true);
}

TEST_F(WindowCommandsTest, InvalidClosePreferenceFailsAndChangesNothing) {
    ASSERT_TRUE(call("set_close_preference", {{"preference", "minimize_to_tray"}}).ok);
    const auto before = stored();
    ASSERT_TRUE(before);
    for (const char* bad : {"Quit", "", " ask", "TRAY", "hide"}) {
        auto reply = call("set_close_preference", {{"preference", bad}});
        EXPECT_FALSE(reply.ok) << bad;
        EXPECT_EQ(reply.error, std::string("invalid close preference: ") + bad + " (expected minimize_to_tray|quit|ask)");
        EXPECT_EQ(stored(), before) << bad;
    }
}

TEST_F(WindowCommandsTest, EachWriteUpdatesItsTime) {
    ASSERT_TRUE(call("set_close_preference", {{"preference", "quit"}}).ok);
    ASSERT_TRUE(store.pool().execute("UPDATE app_settings SET updated_at_ms = 1 WHERE key = 'close.preference'").has_value());
    ASSERT_TRUE(call("set_close_preference", {{"preference", "quit"}}).ok);
    auto row = stored();
    ASSERT_TRUE(row);
    EXPECT_GT(row->second, 1);
}

TEST_F(WindowCommandsTest, StoredValuesReadByTheirMeaning) {
    struct Case {
        const char* value;
        const char* read;
    };
    const Case cases[] = {{"tray", "minimize_to_tray"}, {"minimize_to_tray", "minimize_to_tray"}, {"quit", "quit"},
                          {"ask", "ask"},  {"Quit", "ask"}, {"", "ask"}, {"banana", "ask"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(store.pool()
                        .execute("INSERT INTO app_settings (key, value, updated_at_ms) VALUES ('close.preference', ?, 1) "
                                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                                 {std::string_view(c.value)})
                        .has_value());
        EXPECT_EQ(read_close_preference(store.shared_pool().get()), c.read) << c.value;
    }
    EXPECT_EQ(read_close_preference(nullptr), "ask");
}

TEST_F(WindowCommandsTest, UnreadableStoreReadsAsAsk) {
    ASSERT_TRUE(call("set_close_preference", {{"preference", "quit"}}).ok);
    ASSERT_TRUE(store.pool().execute("DROP TABLE app_settings").has_value());
    EXPECT_EQ(read_close_preference(store.shared_pool().get()), "ask");
    auto reply = call("set_close_preference", {{"preference", "quit"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_FALSE(reply.error.empty());
}

TEST(WindowPluginTest, WindowListFollowsTheNativeWindow) {
    EventBus events;
    ShellPluginOptions headless;
    auto none = invoke_shell_plugin("plugin:window|get_all_windows", json::object(), events, headless);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, json::array());
    // Headless the dialogs answer as cancelled.
    for (const char* op : {"plugin:dialog|open", "plugin:dialog|save"}) {
        auto cancelled = invoke_shell_plugin(op, json{{"options", {{"directory", true}}}}, events, headless);
        ASSERT_TRUE(cancelled.has_value()) << op;
        EXPECT_TRUE(cancelled->is_null()) << op;
    }
    ShellPluginOptions windowed;
    windowed.has_window = true;
    auto main = invoke_shell_plugin("plugin:window|get_all_windows", json::object(), events, windowed);
    ASSERT_TRUE(main.has_value());
    EXPECT_EQ(*main, json::array({"main"}));
}

}  // namespace
}  // namespace kestrune::desktop
