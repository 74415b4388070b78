#include "tools/mcp/mcp_servers.hpp"

#include <nlohmann/json.hpp>

#include "core/failure.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "db/repository/mcp_server.hpp"
#include "tools/mcp/mcp_connect.hpp"
#include "tools/mcp/mcp_manager.hpp"

namespace kestrune::tools {

void stop_mcp_server(db::Pool& pool, McpClientManager& manager, std::string_view id) {
    manager.stop(id);
    if (auto stored = db::set_mcp_server_enabled(pool, id, false); !stored) {
        core::log::warn("kestrune_desktop_lib::commands", "failed to persist MCP server disabled state",
                        {{"error", stored.error().full_text()}});
    }
}

core::Status save_mcp_server(db::Pool& pool, McpClientManager& manager, McpServerConfig config) {
    if (core::unicode::is_blank(config.id)) config.id = core::new_uuid_v7();
    if (core::unicode::is_blank(config.name)) {
        return core::fail(std::string(kMcpServerNameEmptyText),
                          core::failure<core::FailureCode::mcp_server_name_required>());
    }
    TRY(check_mcp_config_limits(config));
    const auto record = TRY(mcp_record_from_config(config));
    TRY(db::insert_mcp_server(pool, record));
    manager.upsert_config(std::move(config));
    return core::ok();
}

core::Status remove_mcp_server(db::Pool& pool, McpClientManager& manager, std::string_view id) {
    TRY(db::delete_mcp_server(pool, id));
    manager.stop(id);
    manager.remove_config(id);
    return core::ok();
}

core::Result<nlohmann::json> list_mcp_servers_with_state(db::Pool& pool, McpClientManager& manager) {
    const auto rows = TRY(reload_mcp_configs(pool, manager));
    nlohmann::json out = nlohmann::json::array();
    for (const auto& row : rows) {
        nlohmann::json entry = mcp_config_to_json(mcp_config_from_record(row));
        entry["connected"] = manager.is_running(row.id);
        entry["confirm_required"] = row.confirm_required;
        if (row.confirm_required) entry["launch"] = mcp_launch_preview(mcp_config_from_record(row));
        if (row.source_file) entry["project_file"] = *row.source_file;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace kestrune::tools
