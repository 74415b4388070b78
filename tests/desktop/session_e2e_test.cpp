// The session commands through the real binary: create and list over the bridge, argument errors,
// and the replay of a turn that the previous run left running.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "db/pool.hpp"
#include "db/repository/session.hpp"
#include "db/repository/turn.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;
using test::AppProcess;

std::unique_ptr<AppProcess> start_session_app(const std::filesystem::path& root) {
    test::AppProcessOptions options;
    options.root = root;
    auto started = AppProcess::start(options);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().full_text());
    return started ? std::move(*started) : nullptr;
}

using kestrune::test::bridge_call;

TEST(SessionE2eTest, SessionsOverTheBridgeAndInterruptedTurnReplayedOnce) {
    test::TempDir root("kestrune-sessions");
    std::string session_id;
    std::string thread_id;
    {
        auto app = start_session_app(root.path());
        ASSERT_TRUE(app);
        auto [status, session] = bridge_call(*app, "create_session", {{"input", {{"title", "e2e"}}}});
        ASSERT_EQ(status, 200) << session;
        session_id = session["id"];
        thread_id = session["root_thread_id"];

        auto [list_status, list] = bridge_call(*app, "list_sessions", json::object());
        ASSERT_EQ(list_status, 200);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]["title"], "e2e");

        auto [bad_status, bad] = bridge_call(*app, "list_sessions", {{"limit", -1}});
        EXPECT_EQ(bad_status, 400);
        EXPECT_EQ(bad["error"].get<std::string>().rfind("invalid args `limit` for command `list_sessions`", 0), 0u)
            << bad;
        auto [idle_status, idle] = bridge_call(*app, "interrupt_session", {{"sessionId", session_id}});
        EXPECT_EQ(idle_status, 200);
        EXPECT_TRUE(idle.is_null());
        EXPECT_EQ(bridge_call(*app, "frontend_listeners_ready", json::object()).second, 0);
        EXPECT_EQ(app->stop(), 0);
    }

    // Leave a turn running in the store, as an exit in the middle of a turn would.
    {
        auto pool = db::Pool::connect(root.path() / "home" / ".Kestrune" / std::string(db::kDatabaseFileName));
        ASSERT_TRUE(pool.has_value()) << pool.error().full_text();
        ASSERT_TRUE(db::update_thread_status(**pool, thread_id, db::ThreadStatus::Running).has_value());
        ASSERT_TRUE(db::create_turn(**pool, thread_id).has_value());
        (*pool)->close();
    }

    auto app = start_session_app(root.path());
    ASSERT_TRUE(app);
    EXPECT_EQ(bridge_call(*app, "frontend_listeners_ready", json::object()).second, 1);
    EXPECT_EQ(bridge_call(*app, "frontend_listeners_ready", json::object()).second, 0);
    auto [tree_status, tree] = bridge_call(*app, "session_tree", {{"sessionId", session_id}});
    ASSERT_EQ(tree_status, 200);
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0]["status"], "interrupted");
    app->stop();
}

}  // namespace
}  // namespace kestrune::desktop
