// A configured MCP server as the whole MCP side passes it around: its transport, how to start or
// reach it, and its request time limit; its JSON form (the interface's "config") and the two
// conversions to and from its row in `mcp_servers`.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enum_text.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace kestrune::db {
struct McpServerRecord;
}

namespace kestrune::tools {

// How a server is reached; its JSON form is {"kind": "stdio"} or {"kind": "http"}, the text alone
// is the row's transport column.
enum class McpTransport { Stdio, Http };
KESTRUNE_ENUM_TEXTS(McpTransport, kMcpTransports, parse_mcp_transport, "stdio", "http")

// The tagged object form, in place of the plain text the declaration above would give records.
core::Status kestrune_json_decode(core::json::Node node, McpTransport& out);
void kestrune_json_encode(McpTransport value, core::json::Ordered& out);
const core::json::TypeShape& kestrune_json_shape(const McpTransport*);

// The request time limit of a server that sets none.
inline constexpr uint64_t kDefaultMcpTimeoutMs = 30000;

struct McpServerConfig {
    std::string id;
    std::string name;
    McpTransport transport = McpTransport::Stdio;
    // Program to start (stdio), with its arguments and added environment.
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Endpoint (http) and the extra request headers sent to it.
    std::optional<std::string> url;
    std::map<std::string, std::string> headers;
    // Whether start-up connects the server.
    bool enabled = true;
    uint64_t timeout_ms = kDefaultMcpTimeoutMs;
    // Taken from a workspace's file: the first start waits for the user to confirm the exact
    // command (or address). Not part of the interface's JSON object: only the store and a
    // confirmed start change it.
    bool confirm_required = false;
    // The workspace file the server was taken from (none: the user's own). Not part of the
    // interface's JSON object either; only the file import sets it.
    std::optional<std::string> source_file;
    // Where a workspace file's server starts, as the file wrote it ("cwd", relative to the
    // workspace folder; none: the workspace folder). Only the file import sets it; a server of the
    // user's own starts in the application's folder.
    std::optional<std::string> cwd;

    bool operator==(const McpServerConfig&) const = default;
};
KESTRUNE_RECORD(McpServerConfig)

// The interface's JSON object: all ten keys, in byte order.
nlohmann::json mcp_config_to_json(const McpServerConfig& config);

// How large a server's settings may be; each refusal names its limit ("The MCP server id is longer
// than 128 bytes."). Nothing is stored for a refused configuration.
struct McpConfigLimits {
    static constexpr std::size_t kIdBytes = 128;
    static constexpr std::size_t kNameBytes = 200;
    static constexpr std::size_t kCommandBytes = 4096;
    static constexpr std::size_t kUrlBytes = 8192;
    static constexpr std::size_t kArgCount = 256;
    static constexpr std::size_t kArgBytes = 8192;
    static constexpr std::size_t kEnvCount = 128;
    static constexpr std::size_t kHeaderCount = 64;
    // A variable's or a header's name.
    static constexpr std::size_t kKeyBytes = 256;
    // A variable's or a header's value.
    static constexpr std::size_t kValueBytes = 8192;
};
core::Status check_mcp_config_limits(const McpServerConfig& config);

// "timeout_ms {} does not fit the store: at most 9223372036854775807".
std::string mcp_timeout_too_large_text(uint64_t timeout_ms);

// The row's values: args_json and env_json always written, headers_json NULL when there are no
// headers, times left 0 (the writer stamps them). The timeout column is a signed 64-bit integer:
// a larger timeout is refused rather than stored as a negative number.
core::Result<db::McpServerRecord> mcp_record_from_config(const McpServerConfig& config);
// Back from a stored row; never fails: a malformed args list reads as empty, an env or headers
// object with any non-string member reads as empty, a NULL or non-positive timeout as 30000, any
// transport text but "http" as stdio.
McpServerConfig mcp_config_from_record(const db::McpServerRecord& record);

}  // namespace kestrune::tools
