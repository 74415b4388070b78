#include "db/repository/mcp_server.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "db/constraint_text.hpp"
#include "db/pool.hpp"
#include "db/row_columns.hpp"

namespace kestrune::db {

KESTRUNE_ROW_DECODER(decode_mcp_server_row, McpServerRecord, id, name, transport, command, args_json, env_json, url,
                     headers_json, enabled, confirm_required, timeout_ms, source_file, created_at_ms,
                     updated_at_ms, cwd)

core::Status insert_mcp_server(Pool& pool, const McpServerRecord& s, const StoreEnv& env) {
    const int64_t now = env.now_ms();
    auto written = pool.execute(
        "INSERT INTO mcp_servers (id, name, transport, command, args_json, env_json, url, headers_json, enabled, "
        "confirm_required, timeout_ms, source_file, created_at_ms, updated_at_ms, cwd) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, transport = excluded.transport, "
        "command = excluded.command, args_json = excluded.args_json, env_json = excluded.env_json, "
        "url = excluded.url, headers_json = excluded.headers_json, enabled = excluded.enabled, "
        "confirm_required = max(mcp_servers.confirm_required, excluded.confirm_required), "
        "timeout_ms = excluded.timeout_ms, source_file = excluded.source_file, updated_at_ms = excluded.updated_at_ms, "
        "cwd = excluded.cwd",
        {s.id, s.name, s.transport, s.command, s.args_json, s.env_json, s.url, s.headers_json, s.enabled,
         s.confirm_required, s.timeout_ms, s.source_file, now, now, s.cwd});
    if (!written) return std::unexpected(explain_constraint(std::move(written).error(), s.name));
    return {};
}

core::Result<std::vector<McpServerRecord>> list_mcp_servers(Pool& pool) {
    return pool.query_all("SELECT * FROM mcp_servers ORDER BY name COLLATE NOCASE", {}, decode_mcp_server_row);
}

core::Status delete_mcp_server(Pool& pool, std::string_view id) {
    TRY(pool.execute("DELETE FROM mcp_servers WHERE id = ?", {id}));
    return {};
}

core::Status set_mcp_server_enabled(Pool& pool, std::string_view id, bool enabled, const StoreEnv& env) {
    TRY(pool.execute("UPDATE mcp_servers SET enabled = ?, updated_at_ms = ? WHERE id = ?",
                     {enabled, env.now_ms(), id}));
    return {};
}

core::Status confirm_mcp_server(Pool& pool, std::string_view id, const StoreEnv& env) {
    TRY(pool.execute("UPDATE mcp_servers SET confirm_required = 0, enabled = 1, updated_at_ms = ? WHERE id = ?",
                     {env.now_ms(), id}));
    return {};
}

nlohmann::ordered_json serialize_mcp_tool(std::string_view name, std::string_view description,
                                          const nlohmann::json& input_schema, std::string_view server_id) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = std::string(name);
    out["description"] = std::string(description);
    out["input_schema"] = core::json::to_ordered_value(input_schema);
    out["server_id"] = std::string(server_id);
    return out;
}

}  // namespace kestrune::db
