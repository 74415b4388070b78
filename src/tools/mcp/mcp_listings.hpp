// What the MCP servers offer, as the interface lists it: the tools the manager already holds, and
// the prompts and resources every running server is asked for. Each element is a JSON object
// (members in byte order) with its server's configured name added; no listing ever fails.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "core/cancel.hpp"

namespace kestrune::tools {

class McpClientManager;

inline constexpr std::string_view kMcpPromptsListFailedLog = "MCP prompts/list failed";
inline constexpr std::string_view kMcpResourcesListFailedLog = "MCP resources/list failed";

// Each tool with "server_name" (the configured name, else the server id) and "display_name"
// ("<server name> / <tool name>").
nlohmann::json mcp_tools_listing(const McpClientManager& manager);
// Each prompt ("arguments" always present, absent optionals left out) with "server_name".
nlohmann::json mcp_prompts_listing(const McpClientManager& manager, const core::CancellationToken& cancel = {});
// Each resource (absent optionals, "size" included, left out) with "server_name".
nlohmann::json mcp_resources_listing(const McpClientManager& manager, const core::CancellationToken& cancel = {});

}  // namespace kestrune::tools
