// MCP tools in sent messages through the real binary: kestrune-fake-provider asks for calls of
// the tools of a connected kestrune-fake-mcp; the call asks for approval with the server's name,
// its result reaches the model's next request, the context preview counts the running server's
// tools, a stop while the call waits for approval fails it with "server not started", and an
// interrupt ends a turn stuck in a slow tool at once. Consents cover what they were given for:
// one call, the turn, the session (a server-wide one only that server), or the workspace, whose
// whitelist keeps it across a restart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "db/connection.hpp"
#include "db/pool.hpp"
#include "send_message_e2e_support.hpp"
#include "support/fake_mcp.hpp"
#include "support/mcp_reference.hpp"

namespace kestrune::desktop::send_e2e::mcp_turn {
namespace {

using namespace std::chrono_literals;

json fake_mcp_config(const std::string& id, const std::string& name) {
    return {{"id", id},
            {"name", name},
            {"transport", {{"kind", "stdio"}}},
            {"command", test::fake_mcp_program()},
            {"timeout_ms", 30000}};
}

// The reference "everything" server over stdio.
json reference_mcp_config(const std::string& id, const std::string& name, const std::filesystem::path& program) {
    return {{"id", id},
            {"name", name},
            {"transport", {{"kind", "stdio"}}},
            {"command", program.string()},
            {"args", json::array({"stdio"})},
            {"timeout_ms", 30000}};
}

// The first pending approval of the session, waited for; null when none came.
json pending_approval(const AppProcess& app, const std::string& session_id) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        auto [status, listed] = call(app, "list_pending_approvals", {{"sessionId", session_id}});
        EXPECT_EQ(status, 200) << listed;
        if (listed.is_array() && !listed.empty()) return listed[0];
        std::this_thread::sleep_for(50ms);
    }
    return nullptr;
}

uint64_t system_tools(const AppProcess& app, const json& session) {
    auto [status, info] = call(app, "get_context_info", {{"threadId", session["root_thread_id"]}});
    EXPECT_EQ(status, 200) << info;
    return info["breakdown"].value("system_tools", uint64_t{0});
}

class McpTurnE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake.ok());
        auto started = AppProcess::start();
        ASSERT_TRUE(started) << started.error().full_text();
        app = std::move(*started);
        make_catalogue(*app, fake);
        auto [as, added] = call(*app, "mcp_add_server", {{"config", fake_mcp_config("f", "fake")}});
        ASSERT_EQ(as, 200) << added;
    }
    void TearDown() override {
        if (app) app->stop();
    }
    void start_server() {
        auto [status, tools] = call(*app, "mcp_start_server", {{"id", "f"}});
        ASSERT_EQ(status, 200) << tools;
    }

    FakeProviderProcess fake{json::array()};
    std::unique_ptr<AppProcess> app;
};

TEST_F(McpTurnE2eTest, TheModelCallsAnMcpToolAfterApprovalAndGetsItsResult) {
    const json session = make_session(*app, "Mcp");
    const std::string sid = session["id"];
    const uint64_t without = system_tools(*app, session);
    ASSERT_NO_FATAL_FAILURE(start_server());
    EXPECT_GT(system_tools(*app, session), without);

    ASSERT_TRUE(fake.swap(json::array(
        {streamed_tool_call("mcp__fake__echo", {{"message", "over mcp"}}), streamed_text({"Done"})})));
    auto pending = std::async(std::launch::async, [&] { return call(*app, "send_message", send_input(session, "Echo")); });
    const json approval = pending_approval(*app, sid);
    ASSERT_FALSE(approval.is_null());
    EXPECT_EQ(approval["risk_level"], "medium");
    const json request = json::parse(approval["request_json"].get<std::string>());
    EXPECT_EQ(request["summary"], R"(fake / echo: {"message":"over mcp"})");
    auto [ds, decided] =
        call(*app, "decide_approval", {{"approvalId", approval["id"]}, {"approved", true}, {"scope", "once"}});
    ASSERT_EQ(ds, 200) << decided;
    auto [status, reply] = pending.get();
    ASSERT_EQ(status, 200) << reply;

    const auto requests = fake.chat_requests();
    ASSERT_EQ(requests.size(), 2u);
    // The tool's answer is in the model's next request.
    EXPECT_NE(requests[1].dump().find("Echo: over mcp"), std::string::npos) << requests[1];
    // The first request offered the tool under its agents' name.
    EXPECT_NE(requests[0].dump().find("mcp__fake__echo"), std::string::npos);
}

TEST_F(McpTurnE2eTest, AStopWhileTheCallWaitsForApprovalFailsItWithServerNotStarted) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    const json session = make_session(*app, "Stopped");
    ASSERT_TRUE(fake.swap(json::array(
        {streamed_tool_call("mcp__fake__echo", {{"message", "late"}}), streamed_text({"Gone"})})));
    auto pending = std::async(std::launch::async, [&] { return call(*app, "send_message", send_input(session, "Go")); });
    const json approval = pending_approval(*app, session["id"]);
    ASSERT_FALSE(approval.is_null());
    auto [ss, stopped] = call(*app, "mcp_stop_server", {{"id", "f"}});
    ASSERT_EQ(ss, 200) << stopped;
    EXPECT_TRUE(stopped.is_null());
    ASSERT_EQ(call(*app, "decide_approval", {{"approvalId", approval["id"]}, {"approved", true}, {"scope", "once"}}).first,
              200);
    auto [status, reply] = pending.get();
    ASSERT_EQ(status, 200) << reply;
    const auto requests = fake.chat_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].dump().find("server not started"), std::string::npos) << requests[1];
    // Stored as disabled.
    auto [ls, listed] = call(*app, "mcp_list_servers", json::object());
    ASSERT_EQ(ls, 200);
    EXPECT_EQ(listed[0]["enabled"], false);
    EXPECT_EQ(listed[0]["connected"], false);
}

TEST_F(McpTurnE2eTest, AnInterruptEndsATurnWaitingOnASlowTool) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    const json session = make_session(*app, "Slow");
    const std::string sid = session["id"];
    ASSERT_TRUE(fake.swap(json::array({streamed_tool_call("mcp__fake__slow", {{"ms", 25000}}), streamed_text({"x"})})));
    auto pending = std::async(std::launch::async, [&] { return call(*app, "send_message", send_input(session, "Wait")); });
    const json approval = pending_approval(*app, sid);
    ASSERT_FALSE(approval.is_null());
    ASSERT_EQ(call(*app, "decide_approval", {{"approvalId", approval["id"]}, {"approved", true}, {"scope", "once"}}).first,
              200);
    // The turn reads the decision within one 500 ms poll and then sends the call: wait past that,
    // with room for a loaded machine, so the interrupt meets the call under way.
    std::this_thread::sleep_for(2000ms);
    const auto interrupted = std::chrono::steady_clock::now();
    auto [is, done] = call(*app, "interrupt_session", {{"sessionId", sid}});
    ASSERT_EQ(is, 200) << done;
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 10s);
    // The server was told and is still connected.
    auto [cs, cancelled] = call(*app, "mcp_call_tool", {{"serverId", "f"}, {"toolName", "cancelled"}, {"arguments", nullptr}});
    ASSERT_EQ(cs, 200) << cancelled;
    EXPECT_EQ(json::parse(cancelled["content"][0]["text"].get<std::string>()).size(), 1u);
}

// The reference server as "everything" and the fixture as "everything__2": their tools' names share
// the server-wide key "mcp__everything__*", so a consent for one server must not reach the other.
class McpApprovalE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake.ok());
        ASSERT_NO_FATAL_FAILURE(launch());
        KESTRUNE_MCP_REFERENCE_OR_SKIP(everything, "mcp-server-everything");
        make_catalogue(*app, fake);
        for (const auto& [id, name] : kServers) {
            const json config = std::string_view(id) == "e1" ? reference_mcp_config(id, name, everything)
                                                             : fake_mcp_config(id, name);
            auto [as, added] = call(*app, "mcp_add_server", {{"config", config}});
            ASSERT_EQ(as, 200) << added;
        }
        ASSERT_NO_FATAL_FAILURE(start_servers());
    }
    void TearDown() override {
        if (app) app->stop();
    }
    void launch() {
        test::AppProcessOptions options;
        options.root = root.path();
        auto started = AppProcess::start(options);
        ASSERT_TRUE(started) << started.error().full_text();
        app = std::move(*started);
    }
    void start_servers() {
        for (const auto& [id, name] : kServers) {
            auto [status, tools] = call(*app, "mcp_start_server", {{"id", id}});
            ASSERT_EQ(status, 200) << tools;
        }
    }
    // A new process on the same data folder, waited for until it has connected the servers again
    // (they are stored as enabled).
    void restart() {
        app->stop();
        app.reset();
        ASSERT_NO_FATAL_FAILURE(launch());
        const auto until = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            auto [status, listed] = call(*app, "mcp_list_servers", json::object());
            ASSERT_EQ(status, 200) << listed;
            const auto connected = std::ranges::count_if(listed, [](const json& s) { return s.value("connected", false); });
            if (connected == static_cast<std::ptrdiff_t>(kServers.size())) return;
            ASSERT_LT(std::chrono::steady_clock::now(), until) << listed;
            std::this_thread::sleep_for(50ms);
        }
    }

    int64_t approvals_of(const json& session) {
        auto conn = db::Conn::open((app->data_root() / std::string(db::kDatabaseFileName)).string(), 2000ms);
        EXPECT_TRUE(conn);
        if (!conn) return -1;
        auto count = (*conn)->query_int64("SELECT COUNT(*) FROM approvals WHERE session_id = ?",
                                          {session["id"].get<std::string>()});
        EXPECT_TRUE(count);
        return count && *count ? **count : -1;
    }
    // Sent in the fixture's folder unless `extra` names another (the fallback is the home folder,
    // where every call asks whatever was approved).
    std::future<std::pair<int, json>> send(const json& session, const std::string& text, json extra = json::object()) {
        if (!extra.contains("workspace_path")) extra["workspace_path"] = folder.path().string();
        return std::async(std::launch::async,
                          [this, input = send_input(session, text, std::move(extra))] { return call(*app, "send_message", input); });
    }
    // The session's next pending approval: its tool name, and decided as given.
    std::string answer_approval(const json& session, bool approved, const std::string& scope, bool server_wide = false) {
        const json approval = pending_approval(*app, session["id"]);
        if (approval.is_null()) {
            ADD_FAILURE() << "no approval was asked";
            return {};
        }
        EXPECT_EQ(approval["risk_level"], "medium");
        auto [status, decided] = call(*app, "decide_approval", {{"approvalId", approval["id"]},
                                                                {"approved", approved},
                                                                {"scope", scope},
                                                                {"serverWide", server_wide}});
        EXPECT_EQ(status, 200) << decided;
        return json::parse(approval["request_json"].get<std::string>())["tool_name"];
    }
    // Sends and expects the whole turn to run without asking; an approval asked meanwhile is
    // refused, so a failure ends quickly.
    void send_without_asking(const json& session, const std::string& text, json extra = json::object()) {
        auto sending = send(session, text, std::move(extra));
        while (sending.wait_for(50ms) != std::future_status::ready) {
            auto [status, listed] = call(*app, "list_pending_approvals", {{"sessionId", session["id"]}});
            if (status == 200 && listed.is_array() && !listed.empty()) {
                ADD_FAILURE() << "asked: " << listed[0]["request_json"];
                call(*app, "decide_approval", {{"approvalId", listed[0]["id"]}, {"approved", false}, {"scope", "once"}});
            }
        }
        auto [status, reply] = sending.get();
        EXPECT_EQ(status, 200) << reply;
    }

    static constexpr std::array<std::pair<const char*, const char*>, 2> kServers{
        {{"e1", "everything"}, {"e2", "everything__2"}}};
    test::TempDir root{"kestrune-mcp-approvals"};
    test::TempDir folder{"kestrune-mcp-approvals-ws"};
    FakeProviderProcess fake{json::array()};
    std::unique_ptr<AppProcess> app;
};

TEST_F(McpApprovalE2eTest, AServerWideSessionConsentCoversThatServerInThatSessionOnly) {
    const json first = make_session(*app, "First");
    const json second = make_session(*app, "Second");
    ASSERT_TRUE(fake.swap(json::array({
        streamed_tool_call("mcp__everything__echo", {{"message", "one"}}, "call_1"),
        streamed_tool_call("mcp__everything__get-sum", {{"a", 2}, {"b", 3}}, "call_2"),
        streamed_tool_call("mcp__everything__2__echo", {{"message", "two"}}, "call_3"),
        streamed_text({"Done"}),
        streamed_tool_call("mcp__everything__echo", {{"message", "again"}}, "call_4"),
        streamed_text({"Again"}),
        streamed_tool_call("mcp__everything__echo", {{"message", "elsewhere"}}, "call_5"),
        streamed_text({"Other"}),
    })));

    auto sending = send(first, "Go");
    const json approval = pending_approval(*app, first["id"]);
    ASSERT_FALSE(approval.is_null());
    EXPECT_EQ(json::parse(approval["request_json"].get<std::string>())["summary"],
              R"(everything / echo: {"message":"one"})");
    ASSERT_EQ(call(*app, "decide_approval",
                   {{"approvalId", approval["id"]}, {"approved", true}, {"scope", "session"}, {"serverWide", true}})
                  .first,
              200);
    // The turn's call of another tool of that server runs; the other server's tool asks.
    EXPECT_EQ(answer_approval(first, false, "once"), "mcp__everything__2__echo");
    auto [status, reply] = sending.get();
    ASSERT_EQ(status, 200) << reply;
    EXPECT_EQ(approvals_of(first), 2);

    // The session's next message runs the tool without asking.
    ASSERT_NO_FATAL_FAILURE(send_without_asking(first, "More"));
    EXPECT_EQ(approvals_of(first), 2);

    // Another session asks for the same tool.
    auto elsewhere = send(second, "Other");
    EXPECT_EQ(answer_approval(second, false, "once"), "mcp__everything__echo");
    ASSERT_EQ(elsewhere.get().first, 200);
    EXPECT_EQ(approvals_of(second), 1);

    // Every result reached the model's next request.
    const auto requests = fake.chat_requests();
    ASSERT_EQ(requests.size(), 8u);
    EXPECT_NE(requests[1].dump().find("Echo: one"), std::string::npos) << requests[1];
    EXPECT_NE(requests[2].dump().find("The sum of 2 and 3 is 5."), std::string::npos) << requests[2];
    EXPECT_NE(requests[3].dump().find("tool call rejected by user"), std::string::npos) << requests[3];
    EXPECT_NE(requests[5].dump().find("Echo: again"), std::string::npos) << requests[5];
    EXPECT_NE(requests[7].dump().find("tool call rejected by user"), std::string::npos) << requests[7];
}

TEST_F(McpApprovalE2eTest, OnceCoversOneCallAndTurnTheRestOfThatTurn) {
    const json session = make_session(*app, "Turn");
    ASSERT_TRUE(fake.swap(json::array({
        streamed_tool_call("mcp__everything__echo", {{"message", "1"}}, "call_1"),
        streamed_tool_call("mcp__everything__echo", {{"message", "2"}}, "call_2"),
        streamed_tool_call("mcp__everything__echo", {{"message", "3"}}, "call_3"),
        streamed_text({"Done"}),
        streamed_tool_call("mcp__everything__echo", {{"message", "4"}}, "call_4"),
        streamed_text({"Next"}),
    })));
    auto sending = send(session, "Go");
    EXPECT_EQ(answer_approval(session, true, "once"), "mcp__everything__echo");
    EXPECT_EQ(answer_approval(session, true, "turn"), "mcp__everything__echo");
    ASSERT_EQ(sending.get().first, 200);
    EXPECT_EQ(approvals_of(session), 2);

    auto next = send(session, "Again");
    EXPECT_EQ(answer_approval(session, false, "once"), "mcp__everything__echo");
    ASSERT_EQ(next.get().first, 200);
    EXPECT_EQ(approvals_of(session), 3);
    const auto requests = fake.chat_requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_NE(requests[3].dump().find("Echo: 3"), std::string::npos) << requests[3];
}

TEST_F(McpApprovalE2eTest, APermanentWorkspaceConsentSurvivesARestartUntilRemovedFromTheWhitelist) {
    const json first = make_session(*app, "First");
    const json second = make_session(*app, "Second");
    json script = json::array();
    for (int i = 0; i < 4; ++i) {
        script.push_back(streamed_tool_call("mcp__everything__echo", {{"message", std::to_string(i)}}, "call_1"));
        script.push_back(streamed_text({"Done"}));
    }
    ASSERT_TRUE(fake.swap(script));

    auto sending = send(first, "Go");
    EXPECT_EQ(answer_approval(first, true, "workspace"), "mcp__everything__echo");
    ASSERT_EQ(sending.get().first, 200);
    // Another session of the same workspace runs the tool without asking.
    ASSERT_NO_FATAL_FAILURE(send_without_asking(second, "Same folder"));
    EXPECT_EQ(approvals_of(second), 0);

    auto [ws, workspaces] = call(*app, "list_workspaces", json::object());
    ASSERT_EQ(ws, 200) << workspaces;
    ASSERT_EQ(workspaces.size(), 1u) << workspaces;
    const std::string workspace = workspaces[0]["root_path"];
    auto [gs, listed] = call(*app, "get_tool_whitelist", {{"workspacePath", workspace}});
    ASSERT_EQ(gs, 200) << listed;
    EXPECT_EQ(listed, json::array({"mcp__everything__echo"}));

    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_NO_FATAL_FAILURE(send_without_asking(second, "After the restart"));
    EXPECT_EQ(approvals_of(second), 0);

    // Removed from the whitelist, the tool asks again.
    ASSERT_EQ(call(*app, "set_tool_whitelist", {{"workspacePath", workspace}, {"tools", json::array()}}).first, 200);
    auto withdrawn = send(second, "Withdrawn");
    EXPECT_EQ(answer_approval(second, false, "once"), "mcp__everything__echo");
    ASSERT_EQ(withdrawn.get().first, 200);
    EXPECT_EQ(approvals_of(second), 1);
}

}  // namespace
}  // namespace kestrune::desktop::send_e2e::mcp_turn
