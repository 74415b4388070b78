// The `mcp_servers` table: configured MCP servers, and the JSON form of a tool one of them
// offers.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/connection.hpp"
#include "db/store_env.hpp"

namespace kestrune::db {

class Pool;

struct McpServerRecord {
    std::string id;
    std::string name;
    // "stdio" or "http"; the MCP layer turns it into its transport.
    std::string transport;
    std::optional<std::string> command;
    std::optional<std::string> args_json;
    std::optional<std::string> env_json;
    std::optional<std::string> url;
    std::optional<std::string> headers_json;
    bool enabled = true;
    // Taken from a workspace's file and not yet confirmed by the user: it must not start before.
    bool confirm_required = false;
    std::optional<int64_t> timeout_ms;
    // The workspace file (".mcp.json", full path) the server was taken from; none for the user's
    // own servers. A workspace file only ever changes the servers it brought.
    std::optional<std::string> source_file;
    int64_t created_at_ms = 0;
    int64_t updated_at_ms = 0;
    // The folder a workspace file's server starts in, as the file wrote it (relative to the
    // workspace folder); none: the workspace folder.
    std::optional<std::string> cwd;

    bool operator==(const McpServerRecord&) const = default;
};

core::Result<McpServerRecord> decode_mcp_server_row(const Row& row);

// Inserts every column with now for both times; an existing id has every column but id and
// created_at_ms replaced (enabled and timeout_ms included). Another id with the same name fails
// on the unique constraint ("An MCP server named \"X\" already exists"). A pending confirmation
// survives a rewrite of the row: only `confirm_mcp_server` clears it.
core::Status insert_mcp_server(Pool& pool, const McpServerRecord& server, const StoreEnv& env = {});
// Every server, by name with ASCII case ignored.
core::Result<std::vector<McpServerRecord>> list_mcp_servers(Pool& pool);
// Deletes the server's row; an unknown id changes nothing and is not an error.
core::Status delete_mcp_server(Pool& pool, std::string_view id);
// Sets enabled and updated_at_ms; an unknown id changes nothing and is not an error.
core::Status set_mcp_server_enabled(Pool& pool, std::string_view id, bool enabled, const StoreEnv& env = {});
// The user confirmed the server's command: the pending confirmation is cleared and it is enabled.
core::Status confirm_mcp_server(Pool& pool, std::string_view id, const StoreEnv& env = {});

// A tool offered by a connected MCP server as the interface sees it: {"name", "description",
// "input_schema", "server_id"} in this order.
nlohmann::ordered_json serialize_mcp_tool(std::string_view name, std::string_view description,
                                          const nlohmann::json& input_schema, std::string_view server_id);

}  // namespace kestrune::db
