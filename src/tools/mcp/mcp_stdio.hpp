// MCP over a child's standard streams: one JSON message per line on its standard input and
// output, its standard error passed on to ours (its last bytes kept for the error of a failed
// start). One reader thread per connection reads every message the server sends, and one the
// standard error; sending never waits for the server.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "tools/mcp/mcp_client.hpp"

namespace kestrune::tools {

// The last bytes a stdio server wrote to its standard error, known secrets masked when read.
class McpErrorOutput {
public:
    // How much is kept: a few lines.
    static constexpr std::size_t kKeptBytes = 400;
    void append(std::string_view bytes);
    // The last lines kept (a line cut by the limit starts at the next whole one), masked, blank
    // lines left out, joined with " / "; empty when nothing was written.
    std::string tail() const;

private:
    mutable std::mutex mu_;
    std::string kept_;
};

struct McpStdioCommand {
    // A path or the text to start as it is (already looked up); a relative path is taken from cwd.
    std::string program;
    std::vector<std::string> args;
    // Added to our environment, replacing variables of the same name.
    std::map<std::string, std::string> env;
    // The folder the server starts in; none: ours.
    std::optional<std::string> cwd;
    // Where the server's standard error is kept as well; none: passed on only.
    std::shared_ptr<McpErrorOutput> error_output;
};

// How long the end of a stdio connection waits at each step: for the child to exit once its input
// is closed, then after SIGTERM to its group, before SIGKILL.
inline constexpr std::chrono::milliseconds kMcpStdioEndGrace{2000};

// Spawns the child below a keeper, in a session of its own, in `cwd`. A program that cannot be
// started (missing, not executable) fails here with the system's text.
core::Result<std::unique_ptr<McpChannel>> spawn_mcp_stdio_channel(const McpStdioCommand& command);

}  // namespace kestrune::tools
