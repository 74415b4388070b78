// The names under which agent turns know an MCP tool: "mcp__" + server + "__" + tool, both parts
// sanitised, and the two readings of such a name used by approvals (the readable "server / tool"
// and the server-wide pattern "mcp__server__*").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::tools {

inline constexpr std::string_view kMcpToolPrefix = "mcp__";

// Trims Unicode white space, replaces every code point outside A-Z, a-z, 0-9 and "_" by one "-",
// and gives "unnamed" when nothing is left.
std::string sanitize_mcp_server_name(std::string_view name);
// "mcp__" + sanitised server name + "__" + sanitised tool name.
std::string mcp_tool_key(std::string_view server_name, std::string_view tool_name);

// "S / T" for "mcp__S__T" (T empty shows "?"); "? / R" when the rest R has no "__" or starts with
// one; nothing for names that do not start with "mcp__".
std::optional<std::string> mcp_tool_display_name(std::string_view tool_name);
// "mcp__S__*" for "mcp__S__T" with S and T non-empty and T not "*"; nothing otherwise.
std::optional<std::string> mcp_server_wildcard(std::string_view tool_name);
// "mcp__S__*" with S the whole sanitised server name of `tool_key`, the key of the server's tool
// `tool_name` (mcp_tool_key), so unlike mcp_server_wildcard it names one server even when S holds
// "__"; nothing when the key does not end in that tool's sanitised name.
std::optional<std::string> mcp_server_pattern(std::string_view tool_key, std::string_view tool_name);

}  // namespace kestrune::tools
