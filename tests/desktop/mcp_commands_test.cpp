// The MCP server commands: argument errors and store refusals through the dispatcher over a real
// store, and the whole add / list / remove round and the start of a real MCP server through the
// real binary and its store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "db/repository/mcp_server.hpp"
#include "desktop/commands/mcp.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/proc_stat.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json stdio_config(std::string id, std::string name) {
    return {{"id", std::move(id)}, {"name", std::move(name)}, {"transport", {{"kind", "stdio"}}}};
}

class McpCommandsTest : public StoreCommandFixture {
protected:
    void prepare() override { register_mcp(dispatcher); }
};

TEST_F(McpCommandsTest, DeclaredAsTheCommandTableSays) {
    expect_declared_as_command_table({"mcp_add_server", "mcp_remove_server", "mcp_list_servers", "mcp_start_server",
                                      "import_mcp_json", "mcp_import_servers", "mcp_list_tools", "mcp_list_prompts",
                                      "mcp_list_resources"});
}

TEST_F(McpCommandsTest, BadConfigurationsWriteNothing) {
    ASSERT_TRUE(ok_value("mcp_add_server", {{"config", stdio_config("a", "taken")}}).is_null());
    const std::string prefix = "invalid args `config` for command `mcp_add_server`: ";
    struct Case {
        std::string what;
        json config;
        std::string error;  // the whole text, or the prefix when it ends with ": "
    };
    auto with = [](std::string key, json v) {
        json c = stdio_config("b", "other");
        c[key] = std::move(v);
        return c;
    };
    json upper = stdio_config("b", "other");
    upper["transport"]["kind"] = "HTTP";
    const std::vector<Case> cases{
        {"blank name", stdio_config("b", " \t\xE3\x80\x80"), "server name must not be empty"},
        {"name taken by another id", stdio_config("b", "taken"), "An MCP server named \"taken\" already exists"},
        {"kind in upper case", upper, prefix + "unknown variant `HTTP`, expected `stdio` or `http`"},
        {"negative timeout", with("timeout_ms", -1), prefix + "invalid value: integer `-1`, expected u64"},
        {"fractional timeout", with("timeout_ms", 1.5), prefix},
        {"number in args", with("args", {"a", 1}), prefix},
        {"null enabled", with("enabled", nullptr), prefix},
        {"timeout beyond the column", with("timeout_ms", 9223372036854775808ull),
         "timeout_ms 9223372036854775808 does not fit the store: at most 9223372036854775807"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string error = error_of("mcp_add_server", {{"config", c.config}});
        if (c.error.ends_with(": ")) {
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers"), 1);
    EXPECT_EQ(state.mcp.get_config("b"), std::nullopt);
    ASSERT_TRUE(state.mcp.get_config("a"));

    EXPECT_EQ(error_of("mcp_remove_server", json::object()),
              "invalid args `id` for command `mcp_remove_server`: command mcp_remove_server missing required key id");
    EXPECT_EQ(error_of("mcp_add_server", json::object()).rfind("invalid args `config` for command `mcp_add_server`", 0),
              0u);
}

TEST_F(McpCommandsTest, BlankIdGetsANewUuidAndUnknownRemoveAnswersNull) {
    ASSERT_TRUE(ok_value("mcp_add_server", {{"config", stdio_config("  ", " spaced name ")}}).is_null());
    const json listed = ok_value("mcp_list_servers");
    ASSERT_EQ(listed.size(), 1u);
    const std::string id = listed[0]["id"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '7');
    EXPECT_EQ(listed[0]["name"], " spaced name ");
    EXPECT_TRUE(state.mcp.get_config(id));
    EXPECT_TRUE(ok_value("mcp_remove_server", {{"id", "no-such-server"}}).is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers"), 1);
}

TEST_F(McpCommandsTest, FailedReadsAndDeletesAnswerTheStoreText) {
    ASSERT_TRUE(ok_value("mcp_add_server", {{"config", stdio_config("a", "kept")}}).is_null());
    ASSERT_TRUE(store.pool().execute("DROP TABLE mcp_servers"));
    EXPECT_NE(error_of("mcp_list_servers", json::object()).find("no such table: mcp_servers"), std::string::npos);
    EXPECT_NE(error_of("mcp_remove_server", {{"id", "a"}}).find("no such table: mcp_servers"), std::string::npos);
    // The failed delete left the configuration alone.
    EXPECT_TRUE(state.mcp.get_config("a"));
}

TEST_F(McpCommandsTest, FileImportRepliesRowsInTheirOwnMemberOrder) {
    test::TempDir dir("kestrune-mcp-import-cmd");
    const auto home = dir.path() / "home";
    const auto work = dir.path() / "work";
    std::filesystem::create_directories(home / ".Kestrune");
    std::filesystem::create_directories(work);
    test::ScopedEnv env("HOME", home.string());
    std::ofstream(home / ".Kestrune" / "mcp.json") << R"({"mcpServers": {"files": {"command": "npx"}}})";
    std::ofstream(work / ".mcp.json") << R"({"name": "web", "url": "http://127.0.0.1:9/mcp"})";

    // Without a workspace only the user's file; a null path counts as none.
    auto reply = call("import_mcp_json", {{"workspacePath", nullptr}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value_json,
              R"([{"name":"files","transport":"stdio","source":"user","imported":true,"error":null}])");
    reply = call("import_mcp_json", {{"workspacePath", work.string()}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value_json,
              R"([{"name":"files","transport":"stdio","source":"user","imported":true,"error":null},)"
              R"({"name":"web","transport":"http","source":"project","imported":true,"error":null}])");
    EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers"), 2);

    ASSERT_TRUE(store.pool().execute("DROP TABLE mcp_servers"));
    EXPECT_NE(error_of("import_mcp_json", json::object()).find("no such table: mcp_servers"), std::string::npos);
}

TEST_F(McpCommandsTest, InterfaceImportRepliesCountAndNamesOrItsFirstProblem) {
    const json two = {{"mcpServers", {{"zeta", {{"command", "z"}}}, {"Alpha", {{"url", "http://h/mcp"}}}}}};
    EXPECT_EQ(ok_value("mcp_import_servers", {{"config", two}}),
              (json{{"imported", 2}, {"names", {"Alpha", "zeta"}}}));
    const std::vector<std::pair<json, std::string>> refused{
        {{{"mcpServers", json::object()}}, "invalid MCP configuration"},
        {json::array(), "invalid MCP configuration"},
        {{{"mcpServers", {{"  ", {{"command", "x"}}}}}}, "server name must not be empty"},
        {{{"mcpServers", {{"x", "npx"}}}}, "server 'x' has an invalid configuration"},
        {{{"mcpServers", {{"x", {{"type", "sse"}}}}}}, "server 'x' is missing a URL"},
        {{{"mcpServers", {{"x", {{"args", "a b"}}}}}}, "server 'x' is missing a command"},
        {{{"mcpServers", {{" dup", {{"command", "a"}}}, {"dup", {{"command", "b"}}}}}}, "could not save server 'dup'"},
    };
    for (const auto& [config, text] : refused) {
        SCOPED_TRACE(config.dump());
        EXPECT_EQ(error_of("mcp_import_servers", {{"config", config}}), text);
    }
    // The first "dup" was saved before the second was refused.
    EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers"), 3);
    EXPECT_EQ(error_of("mcp_import_servers", json::object()),
              "invalid args `config` for command `mcp_import_servers`: command mcp_import_servers missing required key "
              "config");
}

TEST_F(McpCommandsTest, ListingsWithoutRunningServersAreEmpty) {
    for (const char* name : {"mcp_list_tools", "mcp_list_prompts", "mcp_list_resources"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ok_value(name), json::array());
    }
}

// ---- through the real binary

using kestrune::test::bridge_call;

TEST(McpCommandsE2eTest, AddListUpdateAndRemoveOverTheBridge) {
    auto started = kestrune::test::start_app();
    ASSERT_TRUE(started);
    auto& app = *started;

    // Letter case decides nothing about the order; a stdio server without a command is accepted.
    for (auto [id, name] : {std::pair{"b", "beta"}, {"a", "Alpha"}, {"g", "gamma"}, {"B", "Beta2"}}) {
        auto [status, body] = bridge_call(app, "mcp_add_server", {{"config", stdio_config(id, name)}});
        ASSERT_EQ(status, 200) << body;
        EXPECT_TRUE(body.is_null());
    }
    json http = {{"id", "h"},
                 {"name", "remote"},
                 {"transport", {{"kind", "http"}}},
                 {"url", "http://127.0.0.1:9/mcp"},
                 {"timeout_ms", 0}};
    ASSERT_EQ(bridge_call(app, "mcp_add_server", {{"config", http}}).first, 200);

    auto [status, listed] = bridge_call(app, "mcp_list_servers", json::object());
    ASSERT_EQ(status, 200) << listed;
    std::vector<std::string> names;
    for (const auto& s : listed) names.push_back(s["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Beta2", "gamma", "remote"}));
    const json& remote = listed[4];
    std::vector<std::string> keys;
    for (const auto& [key, value] : remote.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"args", "command", "confirm_required", "connected", "enabled", "env",
                                              "headers", "id", "name", "timeout_ms", "transport", "url"}));
    EXPECT_EQ(remote["confirm_required"], false);
    EXPECT_EQ(remote["timeout_ms"], 30000);  // stored 0 reads back as the default
    EXPECT_EQ(remote["connected"], false);
    EXPECT_EQ(listed[0]["command"], nullptr);

    // What the store holds, read from its file.
    auto pool = db::Pool::connect(app.data_root() / std::string(db::kDatabaseFileName));
    ASSERT_TRUE(pool) << pool.error().full_text();
    auto rows = db::list_mcp_servers(**pool);
    ASSERT_TRUE(rows);
    const auto& row = (*rows)[4];
    EXPECT_EQ(row.headers_json, std::nullopt);
    EXPECT_EQ(row.args_json, "[]");
    EXPECT_EQ(row.env_json, "{}");
    EXPECT_EQ(row.timeout_ms, 0);
    const int64_t created = row.created_at_ms;

    // Adding again under a known id updates the row in place.
    http["name"] = "remote2";
    http["enabled"] = false;
    ASSERT_EQ(bridge_call(app, "mcp_add_server", {{"config", http}}).first, 200);
    rows = db::list_mcp_servers(**pool);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 5u);
    EXPECT_EQ((*rows)[4].name, "remote2");
    EXPECT_EQ((*rows)[4].created_at_ms, created);
    EXPECT_GE((*rows)[4].updated_at_ms, created);
    EXPECT_FALSE((*rows)[4].enabled);

    // Bad input through the bridge: 400 with the text.
    json bad = stdio_config("x", "bad");
    bad["transport"]["kind"] = "HTTP";
    auto [bad_status, bad_body] = bridge_call(app, "mcp_add_server", {{"config", bad}});
    EXPECT_EQ(bad_status, 400);
    EXPECT_EQ(bad_body["error"].get<std::string>().rfind("invalid args `config` for command `mcp_add_server`: ", 0),
              0u);

    ASSERT_EQ(bridge_call(app, "mcp_remove_server", {{"id", "h"}}).first, 200);
    auto [after_status, after] = bridge_call(app, "mcp_list_servers", json::object());
    ASSERT_EQ(after_status, 200);
    EXPECT_EQ(after.size(), 4u);
    rows = db::list_mcp_servers(**pool);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 4u);
    (*pool)->close();
}

TEST(McpCommandsE2eTest, StartConnectsARealServerAndExitLeavesNoChildOfIt) {
    const char* fake = std::getenv("KESTRUNE_FAKE_MCP");
    ASSERT_NE(fake, nullptr) << "KESTRUNE_FAKE_MCP names the fake MCP server";
    auto started = kestrune::test::start_app();
    ASSERT_TRUE(started);
    auto& app = *started;
    const auto pid_file = app.root() / "grandchild.pid";

    json config = stdio_config("f", "fake one");
    config["command"] = fake;
    config["args"] = {"--grandchild", pid_file.string()};
    config["env"] = {{"KESTRUNE_MCP_TOKEN", "s3cret-value"}};
    config["enabled"] = false;
    ASSERT_EQ(bridge_call(app, "mcp_add_server", {{"config", config}}).first, 200);

    auto reply = app.invoke("mcp_start_server", json{{"id", "f"}}.dump());
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    // The reply keeps each tool's keys in the order the interface reads them.
    const auto tools = nlohmann::ordered_json::parse(reply->body);
    ASSERT_TRUE(tools.is_array());
    ASSERT_GE(tools.size(), 3u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : tools[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "input_schema", "server_id"}));
    EXPECT_EQ(tools[0]["name"], "echo");
    EXPECT_EQ(tools[0]["server_id"], "f");
    EXPECT_EQ(tools[1]["name"], "read file");  // the server's own name, not the agents' key
    EXPECT_EQ(tools[2]["name"], "nodesc");
    EXPECT_EQ(tools[2]["description"], "");

    auto [status, listed] = bridge_call(app, "mcp_list_servers", json::object());
    ASSERT_EQ(status, 200) << listed;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["connected"], true);
    EXPECT_EQ(listed[0]["enabled"], true);  // starting stores the server as enabled

    // Failures answer their text and leave the server not connected.
    json silent = stdio_config("s", "silent");
    silent["command"] = fake;
    silent["args"] = {"--silent-initialize"};
    silent["timeout_ms"] = 1000;
    ASSERT_EQ(bridge_call(app, "mcp_add_server", {{"config", silent}}).first, 200);
    json nothing = stdio_config("n", "no command");
    ASSERT_EQ(bridge_call(app, "mcp_add_server", {{"config", nothing}}).first, 200);
    const std::vector<std::pair<std::string, std::string>> failures{
        {"s", "MCP initialize timed out after 1000ms"},
        {"n", "command not specified"},
        {"unknown", "server not found"},
    };
    for (const auto& [id, text] : failures) {
        SCOPED_TRACE(id);
        auto [fail_status, body] = bridge_call(app, "mcp_start_server", {{"id", id}});
        EXPECT_EQ(fail_status, 400);
        EXPECT_EQ(body["error"], text);
    }
    std::tie(status, listed) = bridge_call(app, "mcp_list_servers", json::object());
    ASSERT_EQ(status, 200);
    for (const auto& server : listed) EXPECT_EQ(server["connected"], server["id"] == "f") << server;

    // The configured secret reaches the server's environment but never the log.
    EXPECT_NE(app.output().find("MCP server connected"), std::string::npos) << app.output();
    EXPECT_EQ(app.output().find("s3cret-value"), std::string::npos);

    // The running server's group (its grandchild included) ends with the application.
    pid_t grandchild = 0;
    std::ifstream(pid_file) >> grandchild;
    ASSERT_GT(grandchild, 0);
    const pid_t group = ::getpgid(grandchild);
    ASSERT_GT(group, 0);
    EXPECT_NE(group, ::getpgid(app.pid()));
    EXPECT_EQ(app.stop(), 0) << app.output();
    EXPECT_TRUE(test::group_gone(group, 5s));
}

}  // namespace
}  // namespace kestrune::desktop
