// MCP files as editors and plugins publish them, through the real binary: a file in VS Code's form
// or with comments gets the same sentence from the workspace file's import and from the
// interface's import of the same text, and nothing is saved; a plugin's file whose folder,
// command and arguments are built from ${CLAUDE_PLUGIN_ROOT} is shown as written, and the value
// of that variable is in no reply and no log line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop {
namespace mcp_import_forms_e2e {

using nlohmann::json;

std::string published(const std::string& name) {
    std::ifstream in(test::source_tree() / "tests" / "support" / "mcp_files" / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(McpImportFormsE2eTest, BothImportsAnswerAFileOfAnotherFormAlikeAndSaveNothing) {
    test::TempDir root("kestrune-mcp-forms");
    const auto workspace = root.path() / "home" / "project";
    std::filesystem::create_directories(workspace);
    test::AppProcessOptions options;
    options.root = root.path();
    auto app = test::start_app(options);
    ASSERT_TRUE(app);

    for (const std::string file : {"vscode-inputs.json", "vscode-commented.json"}) {
        SCOPED_TRACE(file);
        const std::string text = published(file);
        ASSERT_FALSE(text.empty());
        std::ofstream(workspace / ".mcp.json", std::ios::binary) << text;

        auto [file_status, rows] = test::bridge_call(*app, "import_mcp_json", {{"workspacePath", workspace.string()}});
        ASSERT_EQ(file_status, 200) << rows;
        ASSERT_EQ(rows.size(), 1u) << rows;
        EXPECT_EQ(rows[0]["imported"], false);
        EXPECT_EQ(rows[0]["source"], "project");
        ASSERT_TRUE(rows[0]["error"].is_string()) << rows;

        auto [picked_status, picked] = test::bridge_call(*app, "mcp_import_servers", {{"config", text}});
        EXPECT_EQ(picked_status, 400) << picked;
        EXPECT_EQ(picked["error"], rows[0]["error"]);
    }
    auto [listed_status, listed] = test::bridge_call(*app, "mcp_list_servers");
    ASSERT_EQ(listed_status, 200) << listed;
    EXPECT_EQ(listed, json::array()) << "a server the file does not have was saved";
    EXPECT_EQ(app->stop(), 0);
}

TEST(McpImportFormsE2eTest, AFolderBuiltFromTheEnvironmentIsShownAsWrittenAndItsValueNowhere) {
    test::TempDir root("kestrune-mcp-env");
    const auto workspace = root.path() / "home" / "project";
    // The value points out of the workspace, at a folder whose name nobody should learn.
    const auto plugin_root = root.path() / "home" / "plugin-cache-7c1e5a93d0";
    const std::string value = plugin_root.string();
    std::filesystem::create_directories(workspace);
    std::filesystem::create_directories(plugin_root);
    std::ofstream(workspace / ".mcp.json", std::ios::binary) << published("plugin-root.json");

    test::AppProcessOptions options;
    options.root = root.path();
    options.env["CLAUDE_PLUGIN_ROOT"] = value;
    options.env["SPDLOG_LEVEL"] = "trace";
    options.env["NO_COLOR"] = "1";
    auto app = test::start_app(options);
    ASSERT_TRUE(app);

    std::string replies;
    auto [import_status, rows] = test::bridge_call(*app, "import_mcp_json", {{"workspacePath", workspace.string()}});
    ASSERT_EQ(import_status, 200) << rows;
    replies += rows.dump();
    auto [listed_status, listed] = test::bridge_call(*app, "mcp_list_servers");
    ASSERT_EQ(listed_status, 200) << listed;
    replies += listed.dump();
    ASSERT_EQ(listed.size(), 2u) << listed;
    for (const auto& server : listed) {
        const std::string name = server["name"];
        SCOPED_TRACE(name);
        const auto& launch = server["launch"];
        if (name == "plugin-api-client") {
            EXPECT_EQ(launch["folder"], "${CLAUDE_PLUGIN_ROOT}");
            EXPECT_EQ(launch["folder_outside"], true);
        } else {
            EXPECT_EQ(launch["command_line"],
                      "${CLAUDE_PLUGIN_ROOT}/servers/db-server --config ${CLAUDE_PLUGIN_ROOT}/config.json");
            EXPECT_EQ(launch["references"], json::array({"CLAUDE_PLUGIN_ROOT"}));
        }
        auto [status, reply] =
            test::bridge_call(*app, "mcp_start_server",
                              {{"id", server["id"]}, {"confirmed", true}, {"fingerprint", launch["fingerprint"]}});
        EXPECT_EQ(status, 400) << reply;
        replies += reply.dump();
        if (name == "plugin-api-client") {
            EXPECT_EQ(reply["error"],
                      "The MCP server's folder \"${CLAUDE_PLUGIN_ROOT}\" leads outside its workspace "
                      "folder " +
                          workspace.string() + ", so it was not started.");
        }
    }
    ASSERT_EQ(app->stop(), 0) << app->output();
    EXPECT_EQ(replies.find(value), std::string::npos) << replies;
    EXPECT_EQ(app->output().find(value), std::string::npos) << app->output();
    EXPECT_EQ(app->output().find("plugin-cache-7c1e5a93d0"), std::string::npos);
}

}  // namespace mcp_import_forms_e2e
}  // namespace kestrune::desktop
