#include "desktop/commands/whitelist.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/log.hpp"
#include "db/pool.hpp"
#include "db/repository/app_setting.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/error_text.hpp"
#include "desktop/state.hpp"

namespace kestrune::desktop {
namespace whitelist_detail {
std::string whitelist_key(std::string_view workspace_path) {
    return std::string(kToolWhitelistKeyPrefix) + std::string(workspace_path);
}

}  // namespace whitelist_detail

core::Result<std::vector<std::string>> get_tool_whitelist(db::Pool& pool, std::string_view workspace_path) {
    auto row = db::get_app_setting(pool, whitelist_detail::whitelist_key(workspace_path));
    if (!row) return core::fail(db_error_text(row.error()));
    std::vector<std::string> tools;
    if (!*row) return tools;
    auto value = core::json::parse((*row)->value);
    if (!value) return core::fail(display_error_text(value.error().message()));
    if (!value->is_array()) return core::fail(display_error_text(core::json::invalid_type(*value, "a sequence")));
    for (const auto& entry : *value) {
        if (!entry.is_string()) return core::fail(display_error_text(core::json::invalid_type(entry, "a string")));
        tools.push_back(entry.get<std::string>());
    }
    return tools;
}

core::Status set_tool_whitelist(db::Pool& pool, std::string_view workspace_path, const std::vector<std::string>& tools) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& tool : tools) list.push_back(tool);
    auto stored = db::upsert_app_setting(pool, whitelist_detail::whitelist_key(workspace_path), core::json::dump(list));
    if (!stored) return core::fail(db_error_text(stored.error()));
    return core::ok();
}

void register_whitelist(Dispatcher& dispatcher) {
    register_command(dispatcher,
                     CommandSpec{"get_tool_whitelist",
                                 RunKind::task,
                                 true,
                                 {ArgSpec::of("workspacePath", ArgKind::text)},
                                 [](CommandContext& ctx, const Args& args) -> core::Result<nlohmann::json> {
                                     if (!ctx.state.pool) return core::fail("store is not open");
                                     auto tools = TRY(get_tool_whitelist(*ctx.state.pool, args.text("workspacePath")));
                                     return nlohmann::json(tools);
                                 }});
    register_command(
        dispatcher, CommandSpec{"set_tool_whitelist",
                                RunKind::task,
                                true,
                                {ArgSpec::of("workspacePath", ArgKind::text), ArgSpec::of("tools", ArgKind::text_list)},
                                [](CommandContext& ctx, const Args& args) -> core::Result<nlohmann::json> {
                                    if (!ctx.state.pool) return core::fail("store is not open");
                                    TRY(set_tool_whitelist(*ctx.state.pool, args.text("workspacePath"),
                                                           args.text_list("tools")));
                                    return nlohmann::json(nullptr);
                                }});
}

}  // namespace kestrune::desktop
