// Configuration from outside, over a real store: the size limits of a server's settings (one
// sentence per kind, nothing stored when refused), what a server waiting for confirmation shows
// of its start, and the start that refuses it without the user's confirmation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "db/repository/mcp_server.hpp"
#include "platform/process.hpp"
#include "support/fake_mcp.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_store.hpp"
#include "tools/mcp/mcp_config.hpp"
#include "tools/mcp/mcp_connect.hpp"
#include "tools/mcp/mcp_import.hpp"
#include "tools/mcp/mcp_manager.hpp"
#include "tools/mcp/mcp_servers.hpp"

namespace kestrune::tools {
namespace mcp_trust_test {

using nlohmann::json;

McpServerConfig stdio_server() {
    return {.id = "s", .name = "server", .command = test::fake_mcp_program()};
}

TEST(McpLimitsTest, EachKindIsRefusedWithItsLimitAndNothingIsStored) {
    using L = McpConfigLimits;
    struct Case {
        std::string what;
        void (*change)(McpServerConfig&);
        std::string error;  // empty: saved
    };
    const std::vector<Case> cases = {
        {"id at the limit", [](McpServerConfig& c) { c.id = std::string(L::kIdBytes, 'i'); }, ""},
        {"1 MiB id", [](McpServerConfig& c) { c.id = std::string(1 << 20, 'i'); },
         "The MCP server id is longer than 128 bytes."},
        {"long name", [](McpServerConfig& c) { c.name = std::string(L::kNameBytes + 1, 'n'); },
         "The MCP server name is longer than 200 bytes."},
        {"long command", [](McpServerConfig& c) { c.command = std::string(L::kCommandBytes + 1, 'c'); },
         "The MCP server command is longer than 4096 bytes."},
        {"long URL",
         [](McpServerConfig& c) {
             c.transport = McpTransport::Http;
             c.url = "http://h/" + std::string(L::kUrlBytes, 'u');
         },
         "The MCP server URL is longer than 8192 bytes."},
        {"arguments at the limit", [](McpServerConfig& c) { c.args.assign(L::kArgCount, "a"); }, ""},
        {"too many arguments", [](McpServerConfig& c) { c.args.assign(L::kArgCount + 1, "a"); },
         "An MCP server may have at most 256 arguments."},
        {"one long argument",
         [](McpServerConfig& c) {
             c.args = {"ok", std::string(L::kArgBytes + 1, 'a')};
         },
         "The MCP server argument is longer than 8192 bytes."},
        {"too many variables",
         [](McpServerConfig& c) {
             for (std::size_t i = 0; i <= L::kEnvCount; ++i) c.env["V" + std::to_string(i)] = "x";
         },
         "An MCP server may have at most 128 environment variables."},
        {"long variable name", [](McpServerConfig& c) { c.env[std::string(L::kKeyBytes + 1, 'K')] = "x"; },
         "The MCP server environment variable name is longer than 256 bytes."},
        {"variable value at the limit", [](McpServerConfig& c) { c.env["K"] = std::string(L::kValueBytes, 'v'); }, ""},
        {"long variable value", [](McpServerConfig& c) { c.env["K"] = std::string(L::kValueBytes + 1, 'v'); },
         "The MCP server environment variable value is longer than 8192 bytes."},
        {"too many headers",
         [](McpServerConfig& c) {
             for (std::size_t i = 0; i <= L::kHeaderCount; ++i) c.headers["X-" + std::to_string(i)] = "x";
         },
         "An MCP server may have at most 64 headers."},
        {"long header name", [](McpServerConfig& c) { c.headers[std::string(L::kKeyBytes + 1, 'H')] = "x"; },
         "The MCP server header name is longer than 256 bytes."},
        {"long header value",
         [](McpServerConfig& c) { c.headers["Authorization"] = std::string(L::kValueBytes + 1, 'h'); },
         "The MCP server header value is longer than 8192 bytes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempStore store;
        ASSERT_TRUE(store.ok()) << store.error();
        McpClientManager manager;
        McpServerConfig config = stdio_server();
        c.change(config);
        const std::string id = config.id;
        auto saved = save_mcp_server(store.pool(), manager, config);
        auto rows = db::list_mcp_servers(store.pool());
        ASSERT_TRUE(rows);
        if (c.error.empty()) {
            EXPECT_TRUE(saved) << saved.error().full_text();
            EXPECT_EQ(rows->size(), 1u);
            continue;
        }
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().full_text(), c.error);
        EXPECT_TRUE(rows->empty());
        EXPECT_FALSE(manager.get_config(id));
        // The interface's import refuses the whole document, also when the bad server comes last.
        json entry = mcp_config_to_json(config);
        entry.erase("id");
        auto imported = import_mcp_servers(store.pool(), manager,
                                           {{"mcpServers", {{"aaa first", {{"command", "fine"}}}, {"zzz", entry}}}});
        if (config.id.size() <= McpConfigLimits::kIdBytes && config.name.size() <= McpConfigLimits::kNameBytes) {
            ASSERT_FALSE(imported);
            EXPECT_EQ(imported.error().full_text(), c.error);
            rows = db::list_mcp_servers(store.pool());
            ASSERT_TRUE(rows);
            EXPECT_TRUE(rows->empty());
        }
    }
}

TEST(McpLaunchPreviewTest, ShowsWhatRunsAsWrittenWithNamesOnly) {
    // What "node" finds on this machine's PATH, if anything: the program a bare name runs.
    const auto node = platform::process::find_in_path("node");
    const json node_program = node ? json(*node) : json();
    const auto with_program = [](json want, const json& program) {
        if (!program.is_null()) want["program"] = program;
        return want;
    };
    struct Case {
        std::string what;
        McpServerConfig config;
        json want;
    };
    const std::vector<Case> cases = {
        {"plain words",
         {.command = "npx", .args = {"-y", "@scope/server@1.2", "--dir=/tmp/a_b"}},
         {{"command_line", "npx -y @scope/server@1.2 --dir=/tmp/a_b"},
          {"variables", json::array()},
          {"references", json::array()}}},
        {"words a shell would split or run",
         {.command = "/opt/my tools/srv", .args = {"it's", "a;b", "$(id)", ""}},
         {{"command_line", R"('/opt/my tools/srv' 'it'\''s' 'a;b' '$(id)' '')"},
          {"variables", json::array()},
          {"references", json::array()}}},
        {"references in command, arguments and values, each once",
         {.command = "${HOME}/srv",
          .args = {"--token=${TOKEN}", "${TOKEN:-x}"},
          .env = {{"B", "${OTHER}"}, {"A", "plain"}}},
         {{"command_line", "${HOME}/srv --token=${TOKEN} ${TOKEN:-x}"},
          {"variables", {"A", "B"}},
          {"references", {"HOME", "TOKEN", "OTHER"}}}},
        {"an address",
         {.transport = McpTransport::Http,
          .url = "https://h/mcp?k=${KEY}",
          .headers = {{"Authorization", "Bearer ${TOKEN}"}}},
         {{"url", "https://h/mcp?k=${KEY}"}, {"variables", {"Authorization"}}, {"references", {"KEY", "TOKEN"}}}},
        {"a workspace file's server, in its workspace folder, running what its bare name finds on PATH",
         {.command = "node", .args = {"server.js"}, .source_file = "/kestrune-absent/ws/.mcp.json"},
         with_program({{"command_line", "node server.js"},
                       {"variables", json::array()},
                       {"references", json::array()},
                       {"project_file", "/kestrune-absent/ws/.mcp.json"},
                       {"folder", "/kestrune-absent/ws"}},
                      node_program)},
        {"a folder built from the environment: as written, and whether it leads out, never its value",
         {.command = "node",
          .args = {"server.js"},
          .source_file = "/kestrune-absent/ws/.mcp.json",
          .cwd = "${KESTRUNE_ABSENT_TOOLS:-tools}/../bin"},
         with_program({{"command_line", "node server.js"},
                       {"variables", json::array()},
                       {"references", {"KESTRUNE_ABSENT_TOOLS"}},
                       {"project_file", "/kestrune-absent/ws/.mcp.json"},
                       {"folder", "${KESTRUNE_ABSENT_TOOLS:-tools}/../bin"},
                       {"folder_outside", false}},
                      node_program)},
        {"a folder from the environment leading out of the workspace",
         {.command = "node", .source_file = "/kestrune-absent/ws/.mcp.json", .cwd = "${KESTRUNE_ABSENT_ROOT:-/opt/x}"},
         with_program({{"command_line", "node"},
                       {"variables", json::array()},
                       {"references", {"KESTRUNE_ABSENT_ROOT"}},
                       {"project_file", "/kestrune-absent/ws/.mcp.json"},
                       {"folder", "${KESTRUNE_ABSENT_ROOT:-/opt/x}"},
                       {"folder_outside", true}},
                      node_program)},
        {"a workspace file's server whose cwd leads out of it: where it leads",
         {.command = "node", .source_file = "/kestrune-absent/ws/.mcp.json", .cwd = "../elsewhere"},
         with_program({{"command_line", "node"},
                       {"variables", json::array()},
                       {"references", json::array()},
                       {"project_file", "/kestrune-absent/ws/.mcp.json"},
                       {"folder", "/kestrune-absent/elsewhere"}},
                      node_program)},
        {"a workspace file's own program, taken from the folder its cwd names",
         {.command = "./bin/../srv", .source_file = "/kestrune-absent/ws/.mcp.json", .cwd = "tools"},
         {{"command_line", "./bin/../srv"},
          {"variables", json::array()},
          {"references", json::array()},
          {"project_file", "/kestrune-absent/ws/.mcp.json"},
          {"folder", "/kestrune-absent/ws/tools"},
          {"program", "/kestrune-absent/ws/tools/srv"}}},
        {"a workspace file's program that leads out of it: where it leads",
         {.command = "../../other/srv", .source_file = "/kestrune-absent/ws/.mcp.json", .cwd = "tools"},
         {{"command_line", "../../other/srv"},
          {"variables", json::array()},
          {"references", json::array()},
          {"project_file", "/kestrune-absent/ws/.mcp.json"},
          {"folder", "/kestrune-absent/ws/tools"},
          {"program", "/kestrune-absent/other/srv"}}},
        {"a workspace file's absolute program, as written",
         {.command = "/opt/srv", .source_file = "/kestrune-absent/ws/.mcp.json"},
         {{"command_line", "/opt/srv"},
          {"variables", json::array()},
          {"references", json::array()},
          {"project_file", "/kestrune-absent/ws/.mcp.json"},
          {"folder", "/kestrune-absent/ws"},
          {"program", "/opt/srv"}}},
        {"a workspace file's program built from a value: its words only",
         {.command = "${KESTRUNE_ABSENT_ROOT:-.}/srv", .source_file = "/kestrune-absent/ws/.mcp.json"},
         {{"command_line", "${KESTRUNE_ABSENT_ROOT:-.}/srv"},
          {"variables", json::array()},
          {"references", {"KESTRUNE_ABSENT_ROOT"}},
          {"project_file", "/kestrune-absent/ws/.mcp.json"},
          {"folder", "/kestrune-absent/ws"}}},
        {"a workspace file's bare name that nothing on PATH answers",
         {.command = "kestrune-absent-server", .source_file = "/kestrune-absent/ws/.mcp.json"},
         {{"command_line", "kestrune-absent-server"},
          {"variables", json::array()},
          {"references", json::array()},
          {"project_file", "/kestrune-absent/ws/.mcp.json"},
          {"folder", "/kestrune-absent/ws"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json preview = mcp_launch_preview(c.config);
        EXPECT_EQ(preview["fingerprint"], mcp_launch_fingerprint(c.config));
        preview.erase("fingerprint");
        EXPECT_EQ(preview, c.want);
    }
}

// What a server says about where it runs passes the values of the environment its program,
// arguments and folder were built from, masked like its headers' and environment's.
TEST(McpKnownSecretsTest, ValuesThatBuiltTheProgramArgumentsAndFolderAreMasked) {
    test::ScopedEnv env;
    env.set("KESTRUNE_TEST_PLUGIN_ROOT", "/tmp/plugin-root-4f1c9e");
    env.set("KESTRUNE_TEST_TOOL", "tool-7a2b5d");
    const McpServerConfig config{.command = "${KESTRUNE_TEST_PLUGIN_ROOT}/bin/srv",
                                 .args = {"--with", "${KESTRUNE_TEST_TOOL}"},
                                 .source_file = "/kestrune-absent/ws/.mcp.json",
                                 .cwd = "${KESTRUNE_TEST_PLUGIN_ROOT}"};
    const std::string said =
        mcp_known_secrets(config)
            .mask("cannot open /tmp/plugin-root-4f1c9e/config.json for tool-7a2b5d in /kestrune-absent/ws")
            .str();
    EXPECT_EQ(said.find("plugin-root-4f1c9e"), std::string::npos) << said;
    EXPECT_EQ(said.find("tool-7a2b5d"), std::string::npos) << said;
    // What no variable gave stays readable.
    EXPECT_NE(said.find("/kestrune-absent/ws"), std::string::npos) << said;
}

TEST(McpConfirmationTest, AWaitingServerStartsOnlyWhenConfirmedAndStaysConfirmed) {
    test::TempStore store;
    ASSERT_TRUE(store.ok()) << store.error();
    McpClientManager manager;
    McpServerConfig config = stdio_server();
    config.enabled = false;
    config.confirm_required = true;
    ASSERT_TRUE(save_mcp_server(store.pool(), manager, config));
    // The page saving it again (say, enabled) does not clear the wait.
    McpServerConfig resaved = stdio_server();
    ASSERT_TRUE(save_mcp_server(store.pool(), manager, resaved));

    auto refused = start_mcp_server(store.pool(), manager, "s");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), kMcpConfirmationRequiredText);
    EXPECT_FALSE(manager.is_running("s"));
    // Connecting directly (as start-up would) is refused as well.
    auto direct = connect_mcp_server(manager, "s");
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().full_text(), kMcpConfirmationRequiredText);

    auto listed = list_mcp_servers_with_state(store.pool(), manager);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["confirm_required"], true);
    EXPECT_EQ((*listed)[0]["launch"]["command_line"], test::fake_mcp_program());

    // A confirmation counts only for the settings it was shown: without their fingerprint, or with
    // the fingerprint of settings changed since, the start is refused and nothing runs.
    const std::string shown = (*listed)[0]["launch"]["fingerprint"];
    McpServerConfig changed = stdio_server();
    changed.args = {"--changed-after-the-question"};
    for (const std::optional<std::string>& fingerprint :
         {std::optional<std::string>(), std::optional<std::string>("0000"),
          std::optional<std::string>(mcp_launch_fingerprint(changed))}) {
        auto stale = start_mcp_server(store.pool(), manager, "s", true, fingerprint);
        ASSERT_FALSE(stale);
        EXPECT_EQ(stale.error().full_text(), kMcpConfirmationStaleText);
        EXPECT_FALSE(manager.is_running("s"));
    }
    auto started = start_mcp_server(store.pool(), manager, "s", true, shown);
    ASSERT_TRUE(started) << started.error().full_text();
    EXPECT_TRUE(manager.is_running("s"));
    stop_mcp_server(store.pool(), manager, "s");
    // Confirmed once is enough: a later start needs no confirmation.
    started = start_mcp_server(store.pool(), manager, "s");
    EXPECT_TRUE(started) << (started ? "" : started.error().full_text());
    listed = list_mcp_servers_with_state(store.pool(), manager);
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[0]["confirm_required"], false);
    EXPECT_FALSE((*listed)[0].contains("launch"));
    manager.stop_all();
}

}  // namespace mcp_trust_test
}  // namespace kestrune::tools
