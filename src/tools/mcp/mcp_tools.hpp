// MCP tools in agent runs: every tool of a running MCP server becomes an agent tool through one
// McpToolAdapter, and one helper builds the registry of a run (the built-in tools, then the MCP
// tools of the servers running at that moment).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tools/mcp/mcp_manager.hpp"
#include "tools/tool.hpp"

namespace kestrune::tools {

inline constexpr std::string_view kMcpServerNotStartedText = "server not started";
// The most of an error text derived from a result flagged as an error, in bytes.
inline constexpr std::size_t kMcpToolErrorTextBytes = 500;

// The limit of one call: the configuration's timeout_ms when above 1000, else 1000; 30000
// without a configuration (null).
std::chrono::milliseconds mcp_call_limit(const McpServerConfig* config);
std::chrono::milliseconds mcp_call_limit(const std::optional<McpServerConfig>& config);
// The "arguments" of a call: none for null, an object as it is, any other value as {"value": it}.
std::optional<nlohmann::json> mcp_call_arguments(const nlohmann::json& arguments);

// The ToolOutput of a call's result: a result whose "isError" (or, only when that is absent,
// "is_error") is true fails with the joined "text" items of its content (at most 500 bytes, cut
// at a character boundary with "…") or "MCP tool '{tool_name}' reported an error"; the result is
// the output either way.
ToolOutput mcp_tool_output(const nlohmann::json& result, std::string_view tool_name);

// One MCP tool of one run's registry; immutable. The running client is looked up at every call,
// so a stopped server's adapter fails with "server not started" until it runs again.
class McpToolAdapter : public Tool {
public:
    McpToolAdapter(std::string name, const McpToolDescriptor& descriptor, McpClientManager manager);

    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    RiskLevel risk_level() const override { return RiskLevel::Medium; }
    nlohmann::json input_schema() const override;
    ToolOutput execute(const nlohmann::json& arguments, const ToolContext& context) const override;

    const std::string& server_id() const { return server_id_; }
    const std::string& tool_name() const { return tool_name_; }
    // "mcp__{server}__*" with the whole sanitised server name (empty when the name is not of that
    // form): the whitelist entry under which this server's tools run without asking.
    const std::string& server_pattern() const { return server_pattern_; }

private:
    std::string name_;
    std::string server_id_;
    std::string tool_name_;
    std::string description_;
    std::string server_pattern_;
    nlohmann::json input_schema_;
    McpClientManager manager_;
};

// Adds one adapter for each tool of each server running at this moment (the running ids are
// copied first; the tool map is not read when no server runs). Cannot fail.
void register_mcp_tools(ToolRegistry& registry, const McpClientManager& manager);

// The registry of one agent run: builtin_tool_registry, then register_mcp_tools.
ToolRegistry run_tool_registry(const McpClientManager& manager);

}  // namespace kestrune::tools
