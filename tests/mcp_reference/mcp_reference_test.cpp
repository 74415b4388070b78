// The MCP client against the reference "everything" server, over stdio and over Streamable HTTP
// (where every answer is an event stream opened by a priming event): connecting through the
// manager, its tool list, calls, stopping and connecting again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/mcp_reference.hpp"
#include "tools/mcp/mcp_client.hpp"
#include "tools/mcp/mcp_connect.hpp"

namespace kestrune::tools {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string text_of(const json& result) {
    if (!result.contains("content") || result["content"].empty()) return result.dump();
    return result["content"][0].value("text", "");
}

// Runs `check` with a manager that holds the everything server as its one config: over stdio, then
// over Streamable HTTP.
void on_both_transports(const std::filesystem::path& server,
                        const std::function<void(McpClientManager&, const McpServerConfig&)>& check) {
    auto http = test::start_reference_http_server();
    ASSERT_TRUE(http) << http.error().full_text();
    const std::vector<McpServerConfig> configs{
        {.id = "everything-stdio", .name = "everything", .command = server.string(), .args = {"stdio"}},
        {.id = "everything-http", .name = "everything", .transport = McpTransport::Http, .url = http->url},
    };
    for (const auto& config : configs) {
        SCOPED_TRACE(config.id);
        McpClientManager manager;
        manager.upsert_config(config);
        check(manager, config);
    }
}

TEST(McpReferenceTest, ConnectsCallsStopsAndReconnectsOverBothTransports) {
    KESTRUNE_MCP_REFERENCE_OR_SKIP(server, "mcp-server-everything");
    on_both_transports(server, [](McpClientManager& manager, const McpServerConfig& config) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "first connect" : "after stop");
            auto tools = connect_mcp_server(manager, config.id);
            ASSERT_TRUE(tools) << tools.error().full_text();
            std::vector<std::string> names;
            for (const auto& tool : *tools) names.push_back(tool.name);
            for (const char* expected : {"echo", "get-sum"})
                EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
            const auto echo = std::find_if(tools->begin(), tools->end(), [](const auto& t) { return t.name == "echo"; });
            ASSERT_NE(echo, tools->end());
            EXPECT_FALSE(echo->description.empty());
            EXPECT_EQ(echo->server_id, config.id);
            EXPECT_EQ((*echo->input_schema)["properties"].contains("message"), true);
            EXPECT_EQ(manager.tools_snapshot().size(), tools->size());

            McpHandle handle = manager.running_handle(config.id);
            ASSERT_TRUE(handle);
            auto& client = static_cast<McpClient&>(*handle);
            EXPECT_EQ(client.transport_kind(), config.transport == McpTransport::Http ? "Http" : "Stdio");
            EXPECT_TRUE(is_supported_mcp_protocol_version(client.protocol_version())) << client.protocol_version();

            core::CancellationToken none;
            struct Call {
                const char* tool;
                json arguments;
                std::string text;
            };
            const std::vector<Call> calls{
                {"echo", {{"message", "hi"}}, "Echo: hi"},
                {"echo", {{"message", "你好 \"quoted\"\n"}}, "Echo: 你好 \"quoted\"\n"},
                {"get-sum", {{"a", 2}, {"b", 3}}, "The sum of 2 and 3 is 5."},
                {"get-sum", {{"a", -1.5}, {"b", 0.25}}, "The sum of -1.5 and 0.25 is -1.25."},
            };
            for (const auto& call : calls) {
                auto result = client.call_tool(call.tool, call.arguments, mcp_deadline_after(10s), none);
                ASSERT_TRUE(result) << call.tool << ": " << result.error().full_text();
                EXPECT_EQ(text_of(*result), call.text) << call.tool;
                EXPECT_FALSE(result->value("isError", false)) << result->dump();
            }
            // Arguments the tool's schema refuses come back as a tool error, not a broken connection.
            auto refused = client.call_tool("get-sum", {{"a", "two"}, {"b", 3}}, mcp_deadline_after(10s), none);
            ASSERT_TRUE(refused) << refused.error().full_text();
            EXPECT_TRUE(refused->value("isError", false)) << refused->dump();
            EXPECT_NE(text_of(*refused).find("get-sum"), std::string::npos) << refused->dump();
            auto after = client.call_tool("echo", {{"message", "still here"}}, mcp_deadline_after(10s), none);
            ASSERT_TRUE(after) << after.error().full_text();
            EXPECT_EQ(text_of(*after), "Echo: still here");

            // With no other holder, stopping ends the connection itself.
            std::weak_ptr<McpConnection> ended = handle;
            handle.reset();
            manager.stop(config.id);
            EXPECT_TRUE(ended.expired());
            EXPECT_FALSE(manager.is_running(config.id));
            EXPECT_TRUE(manager.tools_snapshot().empty());
        }
    });
}

TEST(McpReferenceTest, ManyCallersOnOneConnectionEachGetTheirOwnAnswer) {
    KESTRUNE_MCP_REFERENCE_OR_SKIP(server, "mcp-server-everything");
    on_both_transports(server, [](McpClientManager& manager, const McpServerConfig& config) {
        auto tools = connect_mcp_server(manager, config.id);
        ASSERT_TRUE(tools) << tools.error().full_text();
        McpHandle handle = manager.running_handle(config.id);
        ASSERT_TRUE(handle);
        auto& client = static_cast<McpClient&>(*handle);

        // Every caller sends its own messages and a sum of its own, all on the one connection at
        // once; each answer must come back to the caller that asked.
        constexpr int kCallers = 8;
        constexpr int kCalls = 25;
        std::vector<std::vector<std::string>> wrong(kCallers);
        std::vector<std::thread> callers;
        for (int c = 0; c < kCallers; ++c) {
            callers.emplace_back([&, c] {
                core::CancellationToken none;
                for (int i = 0; i < kCalls; ++i) {
                    const std::string message = "caller " + std::to_string(c) + " call " + std::to_string(i);
                    auto echoed = client.call_tool("echo", {{"message", message}}, mcp_deadline_after(30s), none);
                    if (!echoed) {
                        wrong[c].push_back(echoed.error().full_text());
                    } else if (text_of(*echoed) != "Echo: " + message) {
                        wrong[c].push_back(message + " -> " + text_of(*echoed));
                    }
                    auto sum = client.call_tool("get-sum", {{"a", c}, {"b", i}}, mcp_deadline_after(30s), none);
                    const std::string expected = "The sum of " + std::to_string(c) + " and " + std::to_string(i) +
                                                 " is " + std::to_string(c + i) + ".";
                    if (!sum) {
                        wrong[c].push_back(sum.error().full_text());
                    } else if (text_of(*sum) != expected) {
                        wrong[c].push_back(expected + " -> " + text_of(*sum));
                    }
                }
            });
        }
        for (auto& t : callers) t.join();
        for (int c = 0; c < kCallers; ++c) EXPECT_EQ(wrong[c], std::vector<std::string>{}) << "caller " << c;
        handle.reset();
        manager.stop(config.id);
    });
}

}  // namespace
}  // namespace kestrune::tools
