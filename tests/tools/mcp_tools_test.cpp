// MCP tools in agent runs: the result rules of a call, its limit and arguments, the adapters a
// run's registry gets, and calls against a real fake MCP server (time-outs, a server that dies,
// cancellation, a stop while a call is under way).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_mcp.hpp"
#include "tools/mcp/mcp_connect.hpp"
#include "tools/mcp/mcp_tools.hpp"

namespace kestrune::tools::mcp_tools_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

McpServerConfig fake_stdio(std::string id, std::string name, uint64_t timeout_ms = 30000) {
    return {.id = std::move(id), .name = std::move(name), .command = test::fake_mcp_program(), .timeout_ms = timeout_ms};
}

void connect(McpClientManager& manager, const McpServerConfig& config) {
    manager.upsert_config(config);
    auto tools = connect_mcp_server(manager, config.id);
    ASSERT_TRUE(tools) << tools.error().full_text();
}

std::string text_of(const json& result) { return result["content"][0].value("text", ""); }

json text_items(std::initializer_list<json> items) {
    json content = json::array();
    for (const auto& item : items) content.push_back(item);
    return content;
}

TEST(McpToolOutputTest, ResultRules) {
    const std::string a300(300, 'a');
    const std::string b300(300, 'b');
    const std::string c600(600, 'c');
    const std::string c500(500, 'c');
    // "é" is two bytes: one starting at byte 499 spans byte 500 and goes whole.
    const std::string spans = std::string(499, 'x') + "\xC3\xA9" + "tail";
    struct Case {
        std::string what;
        json result;
        bool success;
        std::optional<std::string> error;
    };
    const auto text = [](std::string t) { return json{{"type", "text"}, {"text", std::move(t)}}; };
    const std::vector<Case> cases{
        {"plain result", {{"content", text_items({text("ok")})}}, true, std::nullopt},
        {"not an object", json::array({1, 2}), true, std::nullopt},
        {"isError false", {{"isError", false}, {"content", text_items({text("x")})}}, true, std::nullopt},
        {"isError not a boolean", {{"isError", "true"}}, true, std::nullopt},
        {"isError false beats is_error true", {{"isError", false}, {"is_error", true}}, true, std::nullopt},
        {"is_error alone counts", {{"is_error", true}, {"content", text_items({text("snake")})}}, false, "snake"},
        {"texts joined", {{"isError", true}, {"content", text_items({text("a"), text("b")})}}, false, "a\nb"},
        {"items without text skipped",
         {{"isError", true},
          {"content", text_items({json(7), {{"type", "image"}}, {{"text", 5}}, text("only")})}},
         false,
         "only"},
        {"empty content", {{"isError", true}, {"content", json::array()}}, false, "MCP tool 'own name' reported an error"},
        {"missing content", {{"isError", true}}, false, "MCP tool 'own name' reported an error"},
        {"600 bytes", {{"isError", true}, {"content", text_items({text(c600)})}}, false, c500 + "\u2026"},
        {"exactly 500 bytes", {{"isError", true}, {"content", text_items({text(c500)})}}, false, c500},
        {"two of 300 bytes",
         {{"isError", true}, {"content", text_items({text(a300), text(b300), text("never")})}},
         false,
         a300 + "\n" + std::string(199, 'b') + "\u2026"},
        {"character across byte 500", {{"isError", true}, {"content", text_items({text(spans)})}}, false,
         std::string(499, 'x') + "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolOutput out = mcp_tool_output(c.result, "own name");
        EXPECT_EQ(out.success, c.success);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(*out.output, c.result);  // the whole result either way
    }
}

TEST(McpCallRulesTest, LimitAndArguments) {
    const std::vector<std::pair<std::optional<uint64_t>, int64_t>> limits{
        {0, 1000}, {500, 1000}, {1000, 1000}, {1001, 1001}, {45000, 45000}, {std::nullopt, 30000}};
    for (const auto& [timeout, expected] : limits) {
        std::optional<McpServerConfig> config;
        if (timeout) config = McpServerConfig{.id = "s", .name = "s", .timeout_ms = *timeout};
        EXPECT_EQ(mcp_call_limit(config).count(), expected) << (timeout ? std::to_string(*timeout) : "none");
        // The manager gives the same limit for the server it keeps the configuration of.
        McpClientManager manager;
        if (config) manager.upsert_config(*config);
        EXPECT_EQ(manager.call_limit("s").count(), expected) << (timeout ? std::to_string(*timeout) : "none");
    }
    const std::vector<std::pair<json, std::optional<json>>> arguments{
        {nullptr, std::nullopt},
        {json::object(), json::object()},
        {{{"a", 1}}, json{{"a", 1}}},
        {5, json{{"value", 5}}},
        {"text", json{{"value", "text"}}},
        {true, json{{"value", true}}},
        {json::array({1, "x"}), json{{"value", json::array({1, "x"})}}},
    };
    for (const auto& [given, expected] : arguments) EXPECT_EQ(mcp_call_arguments(given), expected) << given;
}

TEST(McpToolAdapterTest, DescriptionAndSchema) {
    McpClientManager manager;
    const McpToolDescriptor plain{"read file", "", json("not a schema"), "s1"};
    const McpToolAdapter bare("mcp__files__read-file", plain, manager);
    EXPECT_EQ(bare.description(), "files / read-file");
    EXPECT_EQ(bare.input_schema(), (json{{"type", "object"}, {"properties", json::object()}}));
    EXPECT_EQ(bare.risk_level(), RiskLevel::Medium);
    EXPECT_EQ(bare.tool_name(), "read file");
    EXPECT_EQ(bare.server_id(), "s1");

    const json schema = {{"type", "object"}, {"required", {"message"}}};
    const McpToolAdapter described("mcp__files__echo", {"echo", "Echoes it", schema, "s1"}, manager);
    EXPECT_EQ(described.description(), "files / echo: Echoes it");
    EXPECT_EQ(described.input_schema(), schema);

    for (const json& odd : {json(nullptr), json(true), json(3), json::array()}) {
        const McpToolAdapter adapter("mcp__a__b", {"b", "", odd, "s"}, manager);
        EXPECT_EQ(adapter.input_schema()["type"], "object") << odd;
    }
}

TEST(RegisterMcpToolsTest, OnlyRunningServersAndTheLastOfASharedName) {
    McpClientManager manager;
    // Descriptors of a server that does not run are not registered.
    manager.replace_tools("ghost", "ghost", {{"echo", "", json::object(), "ghost"}});
    ToolRegistry empty;
    register_mcp_tools(empty, manager);
    EXPECT_EQ(empty.size(), 0u);

    const std::size_t builtins = builtin_tool_registry().size();
    EXPECT_EQ(run_tool_registry(manager).size(), builtins);

    // "my srv" and "my.srv" sanitise alike: the server connected last owns the keys.
    ASSERT_NO_FATAL_FAILURE(connect(manager, fake_stdio("first", "my srv")));
    ASSERT_NO_FATAL_FAILURE(connect(manager, fake_stdio("second", "my.srv")));
    const ToolRegistry registry = run_tool_registry(manager);
    const auto echo = std::dynamic_pointer_cast<const McpToolAdapter>(registry.get("mcp__my-srv__echo"));
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->server_id(), "second");
    EXPECT_EQ(echo->description(), "my-srv / echo: Echoes the message");
    EXPECT_TRUE(registry.get("mcp__my-srv__read-file"));
    EXPECT_FALSE(registry.get("mcp__ghost__echo"));
    EXPECT_GT(registry.size(), builtins);
    manager.stop_all();
}

TEST(McpCallToolTest, AgainstARealServer) {
    McpClientManager manager;
    ASSERT_NO_FATAL_FAILURE(connect(manager, fake_stdio("f", "fake", 1000)));

    // The arguments as the server received them.
    const std::vector<std::pair<json, std::string>> sent{
        {nullptr, "absent"}, {json{{"k", "v"}}, R"({"k":"v"})"}, {"hi", R"({"value":"hi"})"}, {5, R"({"value":5})"}};
    for (const auto& [given, seen] : sent) {
        auto result = manager.call_tool("f", "arguments", given);
        ASSERT_TRUE(result) << result.error().full_text();
        EXPECT_EQ(text_of(*result), seen) << given;
    }

    // Slower than the limit: the text names the limit and the server stays connected.
    const auto started = std::chrono::steady_clock::now();
    auto late = manager.call_tool("f", "slow", {{"ms", 3000}});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().full_text(), "tools/call timed out after 1000ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    EXPECT_TRUE(manager.is_running("f"));
    auto echo = manager.call_tool("f", "echo", {{"message", "still here"}});
    ASSERT_TRUE(echo) << echo.error().full_text();
    EXPECT_EQ(text_of(*echo), "Echo: still here");

    // A flagged result is a successful call; the adapter turns it into a failed output.
    auto flagged = manager.call_tool("f", "flagged", {{"message", "no such file"}});
    ASSERT_TRUE(flagged);
    EXPECT_EQ((*flagged)["isError"], true);
    const McpToolAdapter adapter("mcp__fake__flagged", {"flagged", "", json::object(), "f"}, manager);
    const ToolOutput out = adapter.execute({{"message", "no such file"}}, ToolContext{});
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.error, "no such file");
    EXPECT_EQ(*out.output, *flagged);

    EXPECT_EQ(manager.call_tool("nobody", "echo", nullptr).error().full_text(), "server not started");

    // A server that exits during the call fails it at once.
    const auto exit_started = std::chrono::steady_clock::now();
    auto died = manager.call_tool("f", "exit", nullptr);
    ASSERT_FALSE(died);
    EXPECT_TRUE(died.error().full_text().starts_with("tools/call failed: ")) << died.error().full_text();
    EXPECT_LT(std::chrono::steady_clock::now() - exit_started, 900ms);
    manager.stop_all();
}

TEST(McpCallToolTest, CancellationEndsTheCallAndTellsTheServer) {
    McpClientManager manager;
    ASSERT_NO_FATAL_FAILURE(connect(manager, fake_stdio("f", "fake")));
    const McpToolAdapter slow("mcp__fake__slow", {"slow", "", json::object(), "f"}, manager);
    ToolContext context;
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        context.cancel.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const ToolOutput out = slow.execute({{"ms", 10000}}, context);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FALSE(out.success);
    EXPECT_TRUE(out.output->is_null());
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->starts_with("tools/call failed: ")) << *out.error;
    // The server heard of it and still answers.
    auto seen = manager.call_tool("f", "cancelled", nullptr);
    ASSERT_TRUE(seen) << seen.error().full_text();
    EXPECT_EQ(json::parse(text_of(*seen)).size(), 1u);
    manager.stop_all();
}

TEST(McpCallToolTest, AStopDoesNotCutACallShortAndAdaptersReachARestartedServer) {
    McpClientManager manager;
    const auto config = fake_stdio("f", "fake");
    ASSERT_NO_FATAL_FAILURE(connect(manager, config));
    const ToolRegistry registry = run_tool_registry(manager);
    const auto echo = registry.get("mcp__fake__echo");
    ASSERT_TRUE(echo);

    auto pending = std::async(std::launch::async, [&] { return manager.call_tool("f", "slow", {{"ms", 800}}); });
    std::this_thread::sleep_for(200ms);
    manager.stop("f");
    auto finished = pending.get();
    ASSERT_TRUE(finished) << finished.error().full_text();
    EXPECT_EQ(text_of(*finished), "slept");

    // The registry built before the stop keeps its adapter; it fails until the server runs again.
    const ToolOutput stopped = echo->execute({{"message", "x"}}, ToolContext{});
    EXPECT_FALSE(stopped.success);
    EXPECT_EQ(stopped.error, "server not started");
    EXPECT_FALSE(run_tool_registry(manager).get("mcp__fake__echo"));
    ASSERT_NO_FATAL_FAILURE(connect(manager, config));
    const ToolOutput again = echo->execute({{"message", "back"}}, ToolContext{});
    EXPECT_TRUE(again.success) << again.error.value_or("");
    EXPECT_EQ(text_of(*again.output), "Echo: back");
    manager.stop_all();
}

}  // namespace
}  // namespace kestrune::tools::mcp_tools_test
