// A workspace's .mcp.json in the form projects publish it, through the real binary: its servers
// run scripts by paths relative to the workspace folder, so they start there (or in the folder a
// "cwd" key names inside it), whatever folder the app runs in; a "cwd" that leads outside the
// workspace is refused with a sentence and nothing starts; and a server that fails to start says
// why in its error, with the last lines it wrote to its standard error (its secret masked).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "security/redact.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop {
namespace mcp_project_folder_e2e {

using nlohmann::json;

constexpr const char* kSecret = "tok-51f0c9d2e8a7";

TEST(McpProjectFolderE2eTest, AProjectsServersStartInItsFolderAndAFailureSaysWhy) {
    test::TempDir root("kestrune-mcp-project");
    const auto workspace = root.path() / "home" / "project";
    const auto elsewhere = root.path() / "home" / "elsewhere";
    for (const auto& folder : {workspace / "scripts", elsewhere}) std::filesystem::create_directories(folder);
    const auto script = test::source_tree() / "tests" / "support" / "mcp_servers" / "mcp_server.py";
    for (const auto& folder : {workspace / "scripts", elsewhere})
        std::filesystem::copy_file(script, folder / "mcp_server.py");
    std::ofstream(workspace / ".mcp.json") << R"({
  "mcpServers": {
    "project": {"command": "python3", "args": ["scripts/mcp_server.py"]},
    "scripts": {"command": "python3", "args": ["mcp_server.py"], "cwd": "scripts"},
    "missing": {"command": "python3", "args": ["scripts/missing_server.py"]},
    "broken": {"command": "python3", "args": ["scripts/mcp_server.py", "--fail"], "env": {"API_TOKEN": "${PROJECT_TOKEN}"}},
    "outside": {"command": "python3", "args": ["mcp_server.py"], "cwd": "../elsewhere"}
  }
})";

    test::AppProcessOptions options;
    options.root = root.path();
    options.env["PROJECT_TOKEN"] = kSecret;
    auto started = test::AppProcess::start(options);
    ASSERT_TRUE(started) << started.error().full_text();
    auto& app = **started;
    auto [imported_status, imported] =
        test::bridge_call(app, "import_mcp_json", {{"workspacePath", workspace.string()}});
    ASSERT_EQ(imported_status, 200) << imported;
    auto [listed_status, listed] = test::bridge_call(app, "mcp_list_servers");
    ASSERT_EQ(listed_status, 200) << listed;
    ASSERT_EQ(listed.size(), 5u) << listed;

    const auto folder = std::filesystem::canonical(workspace);
    const std::map<std::string, std::string> started_in = {{"project", folder.string()},
                                                           {"scripts", (folder / "scripts").string()}};
    // What each refused start says: all of it, or its beginning and its end (python names itself
    // by the path it was started as, which differs from machine to machine).
    const std::string failed =
        "MCP initialize failed: the server process closed its output. The server's last error output: ";
    const std::map<std::string, std::pair<std::string, std::string>> refused = {
        {"missing",
         {failed, "python3: can't open file '" + (folder / "scripts" / "missing_server.py").string() +
                      "': [Errno 2] No such file or directory"}},
        {"broken",
         {failed + "starting with token " + std::string(security::kFullMask) +
              " / Traceback (most recent call last): / ModuleNotFoundError: No module named 'project_helpers'",
          ""}},
        {"outside",
         {"The MCP server's folder \"../elsewhere\" leads outside its workspace folder " + workspace.string() +
              ", so it was not started.",
          ""}},
    };
    // The confirmation shows the folder each one starts in (where it would lead, for one refused).
    const std::map<std::string, std::string> shown_in = {{"project", folder.string()},
                                                         {"scripts", (folder / "scripts").string()},
                                                         {"missing", folder.string()},
                                                         {"broken", folder.string()},
                                                         {"outside", std::filesystem::canonical(elsewhere).string()}};
    for (const auto& server : listed) {
        const std::string name = server["name"];
        SCOPED_TRACE(name);
        EXPECT_EQ(server["launch"].value("folder", ""), shown_in.at(name));
        auto [status, reply] = test::bridge_call(
            app, "mcp_start_server",
            {{"id", server["id"]}, {"confirmed", true}, {"fingerprint", server["launch"]["fingerprint"]}});
        if (auto it = started_in.find(name); it != started_in.end()) {
            ASSERT_EQ(status, 200) << reply << app.output();
            ASSERT_EQ(reply.size(), 1u) << reply;
            EXPECT_EQ(reply[0]["name"], "where");
            EXPECT_EQ(reply[0]["description"], it->second);
        } else {
            EXPECT_EQ(status, 400) << reply;
            const std::string error = reply.value("error", "");
            const auto& [begins, ends] = refused.at(name);
            if (ends.empty()) {
                EXPECT_EQ(error, begins);
            } else {
                EXPECT_TRUE(error.starts_with(begins) && error.ends_with(ends)) << error;
            }
            EXPECT_EQ(reply.dump().find(kSecret), std::string::npos);
        }
    }
    EXPECT_EQ(app.stop(), 0);
}

}  // namespace mcp_project_folder_e2e
}  // namespace kestrune::desktop
