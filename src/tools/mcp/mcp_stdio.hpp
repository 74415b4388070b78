// MCP over a child's standard streams: one JSON message per line on its standard input and
// output, its standard error left to ours. One reader thread per connection.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "tools/mcp/mcp_client.hpp"

namespace kestrune::tools {

struct McpStdioCommand {
    // A path or the text to start as it is (already looked up).
    std::string program;
    std::vector<std::string> args;
    // Added to our environment, replacing variables of the same name.
    std::map<std::string, std::string> env;
};

// How long the end of a stdio connection waits at each step: for the child to exit once its input
// is closed, then after SIGTERM to its group, before SIGKILL.
inline constexpr std::chrono::milliseconds kMcpStdioEndGrace{2000};

// Spawns the child in its own process group (our working folder). A program that cannot be
// started (missing, not executable) fails here with the system's text.
core::Result<std::unique_ptr<McpChannel>> spawn_mcp_stdio_channel(const McpStdioCommand& command);

}  // namespace kestrune::tools
