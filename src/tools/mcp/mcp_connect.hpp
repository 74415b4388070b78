// Connecting a configured MCP server: the old connection ends first, then the transport starts,
// the handshake runs and the tools are listed, each under the server's time limit; on success
// the tools and the connection are entered in the manager.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "security/known_secrets.hpp"
#include "tools/mcp/mcp_manager.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::tools {

inline constexpr std::string_view kMcpServerNotFoundText = "server not found";
inline constexpr std::string_view kMcpConfirmationRequiredText =
    "This server comes from a workspace file. Confirm its command before it starts for the first time.";
// A workspace file's server whose folder cannot be used; nothing is started.
inline constexpr std::string_view kMcpWorkingFolderOutsideText =
    "The MCP server's folder \"{}\" leads outside its workspace folder {}, so it was not started.";
inline constexpr std::string_view kMcpWorkingFolderMissingText =
    "The MCP server's folder \"{}\" does not exist in its workspace folder {}, so it was not started.";
// A workspace file's server whose program, given by a path relative to its folder, leads
// outside its workspace (a link to a program elsewhere); nothing is started.
inline constexpr std::string_view kMcpProgramOutsideText =
    "The MCP server's program \"{}\" leads outside its workspace folder {}, so it was not started.";
inline constexpr std::string_view kMcpWorkspaceFolderMissingText =
    "The workspace folder {} of this MCP server no longer exists, so it was not started.";
// Added to the error of a start that failed: the last lines the server wrote to its standard error.
inline constexpr std::string_view kMcpServerSaidText = ". The server's last error output: {}";

// The values a server's settings hold that a server may echo back: every header and environment
// value, as written and as expanded, and the value of each variable its URL refers to. Each
// failure text of a server passes them.
security::KnownSecrets mcp_known_secrets(const McpServerConfig& config);

// The limit of the handshake and, afresh, of the whole tool listing: timeout_ms, at least 1000.
std::chrono::milliseconds mcp_connect_limit(uint64_t timeout_ms);

// Connects the server configured under the id and gives its tools in listing order. Every
// failure is one text ("server not found", "command not specified", "MCP initialize timed out
// after {}ms"...); after any failure but the first the server is left stopped, with no
// descriptors and no child. A cancel ends the handshake or the listing at once (start-up's
// connects stop with the application). Starts of one server take turns (start_lock): `restart`
// ends a running server and starts it afresh (the user's start); `unless_running` leaves a
// server that is running by then as it is and gives the tools held for it, in key order rather
// than listing order (start-up's connect, which counts them).
enum class McpStart { restart, unless_running };
core::Result<std::vector<McpToolDescriptor>> connect_mcp_server(McpClientManager& manager, std::string_view id,
                                                                const core::CancellationToken& cancel = {},
                                                                McpStart how = McpStart::restart);

inline constexpr std::string_view kMcpConfirmationStaleText =
    "This server's settings changed after they were shown for confirmation. Look at them again and confirm.";

// What starting the server runs, as the user confirms it: {"command_line"} (the program and its
// arguments as written, each quoted where a shell would need it) or {"url"}, with "variables" (the
// names of the environment variables the program receives, or of the headers sent),
// "references" (the names of this app's environment variables whose values are filled in),
// "project_file" (the workspace file it came from, when it did), for such a program "folder" (the
// folder it starts in, or where its "cwd" leads when the start would refuse it; a "cwd" built from
// environment variables as written, with "folder_outside" saying whether it leads out of the
// workspace), "program" (the program that runs: where a relative command leads, links followed,
// also when the start would refuse it; what a bare name finds on PATH; left out when the command
// fills in a value) and "fingerprint" (what the confirmation hands back). No value of the
// environment is ever given: variables, headers and references may be secrets.
nlohmann::json mcp_launch_preview(const McpServerConfig& config);
// A digest of everything a start runs (transport, command, arguments, environment, address,
// headers, values included): a confirmation counts only for the settings it was shown.
std::string mcp_launch_fingerprint(const McpServerConfig& config);

// Connects the server (the stored configurations are read afresh first, so the store decides
// whether it still waits for confirmation), marks it enabled in the store (a failure there is only
// logged) and gives its tools as the interface shows them ({"name", "description",
// "input_schema", "server_id"} in that order). A server waiting for confirmation is refused unless
// `confirmed` with the fingerprint of the settings stored now (a file changed after the question
// was shown needs a new confirmation); a confirmed start clears the wait in the store before
// anything runs.
core::Result<nlohmann::ordered_json> start_mcp_server(db::Pool& pool, McpClientManager& manager, std::string_view id,
                                                      bool confirmed = false,
                                                      std::optional<std::string> fingerprint = std::nullopt);

}  // namespace kestrune::tools
