// MCP tools in sent messages through the real binary: kestrune-fake-provider asks for calls of
// the tools of a connected kestrune-fake-mcp; the call asks for approval with the server's name,
// its result reaches the model's next request, the context preview counts the running server's
// tools, a stop while the call waits for approval fails it with "server not started", and an
// interrupt ends a turn stuck in a slow tool at once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "send_message_e2e_support.hpp"
#include "support/fake_mcp.hpp"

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
    std::this_thread::sleep_for(500ms);  // the call is under way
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

}  // namespace
}  // namespace kestrune::desktop::send_e2e::mcp_turn
