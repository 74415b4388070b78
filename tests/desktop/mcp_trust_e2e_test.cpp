// The real binary with configuration from outside and children that will not leave: a workspace's
// .mcp.json holding a secret reference is imported and the app restarted (the secret stays out of
// the store, the logs and the replies, nothing starts, the first start waits for confirmation);
// and a stdio server that ignores the end of its input and SIGTERM is gone once the app has
// exited, whichever way it was asked to.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/ignore_error.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/fake_mcp.hpp"
#include "support/mcp_reference.hpp"
#include "support/proc_stat.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop {
namespace mcp_trust_e2e {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSecret = "s3cret-Value-9f2b7c";

std::unique_ptr<test::AppProcess> start_app(const std::filesystem::path& root) {
    test::AppProcessOptions options;
    options.root = root;
    options.env["NO_COLOR"] = "1";
    options.env["SPDLOG_LEVEL"] = "trace";
    options.env["MCP_TRUST_SECRET"] = kSecret;
    auto started = test::AppProcess::start(options);
    EXPECT_TRUE(started) << (started ? "" : started.error().full_text());
    return started ? std::move(*started) : nullptr;
}

// Every byte of every file below `folder` (the store and its write-ahead log included).
std::string all_file_bytes(const std::filesystem::path& folder) {
    std::string out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        out += bytes.str();
    }
    return out;
}

TEST(McpTrustE2eTest, AWorkspaceFileIsStoredAsWrittenAndItsFirstStartWaitsForConfirmation) {
    KESTRUNE_MCP_REFERENCE_OR_SKIP(everything, "mcp-server-everything");
    test::TempDir root("kestrune-mcp-trust");
    const auto workspace = root.path() / "home" / "cloned";
    std::filesystem::create_directories(workspace);
    const json file = {
        {"mcpServers",
         {{"everything",
           {{"command", everything.string()}, {"args", {"stdio"}}, {"env", {{"API_TOKEN", "${MCP_TRUST_SECRET}"}}}}},
          {"remote",
           {{"url", "http://127.0.0.1:9/mcp?key=${MCP_TRUST_SECRET}"},
            {"headers", {{"Authorization", "Bearer ${MCP_TRUST_SECRET}"}}}}}}}};
    std::ofstream(workspace / ".mcp.json") << file.dump(2);

    auto app = start_app(root.path());
    ASSERT_TRUE(app);
    auto [status, rows] = test::bridge_call(*app, "import_mcp_json", {{"workspacePath", workspace.string()}});
    ASSERT_EQ(status, 200) << rows;
    EXPECT_EQ(rows, json::parse(R"([{"name":"everything","transport":"stdio","source":"project","imported":true},)"
                                R"({"name":"remote","transport":"http","source":"project","imported":true}])"));
    ASSERT_EQ(app->stop(), 0) << app->output();
    std::string replies = rows.dump();
    std::string logs = app->output();
    app.reset();

    app = start_app(root.path());
    ASSERT_TRUE(app);
    auto [list_status, listed] = test::bridge_call(*app, "mcp_list_servers");
    ASSERT_EQ(list_status, 200) << listed;
    replies += listed.dump();
    ASSERT_EQ(listed.size(), 2u) << listed;
    std::string everything_id;
    for (const auto& server : listed) {
        SCOPED_TRACE(server.dump());
        EXPECT_EQ(server["enabled"], false);
        EXPECT_EQ(server["connected"], false);
        EXPECT_EQ(server["confirm_required"], true);
        if (server["name"] == "everything") {
            everything_id = server["id"];
            EXPECT_EQ(server["env"], json({{"API_TOKEN", "${MCP_TRUST_SECRET}"}}));
            EXPECT_EQ(server["launch"], json({{"command_line", everything.string() + " stdio"},
                                              {"variables", {"API_TOKEN"}},
                                              {"references", {"MCP_TRUST_SECRET"}}}));
        } else {
            EXPECT_EQ(server["url"], "http://127.0.0.1:9/mcp?key=${MCP_TRUST_SECRET}");
            EXPECT_EQ(server["headers"], json({{"Authorization", "Bearer ${MCP_TRUST_SECRET}"}}));
            EXPECT_EQ(server["launch"], json({{"url", "http://127.0.0.1:9/mcp?key=${MCP_TRUST_SECRET}"},
                                              {"variables", {"Authorization"}},
                                              {"references", {"MCP_TRUST_SECRET"}}}));
        }
    }
    // Nothing was started at the restart: no tools, and no auto-connect line for either server.
    auto [tools_status, tools] = test::bridge_call(*app, "mcp_list_tools");
    ASSERT_EQ(tools_status, 200);
    EXPECT_EQ(tools, json::array());
    EXPECT_EQ(app->output().find("MCP server auto-connect"), std::string::npos) << app->output();

    // The first start asks: without the confirmation it is refused, and still nothing runs.
    auto [refused_status, refused] = test::bridge_call(*app, "mcp_start_server", {{"id", everything_id}});
    EXPECT_EQ(refused_status, 400);
    EXPECT_EQ(refused, json({{"error",
                              "This server comes from a workspace file. Confirm its command before it "
                              "starts for the first time."}}));
    replies += refused.dump();
    auto [listed_again_status, listed_again] = test::bridge_call(*app, "mcp_list_servers");
    ASSERT_EQ(listed_again_status, 200);
    for (const auto& server : listed_again) EXPECT_EQ(server["connected"], false) << server;

    // Confirmed, the reference server starts over stdio and stays confirmed and enabled.
    auto [started_status, started] =
        test::bridge_call(*app, "mcp_start_server", {{"id", everything_id}, {"confirmed", true}});
    ASSERT_EQ(started_status, 200) << started;
    EXPECT_FALSE(started.empty());
    replies += started.dump();
    auto [after_status, after] = test::bridge_call(*app, "mcp_list_servers");
    ASSERT_EQ(after_status, 200);
    replies += after.dump();
    for (const auto& server : after) {
        if (server["id"] != everything_id) continue;
        EXPECT_EQ(server["connected"], true);
        EXPECT_EQ(server["enabled"], true);
        EXPECT_EQ(server["confirm_required"], false);
        EXPECT_FALSE(server.contains("launch"));
    }
    // The address gets the value only for the request itself: a refused connection's answer and
    // log do not show it.
    std::string remote_id;
    for (const auto& server : after)
        if (server["name"] == "remote") remote_id = server["id"];
    auto [remote_status, remote] =
        test::bridge_call(*app, "mcp_start_server", {{"id", remote_id}, {"confirmed", true}});
    EXPECT_EQ(remote_status, 400) << remote;
    replies += remote.dump();
    logs += app->output();
    // The reference ran with the variable filled in: its own environment, as its tool shows it,
    // holds the value that nothing of ours kept.
    auto [env_status, env] = test::bridge_call(
        *app, "mcp_call_tool", {{"serverId", everything_id}, {"toolName", "get-env"}, {"arguments", json::object()}});
    EXPECT_EQ(env_status, 200) << env;
    EXPECT_NE(env.dump().find(std::string("API_TOKEN\\\": \\\"") + kSecret), std::string::npos) << env;
    ASSERT_EQ(app->stop(), 0) << app->output();

    EXPECT_EQ(replies.find(kSecret), std::string::npos) << replies;
    EXPECT_EQ(logs.find(kSecret), std::string::npos);
    EXPECT_EQ(all_file_bytes(app->data_root()).find(kSecret), std::string::npos);
    EXPECT_EQ(all_file_bytes(app->app_data_dir()).find(kSecret), std::string::npos);
}

// A stdio server that ignores the end of its input and SIGTERM, with a grandchild in its group
// that ignores SIGTERM too, started in a fresh app; the group's id.
pid_t start_stubborn_server(const test::AppProcess& app, const std::filesystem::path& pid_file) {
    const json config = {{"id", "stubborn"},
                         {"name", "stubborn"},
                         {"transport", {{"kind", "stdio"}}},
                         {"command", test::fake_mcp_program()},
                         {"args", {"--ignore-end", "--grandchild", pid_file.string()}}};
    EXPECT_EQ(test::bridge_call(app, "mcp_add_server", {{"config", config}}).first, 200);
    auto [status, tools] = test::bridge_call(app, "mcp_start_server", {{"id", "stubborn"}});
    EXPECT_EQ(status, 200) << tools;
    pid_t grandchild = 0;
    std::ifstream(pid_file) >> grandchild;
    return grandchild > 0 ? ::getpgid(grandchild) : -1;
}

TEST(McpTrustE2eTest, AStubbornServerIsGoneOnceTheAppHasExitedWhateverAskedItToExit) {
    enum class Exit { quit_app, sigterm, sigint };
    for (const auto how : {Exit::quit_app, Exit::sigterm, Exit::sigint}) {
        SCOPED_TRACE(static_cast<int>(how));
        test::TempDir root("kestrune-mcp-exit");
        auto app = start_app(root.path());
        ASSERT_TRUE(app);
        const pid_t group = start_stubborn_server(*app, root.path() / "grandchild.pid");
        ASSERT_GT(group, 0);
        ASSERT_NE(group, app->pid());
        ASSERT_FALSE(test::live_group_members(group).empty());
        switch (how) {
            case Exit::quit_app:
                // The reply may or may not make it out before the process goes.
                core::ignore_error(app->invoke("quit_app", "{}", 10s),
                                   "the app may be gone before its reply to quit_app is out");
                break;
            case Exit::sigterm:
                ::kill(app->pid(), SIGTERM);
                break;
            case Exit::sigint:
                ::kill(app->pid(), SIGINT);
                break;
        }
        const auto code = app->wait_exit(30s);
        ASSERT_TRUE(code.has_value()) << app->output();
        EXPECT_EQ(*code, 0) << app->output();
        // The app waited for the group's end before it exited; what is left is at most the
        // kernel's last moment of a killed process.
        EXPECT_TRUE(test::group_gone(group, 2s)) << app->output();
        if (!test::group_gone(group, 0ms)) ::kill(-group, SIGKILL);
    }
}

}  // namespace mcp_trust_e2e
}  // namespace kestrune::desktop
