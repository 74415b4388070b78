// Start-up's MCP auto-connect: the run itself over a real store with real fixture servers (order,
// failures, disabled servers, an unreadable store, the exit cutting it short), and the real
// binary restarted over a store of several servers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.hpp"
#include "db/repository/mcp_server.hpp"
#include "desktop/mcp_auto_connect.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_mcp.hpp"
#include "support/log_capture.hpp"
#include "support/mcp_reference.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_store.hpp"
#include "tools/mcp/mcp_config.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kMissingProgram = "/nonexistent/kestrune-no-such-mcp-server";

tools::McpServerConfig server(std::string id, std::string name, bool enabled = true,
                              std::vector<std::string> args = {}) {
    return {.id = std::move(id),
            .name = std::move(name),
            .command = test::fake_mcp_program(),
            .args = std::move(args),
            .enabled = enabled};
}

// The positions of `needles` in `text`, in the order given; npos for one that is missing.
std::vector<std::size_t> positions(const std::string& text, const std::vector<std::string>& needles) {
    std::vector<std::size_t> out;
    for (const auto& n : needles) out.push_back(text.find(n));
    return out;
}

bool ascending(const std::vector<std::size_t>& at) {
    for (std::size_t i = 0; i < at.size(); ++i) {
        if (at[i] == std::string::npos) return false;
        if (i > 0 && at[i] <= at[i - 1]) return false;
    }
    return true;
}

class McpAutoConnectTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(store.ok()) << store.error(); }
    void TearDown() override { mcp.stop_all(); }

    void store_server(const tools::McpServerConfig& config) {
        auto record = tools::mcp_record_from_config(config);
        ASSERT_TRUE(record);
        ASSERT_TRUE(db::insert_mcp_server(store.pool(), *record));
    }

    test::TempStore store;
    tools::McpClientManager mcp;
};

TEST_F(McpAutoConnectTest, NothingToConnectLogsNothing) {
    struct Case {
        std::string what;
        std::vector<tools::McpServerConfig> servers;
    };
    const std::vector<Case> cases{
        {"no stored servers", {}},
        {"every stored server disabled", {server("a", "a", false), server("b", "b", false)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& s : c.servers) ASSERT_NO_FATAL_FAILURE(store_server(s));
        test::LogCapture log;
        auto_connect_mcp_servers(&store.pool(), mcp);
        EXPECT_EQ(log.text(), "");
        EXPECT_TRUE(mcp.running_ids().empty());
        // The stored servers are known to the manager all the same.
        for (const auto& s : c.servers) EXPECT_TRUE(mcp.get_config(s.id));
    }
}

TEST_F(McpAutoConnectTest, EnabledServersInNameOrderWithLetterCaseIgnored) {
    ASSERT_NO_FATAL_FAILURE(store_server(server("id-beta", "beta")));
    ASSERT_NO_FATAL_FAILURE(store_server(server("id-alpha", "Alpha", true, {"--tools", "2"})));
    ASSERT_NO_FATAL_FAILURE(store_server(server("id-gamma", "gamma")));
    auto broken = server("id-broken", "Broken");
    broken.command = kMissingProgram;
    ASSERT_NO_FATAL_FAILURE(store_server(broken));
    ASSERT_NO_FATAL_FAILURE(store_server(server("id-delta", "delta", false)));

    test::LogCapture log;
    auto_connect_mcp_servers(&store.pool(), mcp);
    const std::string& text = log.text();
    // The fixture offers eleven tools of its own.
    EXPECT_TRUE(ascending(positions(text, {"MCP server auto-connected server=Alpha tools=13",
                                           "MCP server auto-connected server=beta tools=11",
                                           "MCP server auto-connect failed server=Broken error=",
                                           "MCP server auto-connected server=gamma tools=11"})))
        << text;
    EXPECT_EQ(log.count("auto-connect failed"), 1u) << text;
    EXPECT_EQ(log.count("server=delta"), 0u) << text;
    EXPECT_EQ(mcp.running_ids(), (std::vector<std::string>{"id-alpha", "id-beta", "id-gamma"}));

    // Nothing was written: the broken server stays enabled for the next start.
    auto rows = db::list_mcp_servers(store.pool());
    ASSERT_TRUE(rows);
    for (const auto& row : *rows) EXPECT_EQ(row.enabled, row.id != "id-delta") << row.name;
}

TEST_F(McpAutoConnectTest, AnUnreadableStoreIsOneErrorAndNoConnection) {
    ASSERT_NO_FATAL_FAILURE(store_server(server("a", "a")));
    mcp.upsert_config(server("known", "known"));
    ASSERT_TRUE(store.pool().execute("DROP TABLE mcp_servers"));
    test::LogCapture log;
    auto_connect_mcp_servers(&store.pool(), mcp);
    EXPECT_EQ(log.count("\n"), 1u) << log.text();
    EXPECT_NE(log.text().find("ERROR"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("failed to load MCP servers from database error="), std::string::npos) << log.text();
    EXPECT_TRUE(mcp.running_ids().empty());
    // The manager's configurations are left as they were.
    EXPECT_TRUE(mcp.get_config("known"));
    EXPECT_FALSE(mcp.get_config("a"));
}

TEST_F(McpAutoConnectTest, AFailureTextIsRedactedBeforeItIsLogged) {
    // A server that refuses the handshake and echoes the credentials it was sent.
    test::FakeHttpServer refusing([](const test::RecordedRequest& request) {
        return test::ScriptedResponse::text(
            401, "rejected Authorization: " + std::string(request.headers.get("Authorization").value_or("")));
    });
    tools::McpServerConfig remote{.id = "r", .name = "remote", .transport = tools::McpTransport::Http};
    remote.url = refusing.url("/mcp");
    remote.headers = {{"Authorization", "Bearer header-secret-value"}};
    ASSERT_NO_FATAL_FAILURE(store_server(remote));
    test::LogCapture log;
    auto_connect_mcp_servers(&store.pool(), mcp);
    EXPECT_EQ(log.count("MCP server auto-connect failed server=remote"), 1u) << log.text();
    EXPECT_NE(log.text().find("HTTP status 401: rejected Authorization: "), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("header-secret-value"), std::string::npos) << log.text();
}

TEST_F(McpAutoConnectTest, StoppingCutsASilentHandshakeShortAndLogsNothingOfIt) {
    auto silent = server("s", "silent", true, {"--silent-initialize"});
    silent.timeout_ms = 600000;
    ASSERT_NO_FATAL_FAILURE(store_server(silent));
    ASSERT_NO_FATAL_FAILURE(store_server(server("t", "then")));
    test::LogCapture log;
    {
        McpAutoConnect task;
        task.start(store.shared_pool(), mcp);
        // Let it reach the handshake, then stop as the application's exit does.
        std::this_thread::sleep_for(300ms);
        task.stop();
    }
    EXPECT_EQ(log.count("auto-connect"), 0u) << log.text();
    EXPECT_TRUE(mcp.running_ids().empty());
}

// ---- the real binary

using kestrune::test::bridge_call;

std::unique_ptr<test::AppProcess> start_at(const std::filesystem::path& root) {
    test::AppProcessOptions options;
    options.root = root;
    options.env["NO_COLOR"] = "1";
    return test::start_app(std::move(options));
}

// Waits until the output holds `count` lines with `needle`.
bool wait_lines(const test::AppProcess& app, const std::string& needle, std::size_t count,
                std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const std::string out = app.output();
        std::size_t n = 0;
        for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
        if (n >= count) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

json add_config(const std::string& id, const std::string& name, bool enabled = true,
                std::vector<std::string> args = {}) {
    return {{"id", id},           {"name", name},       {"transport", {{"kind", "stdio"}}},
            {"command", test::fake_mcp_program()}, {"args", args}, {"enabled", enabled}};
}

TEST(McpAutoConnectE2eTest, ARestartConnectsTheEnabledServersInNameOrder) {
    test::TempDir root("kestrune-mcp-autoconnect");
    auto app = start_at(root.path());
    ASSERT_TRUE(app);
    for (const json& config : {add_config("b", "beta"), add_config("a", "Alpha"), add_config("g", "gamma"),
                               add_config("d", "delta", false), add_config("s", "Stopped")}) {
        ASSERT_EQ(bridge_call(*app, "mcp_add_server", {{"config", config}}).first, 200) << config;
    }
    json broken = add_config("x", "Broken");
    broken["command"] = kMissingProgram;
    ASSERT_EQ(bridge_call(*app, "mcp_add_server", {{"config", broken}}).first, 200);
    // Started and then stopped by the user: stored as disabled.
    ASSERT_EQ(bridge_call(*app, "mcp_start_server", {{"id", "s"}}).first, 200);
    ASSERT_EQ(bridge_call(*app, "mcp_stop_server", {{"id", "s"}}).first, 200);
    // Not checked here: what the first start's own auto-connect logged. It reads the store on a
    // thread of its own, which may run before or after the servers above were added (the unit test
    // of an empty store covers the silent case).
    ASSERT_EQ(app->stop(), 0) << app->output();
    app.reset();

    app = start_at(root.path());
    ASSERT_TRUE(app);
    ASSERT_TRUE(wait_lines(*app, "MCP server auto-connect", 4, 60s)) << app->output();
    const std::string out = app->output();
    EXPECT_TRUE(ascending(positions(out, {"MCP server auto-connected server=Alpha",
                                          "MCP server auto-connected server=beta",
                                          "MCP server auto-connect failed server=Broken",
                                          "MCP server auto-connected server=gamma"})))
        << out;
    EXPECT_EQ(out.find("server=delta"), std::string::npos) << out;
    EXPECT_EQ(out.find("server=Stopped"), std::string::npos) << out;

    auto [status, listed] = bridge_call(*app, "mcp_list_servers");
    ASSERT_EQ(status, 200) << listed;
    ASSERT_EQ(listed.size(), 6u);
    for (const auto& s : listed) {
        const std::string name = s["name"];
        SCOPED_TRACE(name);
        EXPECT_EQ(s["connected"], name == "Alpha" || name == "beta" || name == "gamma");
        EXPECT_EQ(s["enabled"], name != "delta" && name != "Stopped");
    }
    // The connected servers' tools are listed under their names.
    auto [tools_status, tools] = bridge_call(*app, "mcp_list_tools");
    ASSERT_EQ(tools_status, 200);
    EXPECT_EQ(tools.size(), 33u);
    EXPECT_EQ(app->stop(), 0) << app->output();
}

TEST(McpAutoConnectE2eTest, TheReferenceServerAmongNamesDifferingInLetterCaseAndItsListings) {
    KESTRUNE_MCP_REFERENCE_OR_SKIP(everything, "mcp-server-everything");
    test::TempDir root("kestrune-mcp-autoconnect-reference");
    auto app = start_at(root.path());
    ASSERT_TRUE(app);
    auto reference = [&](const std::string& id, const std::string& name) {
        json config = add_config(id, name, true, {"stdio"});
        config["command"] = everything.string();
        return config;
    };
    json quiet = add_config("q", "Quiet", true, {"--silent-prompts"});
    quiet["timeout_ms"] = 1000;
    json broken = add_config("x", "broken");
    broken["command"] = kMissingProgram;
    // By name with letter case ignored: broken, everything, EVERYTHING 2, Fixture, Quiet.
    for (const json& config : {add_config("f", "Fixture"), reference("e2", "EVERYTHING 2"), quiet, broken,
                               reference("e", "everything"), add_config("off", "everything off", false)}) {
        ASSERT_EQ(bridge_call(*app, "mcp_add_server", {{"config", config}}).first, 200) << config;
    }
    ASSERT_EQ(app->stop(), 0) << app->output();
    app.reset();

    app = start_at(root.path());
    ASSERT_TRUE(app);
    ASSERT_TRUE(wait_lines(*app, "MCP server auto-connect", 5, 60s)) << app->output();
    std::string out = app->output();
    EXPECT_TRUE(ascending(positions(out, {"MCP server auto-connect failed server=broken",
                                          "MCP server auto-connected server=everything ",
                                          "MCP server auto-connected server=\"EVERYTHING 2\"",
                                          "MCP server auto-connected server=Fixture",
                                          "MCP server auto-connected server=Quiet"})))
        << out;
    EXPECT_EQ(out.find("server=\"everything off\""), std::string::npos) << out;

    // Listings over the bridge: the quiet fixture is left out of the prompts and named once.
    auto [status, prompts] = bridge_call(*app, "mcp_list_prompts");
    ASSERT_EQ(status, 200) << prompts;
    ASSERT_TRUE(wait_lines(*app, "MCP prompts/list failed", 1, 10s)) << app->output();
    out = app->output();
    EXPECT_NE(out.find("MCP prompts/list failed server=q"), std::string::npos) << out;
    std::size_t without_arguments = 0;
    for (const auto& p : prompts) {
        EXPECT_NE(p["server_id"], "q") << p;
        if (p["arguments"] == json::array()) ++without_arguments;
    }
    // The reference server's argument-less prompt, once per reference server, and the fixture's "greet".
    EXPECT_EQ(without_arguments, 3u) << prompts;
    auto [resources_status, resources] = bridge_call(*app, "mcp_list_resources");
    ASSERT_EQ(resources_status, 200) << resources;
    bool sizeless = false;
    for (const auto& r : resources) sizeless |= r["server_name"] == "everything" && !r.contains("size");
    EXPECT_TRUE(sizeless) << resources;
    EXPECT_EQ(app->stop(), 0) << app->output();
}

TEST(McpAutoConnectE2eTest, ASilentServerDelaysNeitherTheFirstCommandNorTheExit) {
    test::TempDir root("kestrune-mcp-autoconnect-silent");
    auto app = start_at(root.path());
    ASSERT_TRUE(app);
    json silent = add_config("s", "silent", true, {"--silent-initialize"});
    silent["timeout_ms"] = 600000;
    ASSERT_EQ(bridge_call(*app, "mcp_add_server", {{"config", silent}}).first, 200);
    ASSERT_EQ(app->stop(), 0);
    app.reset();

    app = start_at(root.path());
    ASSERT_TRUE(app);
    // Answered while the handshake waits for its ten minutes.
    auto [status, listed] = bridge_call(*app, "mcp_list_servers");
    ASSERT_EQ(status, 200) << listed;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["connected"], false);
    const auto marker = app->data_root() / "running.marker";
    EXPECT_EQ(app->stop(), 0) << app->output();
    // A clean exit: the connect in flight was cut short rather than outwaited.
    EXPECT_EQ(app->output().find("Exit took too long"), std::string::npos) << app->output();
    EXPECT_EQ(app->output().find("auto-connect"), std::string::npos) << app->output();
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace kestrune::desktop
