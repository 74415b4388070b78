// File claims through the real binary: a claim made with the file_claim command blocks a turn's
// file.write of the same file (written another way), and a file the turn wrote is held by the
// turn's thread when file_claim asks for it; both sides use the one registry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "send_message_e2e_support.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop::send_e2e {
namespace {

// Sends `content`, approves the one tool call it asks for, and answers the stored items.
json send_and_approve(const AppProcess& app, const json& session, const std::string& content,
                      const std::string& workspace) {
    auto pending = std::async(std::launch::async, [&] {
        return call(app, "send_message", send_input(session, content, {{"workspace_path", workspace}}));
    });
    std::string approval = wait_for_approval(app, session["id"]);
    EXPECT_FALSE(approval.empty());
    auto [ds, decided] = call(app, "decide_approval", {{"approvalId", approval}, {"approved", true}, {"scope", "once"}});
    EXPECT_EQ(ds, 200) << decided;
    auto [status, reply] = pending.get();
    EXPECT_EQ(status, 200) << reply;
    return items_of(app, session);
}

// The stored result of the thread's last tool call.
json last_tool_result(const json& items) {
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if ((*it)["kind"] == "tool_result") return json::parse((*it)["content_json"].get<std::string>());
    return nullptr;
}

TEST(FileClaimsE2eTest, CommandClaimsAndTurnWritesShareOneRegistry) {
    FakeProviderProcess fake(json::array({streamed_tool_call("file.write", {{"path", "notes/plan.md"}, {"content", "x"}}),
                                          streamed_text({"blocked"})}));
    ASSERT_TRUE(fake.ok());
    auto started = kestrune::test::start_app();
    ASSERT_TRUE(started);
    auto& app = *started;
    make_catalogue(app, fake);
    test::TempDir workspace("kestrune-claims-e2e-ws");
    const json session = make_session(app, "Claims");
    const std::string thread_id = session["root_thread_id"];

    auto [cs, claimed] = call(app, "file_claim", {{"filePath", "Notes\\.\\Plan.md"}, {"threadId", "someone-else"}});
    ASSERT_EQ(cs, 200) << claimed;
    EXPECT_EQ(claimed, json::parse(R"({"Ok":null})"));

    auto items = send_and_approve(app, session, "Write the plan", workspace.path().string());
    EXPECT_FALSE(std::filesystem::exists(workspace.path() / "notes" / "plan.md"));
    auto result = last_tool_result(items);
    EXPECT_NE(result.dump().find("file ownership conflict"), std::string::npos) << result;
    EXPECT_NE(result.dump().find("someone-else"), std::string::npos) << result;

    // Released, the same write goes through, and the turn's thread now holds the file.
    auto [rs, released] = call(app, "file_release", {{"filePath", "notes/plan.md"}, {"threadId", "someone-else"}});
    ASSERT_EQ(rs, 200) << released;
    ASSERT_TRUE(fake.swap(json::array({streamed_tool_call("file.write", {{"path", "notes/plan.md"}, {"content", "x"}}),
                                       streamed_text({"written"})})));
    send_and_approve(app, session, "Write it again", workspace.path().string());
    EXPECT_TRUE(std::filesystem::exists(workspace.path() / "notes" / "plan.md"));
    auto [again_status, again] = call(app, "file_claim", {{"filePath", "notes/plan.md"}, {"threadId", "someone-else"}});
    ASSERT_EQ(again_status, 200) << again;
    EXPECT_EQ(again, (json{{"Err", {{"file_path", "notes/plan.md"}, {"current_owners", {thread_id}}}}}));
    auto [ls, listed] = call(app, "file_claimed_files", json::object());
    EXPECT_EQ(listed, (json::array({{{"file_path", "notes/plan.md"}, {"owners", {thread_id}}}})));
    app.stop();
}

}  // namespace
}  // namespace kestrune::desktop::send_e2e
