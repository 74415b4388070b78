// One Kestrune per data folder, through the real binary. While the first streams a turn and runs a
// team task against the kestrune-fake-provider program, later starts reach the same ~/.Kestrune in
// every way a user's environment can: with the same variables, another runtime folder, none, and a
// HOME that names the folder through a link (with the app's own folder elsewhere). Each of them
// hands over to the first and ends, saying why, and touches nothing: the turn and the task each
// make one request and store one answer, nothing is marked interrupted, and the running marker
// stays the first one's. A start that finds the first stopped (no answer) ends with the same
// sentence and an error status.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "send_message_e2e_support.hpp"
#include "support/app_process.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop::send_e2e {
namespace {

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int64_t store_count(const AppProcess& app, const std::string& sql, const db::Params& params = {}) {
    auto conn = open_store(app);
    if (!conn) return -1;
    auto got = conn->query_int64(sql, params);
    return got && *got ? **got : -1;
}

struct Way {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> env_remove;
};

TEST(OneDataFolderE2eTest, LaterStartsOnTheSameFolderHandOverAndTouchNothing) {
    // Every answer takes a while, so both runs are still streaming while the later starts come.
    std::vector<std::string> slow;
    for (int i = 0; i < 30; ++i) slow.push_back("w" + std::to_string(i) + " ");
    json held = streamed_text(slow, 400);
    held.erase("times");
    FakeProviderProcess fake(json::array({held}));
    ASSERT_TRUE(fake.ok());

    test::TempDir root("kestrune-one-folder");
    auto first_started = AppProcess::start({.root = root.path()});
    ASSERT_TRUE(first_started) << first_started.error().full_text();
    AppProcess& first = **first_started;
    make_catalogue(first, fake);
    {
        // The turn and the team task stream side by side.
        auto conn = open_store(first);
        ASSERT_TRUE(conn);
        for (const char* table : {"agents", "providers", "models"})
            ASSERT_TRUE(conn->execute(std::string("UPDATE ") + table + " SET max_parallelism = 5"));
    }
    const json chat = make_session(first, "Chat");
    const json team = make_session(first, "Team");
    auto sending =
        std::async(std::launch::async, [&] { return call(first, "send_message", send_input(chat, "Tell me")); });
    const std::string agent_id = store_text(first, "SELECT id FROM agents WHERE name = 'Default'", {});
    const json task = {{"id", "the-task"},
                       {"session_id", team["id"]},
                       {"creator_thread_id", team["root_thread_id"]},
                       {"assignee_agent_id", agent_id},
                       {"title", "A task"},
                       {"description", "Please do it"},
                       {"required_capability", ""},
                       {"status", "queued"},
                       {"priority", 0},
                       {"dependencies", json::array()},
                       {"created_at_ms", 1},
                       {"budget", json::object()},
                       {"usage", {{"input_tokens", 0}, {"output_tokens", 0}, {"cost_micros", 0}, {"elapsed_ms", 0}}}};
    ASSERT_EQ(call(first, "team_add_task", {{"task", task}}).first, 200);
    ASSERT_TRUE(wait_until([&] { return fake.chat_requests().size() == 2; })) << first.output();
    ASSERT_EQ(store_count(first, "SELECT count(*) FROM agent_tasks WHERE status = 'running'"), 1);
    ASSERT_EQ(store_count(first, "SELECT count(*) FROM turns WHERE status = 'running' AND thread_id = ?",
                          {chat["root_thread_id"].get<std::string>()}),
              1);
    const std::string marker = file_text(first.data_root() / "running.marker");
    ASSERT_EQ(marker, "pid=" + std::to_string(first.pid()) + "\n");

    const auto folder = std::filesystem::canonical(first.data_root());
    const std::string why = "Another Kestrune uses this data folder (" + folder.string() + ")";
    test::TempDir elsewhere("kestrune-one-folder-other");
    std::filesystem::create_directories(elsewhere.path() / "run");
    std::filesystem::create_directory_symlink(first.home(), elsewhere.path() / "linked-home");
    const Way ways[] = {
        {"the same variables", {}, {}},
        {"another runtime folder", {{"XDG_RUNTIME_DIR", (elsewhere.path() / "run").string()}}, {}},
        {"no runtime folder", {}, {"XDG_RUNTIME_DIR"}},
        // The app's own folder then follows the linked HOME: only the data folder is shared.
        {"a HOME reached through a link", {{"HOME", (elsewhere.path() / "linked-home").string()}}, {"XDG_DATA_HOME"}},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        auto second = AppProcess::start(
            {.env = way.env, .env_remove = way.env_remove, .root = root.path(), .wait_for_address = false});
        ASSERT_TRUE(second) << second.error().full_text();
        EXPECT_EQ((*second)->wait_exit(std::chrono::seconds(30)), 0);
        const std::string said = (*second)->output();
        EXPECT_NE(said.find(why + "; asked it to show its window"), std::string::npos) << said;
        EXPECT_NE((*second)->standard_output().find("Kestrune is running at " + first.address()), std::string::npos)
            << said;
    }

    // A first that takes the request but cannot answer (stopped) is not waited for: the later start
    // ends with an error and says why.
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    auto blocked = AppProcess::start({.root = root.path(), .wait_for_address = false});
    ASSERT_TRUE(blocked) << blocked.error().full_text();
    const auto blocked_code = (*blocked)->wait_exit(std::chrono::seconds(30));
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    EXPECT_EQ(blocked_code, 1);
    EXPECT_NE((*blocked)->output().find(why + " and does not answer; this start ends without using it."),
              std::string::npos)
        << (*blocked)->output();
    EXPECT_EQ((*blocked)->standard_output(), "");

    // Nothing was taken from the first: its turn and its task end once each, with one request each.
    EXPECT_EQ(file_text(first.data_root() / "running.marker"), marker);
    auto [status, sent] = sending.get();
    EXPECT_EQ(status, 200) << sent;
    ASSERT_TRUE(wait_until([&] {
        return store_count(first, "SELECT count(*) FROM agent_tasks WHERE status IN ('completed', 'failed')") == 1;
    })) << first.output();
    EXPECT_EQ(store_text(first, "SELECT status FROM agent_tasks WHERE id = 'the-task'", {}), "completed");
    EXPECT_EQ(fake.chat_requests().size(), 2u);
    EXPECT_EQ(store_count(first, "SELECT count(*) FROM turns WHERE status <> 'completed' AND thread_id = ?",
                          {chat["root_thread_id"].get<std::string>()}),
              0);
    EXPECT_EQ(store_count(first, "SELECT count(*) FROM items WHERE role = 'assistant' AND thread_id = ?",
                          {chat["root_thread_id"].get<std::string>()}),
              1);
    EXPECT_EQ(store_count(first,
                          "SELECT count(*) FROM agent_messages WHERE task_id = 'the-task' AND direction = "
                          "'from_subagent'"),
              1);
    EXPECT_EQ(store_count(first, "SELECT count(*) FROM turns WHERE status = 'interrupted'"), 0);
    EXPECT_EQ(first.stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(first.data_root() / "running.marker"));
}

}  // namespace
}  // namespace kestrune::desktop::send_e2e
