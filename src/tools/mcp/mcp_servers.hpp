// The stored MCP servers as the interface manages them: saving a configuration, removing a server
// and listing every stored server with whether it is connected. Each keeps the store and the
// client manager in step.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "core/result.hpp"
#include "tools/mcp/mcp_config.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::tools {

class McpClientManager;

inline constexpr std::string_view kMcpServerNameEmptyText = "server name must not be empty";

// Saves the configuration: a blank id gets a new UUID v7, a blank name is refused; id and name are
// stored as given otherwise. A known id updates its row in place. The manager's copy changes only
// once the row is written; a live connection is left as it is.
core::Status save_mcp_server(db::Pool& pool, McpClientManager& manager, McpServerConfig config);
// Deletes the row, ends the server's connection and forgets its configuration. A failed delete
// leaves connection and configuration alone; an unknown id is no error.
core::Status remove_mcp_server(db::Pool& pool, McpClientManager& manager, std::string_view id);
// Stops the server (its connection and tools leave the manager) and stores it as disabled, so the
// next start does not connect it. A store failure is only logged; an unknown id changes nothing.
void stop_mcp_server(db::Pool& pool, McpClientManager& manager, std::string_view id);
// Reloads the manager's configurations from the store and gives every stored server, by name,
// as its configuration object plus "connected" and "confirm_required" (keys in byte order); a
// server waiting for confirmation also has "launch", what its start would run (mcp_launch_preview).
core::Result<nlohmann::json> list_mcp_servers_with_state(db::Pool& pool, McpClientManager& manager);

}  // namespace kestrune::tools
