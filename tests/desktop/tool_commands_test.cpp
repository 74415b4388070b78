// The tool commands outside a turn (execute_tool, list_tools) and the direct MCP commands
// (mcp_call_tool, mcp_stop_server) on a real dispatcher, a real store and the fake MCP server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "core/thread_pools.hpp"
#include "desktop/commands/mcp.hpp"
#include "desktop/commands/tool_commands.hpp"
#include "support/fake_mcp.hpp"
#include "support/temp_dir.hpp"
#include "tools/tool.hpp"

namespace kestrune::desktop::tool_commands_test {
namespace {

using nlohmann::json;

// Both ids are complete 36-character UUID texts because execute_tool parses them before it runs a
// tool. No test below inserts a session or a thread under them.
constexpr std::string_view kSession = "0190a000-0000-7000-8000-000000000001";
constexpr std::string_view kThread = "0190a000-0000-7000-8000-000000000002";

// The id is what the start, stop and direct call commands take; the name ends up in the tool names
// agents use. Id "f" with name "fake" gives mcp__fake__echo.
json fake_server(std::string id, std::string name) {
    return {{"id", std::move(id)},
            {"name", std::move(name)},
            {"transport", {{"kind", "stdio"}}},
            {"command", test::fake_mcp_program()},
            {"timeout_ms", 5000}};
}

class ToolCommandsTest : public StoreCommandFixture {
protected:
    // Both groups are needed together: servers are added and started through the MCP commands
    // before execute_tool can reach their tools.
    void prepare() override {
        register_mcp(dispatcher);
        register_tool_commands(dispatcher);
    }
    // Stopping everything here covers the tests that leave their fake server running, so no child
    // process outlives its test.
    void TearDown() override {
        StoreCommandFixture::TearDown();
        state.mcp.stop_all();
    }

    // The defaults are valid ids, so a test that wants an id error passes its own text. There is
    // no workspacePath here; tests that touch files add it to the result.
    json execute(std::string tool, json args, std::string session = std::string(kSession),
                 std::string thread = std::string(kThread)) {
        return {{"toolName", std::move(tool)}, {"args", std::move(args)}, {"sessionId", std::move(session)},
                {"threadId", std::move(thread)}};
    }

    // A failed ASSERT leaves this helper but not the test that called it, so callers wrap the call
    // in ASSERT_NO_FATAL_FAILURE. Adding answers null, starting answers an array.
    void start_fake(const std::string& id, const std::string& name) {
        ASSERT_TRUE(ok_value("mcp_add_server", {{"config", fake_server(id, name)}}).is_null());
        ASSERT_TRUE(ok_value("mcp_start_server", {{"id", id}}).is_array());
    }
};

TEST_F(ToolCommandsTest, DeclaredAsTheCommandTableSays) {
    expect_declared_as_command_table({"execute_tool", "list_tools", "mcp_call_tool", "mcp_stop_server"});
}

TEST_F(ToolCommandsTest, ListToolsGivesTheCatalogueWithDelegationLast) {
    const json listed = ok_value("list_tools");
    ASSERT_TRUE(listed.is_array());
    // The media tools are counted from a registry of their own, so a new media tool does not break
    // the total. The 7 are the file and shell names listed below, the 1 is agent.delegate.
    tools::ToolRegistry media;
    tools::register_media_tools(media);
    ASSERT_EQ(listed.size(), 7 + media.size() + 1);
    std::set<std::string> names;
    for (const auto& entry : listed) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : entry.items()) keys.push_back(key);
        // A json object iterates in key order, so the expected list is alphabetical, and comparing
        // the whole list also catches an extra key.
        EXPECT_EQ(keys, (std::vector<std::string>{"description", "name", "parameters", "risk_level"}));
        names.insert(entry["name"].get<std::string>());
    }
    for (const char* name : {"file.list", "file.read", "file.search", "file.stat", "file.write", "file.patch",
                             "shell.exec"}) {
        EXPECT_TRUE(names.contains(name)) << name;
    }
    EXPECT_FALSE(names.contains("git.status"));
    const json& last = listed.back();
    EXPECT_EQ(last["name"], "agent.delegate");
    EXPECT_EQ(last["risk_level"], "medium");
    EXPECT_EQ(last["description"],
              "Delegate a bounded task to another configured agent; available only when granted to the current agent.");
    EXPECT_EQ(last["parameters"].dump(),
              R"({"additionalProperties":false,"required":["target_agent_id","task_content"],"type":"object"})");
}

TEST_F(ToolCommandsTest, ExecuteToolLooksTheNameUpBeforeTheIds) {
    struct Case {
        std::string what;
        json args;
        std::string error;
    };
    // Some cases carry two mistakes at once, and the error shows which check ran first. With
    // session "abc" and thread "also bad" the answer counts 3 characters, so the session was
    // parsed first; with a good session, "12345" gives 5.
    const std::vector<Case> cases{
        {"unknown tool, bad session", execute("no.such", json::object(), "bad"), "tool not found: no.such"},
        {"delegation is not a tool here", execute("agent.delegate", json::object()), "tool not found: agent.delegate"},
        {"session parsed first", execute("file.list", json::object(), "abc", "also bad"), "invalid length: found 3"},
        {"then the thread", execute("file.list", json::object(), std::string(kSession), "12345"),
         "invalid length: found 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of("execute_tool", c.args), c.error);
    }
}

TEST_F(ToolCommandsTest, ExecuteToolRunsBuiltInAndMcpToolsWithoutAsking) {
    test::TempDir workspace;
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the tool reads it.
    std::ofstream(workspace / "note.txt") << "hello";
    json args = execute("file.read", {{"path", "note.txt"}});
    // The path argument is relative, and this is the directory it is resolved against.
    args["workspacePath"] = workspace.path().string();
    const json read = ok_value("execute_tool", args);
    std::vector<std::string> keys;
    for (const auto& [key, value] : read.items()) keys.push_back(key);
    // The four keys are present on success too, so a caller can read error and failure without
    // testing for them.
    EXPECT_EQ(keys, (std::vector<std::string>{"error", "failure", "output", "success"}));
    EXPECT_EQ(read["success"], true) << read;
    EXPECT_NE(read["output"].dump().find("hello"), std::string::npos) << read;

    // git.status runs though the catalogue never lists it; a tool failure is still a reply.
    json git = execute("git.status", json::object());
    // The outcome of git in a bare temporary directory is left open; what counts is that a reply
    // with a success field comes back.
    git["workspacePath"] = workspace.path().string();
    const json status = ok_value("execute_tool", git);
    EXPECT_TRUE(status.contains("success"));

    ASSERT_NO_FATAL_FAILURE(start_fake("f", "fake"));
    const json echoed = ok_value("execute_tool", execute("mcp__fake__echo", {{"message", "direct"}}));
    EXPECT_EQ(echoed["success"], true) << echoed;
    EXPECT_EQ(echoed["output"]["content"][0]["text"], "Echo: direct");
    // A result the server flags as an error is still an ordinary reply: success turns false, error
    // takes the text "nope", and output keeps the server's result with its isError.
    const json flagged = ok_value("execute_tool", execute("mcp__fake__flagged", {{"message", "nope"}}));
    EXPECT_EQ(flagged["success"], false);
    EXPECT_EQ(flagged["error"], "nope");
    EXPECT_EQ(flagged["output"]["isError"], true);
    // Nothing was asked and nothing recorded.
    EXPECT_EQ(count("SELECT COUNT(*) FROM approvals"), 0);
}

TEST_F(ToolCommandsTest, CallToolAnswersTheRawResult) {
    EXPECT_EQ(error_of("mcp_call_tool", {{"serverId", "f"}, {"toolName", "echo"}, {"arguments", nullptr}}),
              "server not started");
    ASSERT_NO_FATAL_FAILURE(start_fake("f", "fake"));
    const json flagged =
        ok_value("mcp_call_tool", {{"serverId", "f"}, {"toolName", "flagged"}, {"arguments", json::object()}});
    // Unlike execute_tool, the direct command does not translate isError into a success field. The
    // server's object comes back unchanged as the value.
    EXPECT_EQ(flagged, (json{{"content", {{{"type", "text"}, {"text", "refused"}}}}, {"isError", true}}));
    // Arguments that are not an object are wrapped under "value", so "x" reaches the server as
    // {"value":"x"}.
    const json wrapped = ok_value("mcp_call_tool", {{"serverId", "f"}, {"toolName", "arguments"}, {"arguments", "x"}});
    EXPECT_EQ(wrapped["content"][0]["text"], R"({"value":"x"})");
    // Null is not wrapped: the arguments are left out of the request, and the fake reports them as
    // absent.
    const json none = ok_value("mcp_call_tool", {{"serverId", "f"}, {"toolName", "arguments"}, {"arguments", nullptr}});
    EXPECT_EQ(none["content"][0]["text"], "absent");
    // The agents' name is sent as it is; the server decides.
    EXPECT_EQ(error_of("mcp_call_tool", {{"serverId", "f"}, {"toolName", "mcp__fake__echo"}, {"arguments", nullptr}}),
              "tools/call failed: MCP error -32602: unknown tool mcp__fake__echo");
}

TEST_F(ToolCommandsTest, CallsWaitingOnTheServerHoldNoThreadOfTheTaskPool) {
    ASSERT_NO_FATAL_FAILURE(start_fake("f", "fake"));
    // Sixteen calls the server answers after a second and a half, all in flight at once: the pool
    // has no more threads at work than before they started, and every call gets its own answer.
    const auto busy = [] { return core::runtime::tasks().thread_count() - core::runtime::tasks().idle_count(); };
    // Taken after the server has started, so threads already at work for other reasons are not
    // blamed on the calls.
    const std::size_t busy_before = busy();
    constexpr int kCalls = 16;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<CommandReply> replies;
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_TRUE(dispatcher.dispatch(
            "mcp_call_tool",
            Invocation{json{{"serverId", "f"}, {"toolName", "slow"}, {"arguments", {{"ms", 1500}}}}.dump(), true},
            [&](CommandReply reply) {
                std::lock_guard lock(mu);
                replies.push_back(std::move(reply));
                cv.notify_all();
            }));
    }
    // Half a second falls well inside the 1500 ms the server sleeps: the calls have had time to go
    // out, and none can have been answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        std::lock_guard lock(mu);
        EXPECT_TRUE(replies.empty());
    }
    // At most, not exactly, because a thread that was busy at the first reading may have finished
    // since.
    EXPECT_LE(busy(), busy_before);
    // This gives the thread count its meaning: all sixteen calls are pending, so the pool is quiet
    // although the work has begun.
    EXPECT_EQ(dispatcher.in_flight(), static_cast<std::size_t>(kCalls));
    std::unique_lock lock(mu);
    // The predicate is checked under the lock, so replies that came before the wait count as well.
    // Thirty seconds is only an upper bound; even sixteen sleeps in a row would take 16 x 1.5 = 24
    // seconds.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return replies.size() == kCalls; }));
    for (const auto& reply : replies) {
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(json::parse(reply.value_json)["content"][0]["text"], "slept");
    }
}

TEST_F(ToolCommandsTest, StopServerStopsAndStoresItDisabled) {
    ASSERT_NO_FATAL_FAILURE(start_fake("f", "fake"));
    // This second server is stored but never started, for the case of stopping one that is not
    // running.
    ASSERT_TRUE(ok_value("mcp_add_server", {{"config", fake_server("idle", "idle")}}).is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers WHERE enabled = 1"), 2);

    EXPECT_TRUE(ok_value("mcp_stop_server", {{"id", "f"}}).is_null());
    EXPECT_FALSE(state.mcp.is_running("f"));
    EXPECT_TRUE(state.mcp.tools_snapshot().empty());
    EXPECT_EQ(count("SELECT enabled FROM mcp_servers WHERE id = 'f'"), 0);
    // With the server stopped its tools are gone from the lookup, so the error is about the name,
    // where mcp_call_tool would speak of the server.
    EXPECT_EQ(error_of("execute_tool", execute("mcp__fake__echo", json::object())), "tool not found: mcp__fake__echo");

    // A server that is not running is still stored as disabled; an unknown id changes nothing.
    EXPECT_TRUE(ok_value("mcp_stop_server", {{"id", "idle"}}).is_null());
    EXPECT_EQ(count("SELECT enabled FROM mcp_servers WHERE id = 'idle'"), 0);
    EXPECT_TRUE(ok_value("mcp_stop_server", {{"id", "nobody"}}).is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers"), 2);

    // A store that refuses the write leaves the server stopped and the reply null.
    ASSERT_NO_FATAL_FAILURE(start_fake("g", "again"));
    // The table goes only after the server is up, because adding the server needs it.
    ASSERT_TRUE(store.pool().execute("DROP TABLE mcp_servers"));
    EXPECT_TRUE(ok_value("mcp_stop_server", {{"id", "g"}}).is_null());
    EXPECT_FALSE(state.mcp.is_running("g"));
}

}  // namespace
}  // namespace kestrune::desktop::tool_commands_test
