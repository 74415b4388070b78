#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>

#include "command_fixture.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/app_setting.hpp"
#include "db/repository/session.hpp"
#include "desktop/commands/workspace.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/error_text.hpp"
#include "desktop/event_bus.hpp"
#include "desktop/state.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_store.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class WorkspaceCommandsTest : public StoreCommandFixture {
protected:
    WorkspaceCommandsTest() : StoreCommandFixture(std::chrono::seconds(20)) {}

    void prepare() override {
        home = folders.path() / "home" / "user";
        fs::create_directories(home);
        state.paths.home_dir = home;
        // Only existing folders can be registered.
        for (const char* folder : {"Work/x", "shared", "used", "later", "deleted-only", "app", "other"}) {
            fs::create_directories(folders.path() / folder);
        }
        register_workspace(dispatcher, [this] { tray_refreshes.fetch_add(1); });
    }

    db::Session make_session(const std::string& workspace_id, int64_t recency) {
        db::NewSession input;
        input.workspace_id = workspace_id;
        input.title = "s";
        input.created_at_ms = 1;
        input.updated_at_ms = 1;
        input.recency_at_ms = recency;
        auto session = db::create_session(store.pool(), input);
        EXPECT_TRUE(session.has_value()) << session.error().full_text();
        return session.value_or(db::Session{});
    }

    test::TempDir folders{"kestrune-ws"};
    fs::path home;
    std::atomic<int> tray_refreshes{0};
};

TEST_F(WorkspaceCommandsTest, DeclaredAsTheCommandTableSays) {
    expect_declared_as_command_table({"register_workspace", "list_workspaces", "remove_workspace", "get_workspace_root",
                                      "get_workspace_trust", "set_workspace_trust"});
}

TEST_F(WorkspaceCommandsTest, RegistersNormalisedPathsAndMatchesExistingOnes) {
    const std::string base = folders.path().string();
    for (const char* folder : {"Work/App", "Work/Lib", "Work/x"}) fs::create_directories(folders.path() / folder);
    fs::create_directories(home / "inside");
    auto first = ok_value("register_workspace", {{"rootPath", "  " + base + "/Work/App/ \t"}});
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first["root_path"], base + "/Work/App");
    EXPECT_EQ(first["name"], "App");
    EXPECT_EQ(first["trust_level"], "untrusted");
    EXPECT_EQ(first["is_default"], false);
    EXPECT_EQ(first["created_at_ms"], first["updated_at_ms"]);
    auto id = first["id"].get<std::string>();
    ASSERT_TRUE(core::parse_uuid(id).has_value());
    EXPECT_EQ(*core::parse_uuid(id), id);

    // Other spellings of the same folder answer the first record and write nothing.
    for (const std::string& spelling : {base + "/Work/App", base + "//Work/./App//", base + "/Work/x/../App"}) {
        auto again = ok_value("register_workspace", {{"rootPath", spelling}});
        EXPECT_EQ(again, first) << spelling;
    }
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM workspaces"), 1);

    struct Case {
        std::string argument;
        std::string root_path;
        std::string name;
    };
    const Case cases[] = {
        {base + "/Work/App/../Lib", base + "/Work/Lib", "Lib"},
        {home.string() + "/inside", home.string() + "/inside", "inside"},
    };
    for (const auto& c : cases) {
        auto got = ok_value("register_workspace", {{"rootPath", c.argument}});
        EXPECT_EQ(got["root_path"], c.root_path) << c.argument;
        EXPECT_EQ(got["name"], c.name) << c.argument;
        EXPECT_NE(got["id"], first["id"]) << c.argument;
    }
}

TEST_F(WorkspaceCommandsTest, FoldersDifferingOnlyInCaseAreTwoWorkspaces) {
    const std::string base = folders.path().string();
    fs::create_directories(folders.path() / "Proj");
    fs::create_directories(folders.path() / "proj");
    auto upper = ok_value("register_workspace", {{"rootPath", base + "/Proj"}});
    auto lower = ok_value("register_workspace", {{"rootPath", base + "/proj"}});
    EXPECT_NE(upper["id"], lower["id"]);
    EXPECT_EQ(upper["name"], "Proj");
    EXPECT_EQ(lower["name"], "proj");
    EXPECT_EQ(ok_value("register_workspace", {{"rootPath", base + "/proj/"}})["id"], lower["id"]);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM workspaces"), 2);
}

TEST_F(WorkspaceCommandsTest, SimultaneousRegistrationsOfOneFolderMakeOneRecord) {
    const std::string path = folders.path().string() + "/shared";
    std::vector<std::shared_ptr<std::promise<CommandReply>>> promises;
    for (int i = 0; i < 8; ++i) {
        auto promise = std::make_shared<std::promise<CommandReply>>();
        promises.push_back(promise);
        ASSERT_TRUE(dispatcher.dispatch("register_workspace", Invocation{json{{"rootPath", path}}.dump(), true},
                                        [promise](CommandReply r) { promise->set_value(std::move(r)); }));
    }
    std::set<std::string> ids;
    for (auto& promise : promises) {
        auto reply = promise->get_future().get();
        ASSERT_TRUE(reply.ok) << reply.error;
        ids.insert(json::parse(reply.value_json)["id"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM workspaces"), 1);
}

TEST_F(WorkspaceCommandsTest, RefusesEmptyPathsAndTheHomeFolder) {
    const std::string h = home.string();
    const std::string base = folders.path().string();
    const fs::path data_root = folders.path() / "data-root";
    fs::create_directories(data_root / "artifacts");
    state.data_root = data_root;
    std::ofstream(folders.path() / "plain-file") << "x";
    fs::create_directories(home / "inside");
    fs::create_directories(home / ".ssh");
    fs::create_directories(home / ".aws" / "sub");
    const auto refused = [](const std::string& folder, std::string_view reason) {
        return std::string(tools::kProjectRefusalStart) + folder + " as a project: " + std::string(reason);
    };
    const std::string_view holds_home = "it holds your home folder; choose a folder inside it";
    struct Case {
        std::string argument;
        std::string error;
    };
    const Case cases[] = {
        {"proj-relative", refused("proj-relative", "it is not a full path")},
        {"./here", refused("./here", "it is not a full path")},
        {base + "/does/not/exist", refused(base + "/does/not/exist", "the folder does not exist")},
        {base + "/plain-file", refused(base + "/plain-file", "it is not a folder")},
        {"/", refused("/", "it holds every folder of the system")},
        {home.parent_path().string(), refused(home.parent_path().string(), holds_home)},
        {home.parent_path().parent_path().string() + "/",
         refused(home.parent_path().parent_path().string(), holds_home)},
        {data_root.string(), refused(data_root.string(), "it holds Kestrune's own data")},
        {data_root.string() + "/artifacts", refused(data_root.string() + "/artifacts", "it holds Kestrune's own data")},
        {"", std::string(kWorkspaceRootEmptyText)},
        {"   \t\n", std::string(kWorkspaceRootEmptyText)},
        {"\xe3\x80\x80", std::string(kWorkspaceRootEmptyText)},  // ideographic space only
        {h, std::string(tools::kHomeRefusedText)},
        {h + "/", std::string(tools::kHomeRefusedText)},
        {" " + h + "// ", std::string(tools::kHomeRefusedText)},
        {h + "/inside/..", std::string(tools::kHomeRefusedText)},
        {h + "/.ssh", refused(h + "/.ssh", "it holds keys or credentials")},
        {h + "/.aws/sub", refused(h + "/.aws/sub", "it holds keys or credentials")},
        {"/etc", refused("/etc", "it is a system folder")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of("register_workspace", {{"rootPath", c.argument}}), c.error) << c.argument;
    }
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM workspaces"), 0);
    // A folder beside the home folder and one beside the data root are ordinary folders.
    fs::create_directories(home.parent_path() / "other");
    EXPECT_EQ(ok_value("register_workspace", {{"rootPath", home.parent_path().string() + "/other"}})["name"], "other");
    fs::create_directories(folders.path() / "data-root-sibling");
    EXPECT_EQ(ok_value("register_workspace", {{"rootPath", base + "/data-root-sibling"}})["name"], "data-root-sibling");
}

TEST_F(WorkspaceCommandsTest, ListsByLastUseOfLiveSessions) {
    const std::string base = folders.path().string();
    auto used = ok_value("register_workspace", {{"rootPath", base + "/used"}});
    auto later = ok_value("register_workspace", {{"rootPath", base + "/later"}});
    auto deleted_only = ok_value("register_workspace", {{"rootPath", base + "/deleted-only"}});
    const int64_t later_time = later["updated_at_ms"].get<int64_t>();

    make_session(used["id"], later_time + 10'000);
    make_session(used["id"], later_time + 5'000);
    auto gone = make_session(deleted_only["id"], later_time + 50'000);
    ASSERT_TRUE(store.pool().execute("UPDATE sessions SET is_deleted = 1 WHERE id = ?", {gone.id}).has_value());

    auto list = ok_value("list_workspaces");
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], json({{"id", used["id"]},
                             {"name", "used"},
                             {"root_path", base + "/used"},
                             {"last_used_at_ms", later_time + 10'000}}));
    // Without live sessions a workspace uses its own registration time.
    std::set<json> rest{list[1]["id"], list[2]["id"]};
    EXPECT_EQ(rest, (std::set<json>{later["id"], deleted_only["id"]}));
    EXPECT_EQ(list[1]["last_used_at_ms"],
              list[1]["id"] == later["id"] ? later["updated_at_ms"] : deleted_only["updated_at_ms"]);
    EXPECT_GE(list[1]["last_used_at_ms"].get<int64_t>(), list[2]["last_used_at_ms"].get<int64_t>());
}

TEST_F(WorkspaceCommandsTest, RemoveUnbindsSessionsAndDeletesTheRecord) {
    const std::string base = folders.path().string();
    auto ws = ok_value("register_workspace", {{"rootPath", base + "/app"}});
    auto other = ok_value("register_workspace", {{"rootPath", base + "/other"}});
    auto a = make_session(ws["id"], 100);
    auto b = make_session(ws["id"], 200);
    auto kept = make_session(other["id"], 300);

    // Any of the UUID text forms names the record.
    std::string id = ws["id"];
    std::string braced = "{" + id + "}";
    for (auto& c : braced) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ok_value("remove_workspace", {{"id", braced}}), json(nullptr));
    EXPECT_EQ(tray_refreshes.load(), 1);

    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM workspaces"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE workspace_id IS NULL AND updated_at_ms > 1"), 2);
    auto still = db::get_session(store.pool(), kept.id);
    ASSERT_TRUE(still.has_value() && still->has_value());
    EXPECT_EQ((*still)->workspace_id, other["id"].get<std::string>());
    for (const auto& s : {a, b}) {
        auto read = db::get_session(store.pool(), s.id);
        ASSERT_TRUE(read.has_value() && read->has_value()) << "sessions are detached, never deleted";
        EXPECT_EQ((*read)->workspace_id, std::nullopt);
    }

    // An id of no record is no error; registering the folder again makes a new record.
    EXPECT_EQ(ok_value("remove_workspace", {{"id", id}}), json(nullptr));
    auto again = ok_value("register_workspace", {{"rootPath", base + "/app"}});
    EXPECT_NE(again["id"], ws["id"]);
}

TEST_F(WorkspaceCommandsTest, RemoveRefusesTextsThatAreNotUuids) {
    auto ws = ok_value("register_workspace", {{"rootPath", folders.path().string() + "/app"}});
    make_session(ws["id"], 100);
    const std::string bad[] = {"not-a-uuid", "", "1234", "zz" + std::string(30, '0')};
    for (const auto& text : bad) {
        auto expected = core::parse_uuid(text);
        ASSERT_FALSE(expected.has_value()) << text;
        EXPECT_EQ(error_of("remove_workspace", {{"id", text}}),
                  trim_repeated_error_suffix(expected.error().full_text()))
            << text;
    }
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM workspaces"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE workspace_id IS NOT NULL"), 1);
    EXPECT_EQ(tray_refreshes.load(), 0);
}

TEST_F(WorkspaceCommandsTest, TrustFlagsAreKeptPerPathAsGiven) {
    EXPECT_EQ(ok_value("get_workspace_trust", {{"workspacePath", "/a"}}), json(false));
    EXPECT_EQ(ok_value("set_workspace_trust", {{"workspacePath", "/a"}, {"trusted", true}}), json(nullptr));
    EXPECT_EQ(ok_value("get_workspace_trust", {{"workspacePath", "/a"}}), json(true));
    // Not trimmed or normalised: these are other flags.
    for (const std::string other : {"/a/", " /a", "/A"}) {
        EXPECT_EQ(ok_value("get_workspace_trust", {{"workspacePath", other}}), json(false)) << other;
    }
    EXPECT_EQ(ok_value("set_workspace_trust", {{"workspacePath", "/a"}, {"trusted", false}}), json(nullptr));
    EXPECT_EQ(ok_value("get_workspace_trust", {{"workspacePath", "/a"}}), json(false));
    auto row = db::get_app_setting(store.pool(), "workspace_trust:/a");
    ASSERT_TRUE(row.has_value() && row->has_value());
    EXPECT_EQ((*row)->value, "0");

    // Only the exact text "1" means trusted.
    ASSERT_TRUE(db::upsert_app_setting(store.pool(), "workspace_trust:/b", "true").has_value());
    EXPECT_EQ(ok_value("get_workspace_trust", {{"workspacePath", "/b"}}), json(false));
    // The bridge refuses a mistyped flag before the body runs.
    EXPECT_FALSE(call("set_workspace_trust", {{"workspacePath", "/c"}, {"trusted", "yes"}}).ok);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM app_settings WHERE key = 'workspace_trust:/c'"), 0);
}

TEST_F(WorkspaceCommandsTest, WorkspaceRootIsTheCurrentFolder) {
    EXPECT_EQ(ok_value("get_workspace_root"), json(fs::current_path().string()));
}

}  // namespace
}  // namespace kestrune::desktop
