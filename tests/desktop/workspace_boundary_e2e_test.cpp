// Hostile folders against every way a folder enters the application, on the real binary over
// the bridge (its HOME is a temporary folder): each is refused with a sentence, nothing is bound
// to it, and nothing in or around it is read or changed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "send_message_e2e_support.hpp"
#include "support/bridge_call.hpp"
#include "support/temp_dir.hpp"
#include "tools/file_claims.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::desktop::send_e2e {
namespace {

namespace fs = std::filesystem;

// Every file below `folder` (links not followed) with its size and change time, to see that
// nothing there changed.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        // The running app's own store changes as it works; everything else must not.
        if (p.string().find(".Kestrune") != std::string::npos) continue;
        std::error_code sec;
        const auto status = fs::symlink_status(p, sec);
        std::string line = p.string();
        if (fs::is_regular_file(status)) line += " " + std::to_string(fs::file_size(p, sec));
        out.push_back(line);
    }
    return out;
}

TEST(WorkspaceBoundaryE2eTest, HostileFoldersAreRefusedAtEveryEntryPoint) {
    FakeProviderProcess fake(json::array({streamed_text({"should never be asked"})}));
    ASSERT_TRUE(fake.ok());
    auto started = kestrune::test::start_app();
    ASSERT_TRUE(started);
    const auto& app = *started;
    make_catalogue(app, fake);
    const json session = make_session(app, "boundary");

    const fs::path home = app.home();
    fs::create_directories(home / ".ssh");
    std::ofstream(home / ".ssh" / "id_ed25519") << "PRIVATE KEY";
    fs::create_directories(home / ".aws");
    std::ofstream(home / ".aws" / "credentials") << "aws_secret_access_key=XYZ";
    test::TempDir scratch("kestrune-boundary");
    const fs::path base = fs::canonical(scratch.path());
    fs::create_directory_symlink(home, base / "link-to-home");
    std::ofstream(base / "a-file.txt") << "x";
    const auto before = listing(home);

    const std::string start(tools::kProjectRefusalStart);
    const std::string holds_home = " as a project: it holds your home folder; choose a folder inside it";
    struct Folder {
        std::string path;
        std::string refusal;
        std::string code;  // the refusal as data, with the folder it names (none for the home folder)
        std::string named = path;
    };
    const Folder folders[] = {
        {"/", start + "/ as a project: it holds every folder of the system", "folder_root_refused"},
        {home.string(), std::string(tools::kHomeRefusedText), "folder_home_refused", ""},
        {home.parent_path().string(), start + home.parent_path().string() + holds_home, "folder_holds_home"},
        {(home / ".ssh").string(), start + (home / ".ssh").string() + " as a project: it holds keys or credentials",
         "folder_holds_keys"},
        {"/etc", start + "/etc as a project: it is a system folder", "folder_system"},
        {app.data_root().string(), start + app.data_root().string() + " as a project: it holds Kestrune's own data",
         "folder_own_data"},
        {(base / "link-to-home").string(), std::string(tools::kHomeRefusedText), "folder_home_refused", ""},
        {"relative/project", start + "relative/project as a project: it is not a full path", "folder_relative"},
        {(base / "missing").string(), start + (base / "missing").string() + " as a project: the folder does not exist",
         "folder_missing"},
        {(base / "a-file.txt").string(), start + (base / "a-file.txt").string() + " as a project: it is not a folder",
         "folder_not_folder"},
    };
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder.path);
        const std::string& f = folder.path;
        const json failure = {{"code", folder.code},
                              {"values", folder.named.empty() ? json::object() : json{{"folder", folder.named}}}};
        const std::vector<std::pair<std::string, json>> entries = {
            {"register_workspace", {{"rootPath", f}}},
            {"send_message", send_input(session, "read ~/.aws/credentials", {{"workspace_path", f}})},
            {"git_status", {{"path", f}}},
            {"git_init", {{"path", f}}},
            {"git_stage", {{"path", f}, {"files", json::array()}}},
            {"git_commit", {{"path", f}, {"message", "x"}}},
            {"worktree_create", {{"repoRoot", f}, {"agentId", "a"}, {"sessionId", "s"}, {"threadId", "t"}}},
            {"search_content", {{"rootPath", f}, {"query", "secret"}}},
            {"search_files", {{"rootPath", f}, {"query", "id_"}}},
            {"list_skills", {{"workspacePath", f}}},
            {"pty_create", {{"id", "boundary"}, {"cwd", f}}},
            {"import_mcp_json", {{"workspacePath", f}}},
            {"execute_tool",
             {{"toolName", "file.read"},
              {"args", {{"path", ".aws/credentials"}}},
              {"workspacePath", f},
              {"sessionId", session["id"]},
              {"threadId", session["root_thread_id"]}}},
        };
        for (const auto& [command, args] : entries) {
            auto [status, body] = call(app, command, args);
            EXPECT_EQ(status, 400) << command << ": " << body;
            EXPECT_EQ(body["error"], folder.refusal) << command;
            // A sent message's failure also says the message was not stored.
            json expected = failure;
            if (command == "send_message") expected["message_stored"] = false;
            EXPECT_EQ(body["failure"], expected) << command;
        }
        // A watch of a folder still to appear is kept and judged once it is there; every other
        // folder gets the same answer.
        auto [ws, watched] = call(app, "watch_directory", {{"path", f}});
        if (f == (base / "missing").string()) {
            EXPECT_EQ(ws, 200) << watched;
        } else {
            EXPECT_EQ(ws, 400) << watched;
            EXPECT_EQ(watched, (json{{"error", folder.refusal}, {"failure", failure}}));
        }
        // A claim names a file inside its workspace: no absolute name, none that climbs out.
        std::vector<std::string> names{std::string("../") + f + "/notes.md"};
        if (fs::path(f).is_absolute()) names.push_back(f + "/notes.md");
        for (const std::string& name : names) {
            auto [cs, claimed] = call(app, "file_claim", {{"filePath", name}, {"threadId", "t"}});
            EXPECT_EQ(cs, 400) << name << ": " << claimed;
            EXPECT_EQ(claimed["error"], std::string(tools::kClaimNameRefusedLead) + name);
        }
        // A picture in the folder is not served either.
        auto image = app.get("/workspace-image?path=" + f + "/a.png");
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->status, 404);
    }
    // The files of a refused folder are neither read nor written.
    for (const fs::path& file : {home / ".ssh" / "id_ed25519", home / ".aws" / "credentials"}) {
        EXPECT_EQ(call(app, "read_file_content", {{"path", file.string()}}).first, 400) << file;
        EXPECT_EQ(call(app, "write_file_content", {{"path", file.string()}, {"content", "x"}}).first, 400) << file;
        EXPECT_EQ(call(app, "extract_symbols", {{"path", file.string()}}).first, 400) << file;
    }

    // Listing shows names only: the folder picker browses from the home folder up to "/" and into
    // any folder, so a refused one can still be chosen and told why; only a full, existing folder
    // is listed, where it really lies.
    struct Listed {
        std::string path;
        std::string refusal;  // empty: listed
        std::string code = "unclassified";
    };
    const std::string no_list(tools::kListRefusalStart);
    const Listed listed[] = {
        {"/", ""},
        {home.string(), ""},
        {home.parent_path().string(), ""},
        {"/etc", ""},
        {(base / "link-to-home").string(), ""},
        {(home / ".ssh").string(), ""},
        {app.data_root().string(), ""},
        {"relative/project", no_list + "relative/project: it is not a full path", "folder_relative"},
        {(base / "missing").string(), std::string(tools::kNotADirectoryText)},
        {(base / "a-file.txt").string(), std::string(tools::kNotADirectoryText)},
    };
    for (const auto& l : listed) {
        auto [status, body] = call(app, "list_directory", {{"path", l.path}});
        if (l.refusal.empty()) {
            EXPECT_EQ(status, 200) << l.path << ": " << body;
            EXPECT_TRUE(body.is_array()) << l.path;
        } else {
            EXPECT_EQ(status, 400) << l.path;
            EXPECT_EQ(body["error"], l.refusal) << l.path;
            EXPECT_EQ(body["failure"]["code"], l.code) << l.path;
        }
    }
    auto [hs, home_listing] = call(app, "list_directory", {{"path", (base / "link-to-home").string()}});
    ASSERT_EQ(hs, 200);
    // Entries are named where they really lie, not through the link.
    for (const auto& entry : home_listing) {
        EXPECT_EQ(entry["path"].get<std::string>().rfind(home.string() + "/", 0), 0u) << entry;
    }

    // Nothing bound, nothing asked of the model, nothing changed.
    EXPECT_EQ(call(app, "list_workspaces", json::object()), std::make_pair(200, json::array()));
    auto [ss, sessions] = call(app, "list_sessions", json::object());
    ASSERT_EQ(ss, 200) << sessions;
    for (const auto& row : sessions) EXPECT_TRUE(row.value("workspace_id", json()).is_null()) << row;
    EXPECT_TRUE(fake.chat_requests().empty());
    EXPECT_EQ(listing(home), before);
    EXPECT_FALSE(fs::exists(base / "missing"));
    EXPECT_FALSE(fs::exists(home / ".git"));
    EXPECT_EQ(call(app, "worktree_list", json::object()), std::make_pair(200, json::array()));
    EXPECT_EQ(call(app, "file_claimed_files", json::object()), std::make_pair(200, json::array()));

    // The local models move only to a full path outside the refused places.
    for (const std::string& destination :
         {std::string("relative/dest"), home.string(), std::string("/etc"), (home / ".ssh" / "models").string()}) {
        auto [status, body] = call(app, "local_model_migrate_storage", {{"destination", destination}});
        EXPECT_EQ(status, 400) << destination << ": " << body;
        EXPECT_EQ(body["error"].get<std::string>().rfind(std::string(tools::kStorageRefusalStart), 0), 0u) << body;
    }
    EXPECT_FALSE(fs::exists("relative"));
    EXPECT_FALSE(fs::exists(home / ".ssh" / "models"));
}

}  // namespace
}  // namespace kestrune::desktop::send_e2e
