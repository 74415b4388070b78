#include "desktop/commands/whitelist.hpp"

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "db/repository/app_setting.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/error_text.hpp"
#include "desktop/state.hpp"

namespace kestrune::desktop {

core::Result<std::vector<std::string>> get_tool_whitelist(db::Pool& pool, std::string_view workspace_path) {
    auto tools = db::get_tool_whitelist(pool, workspace_path);
    if (!tools) return core::fail(db_error_text(std::move(tools).error()));
    return tools;
}

core::Status set_tool_whitelist(db::Pool& pool, std::string_view workspace_path, const std::vector<std::string>& tools) {
    auto stored = db::set_tool_whitelist(pool, workspace_path, tools);
    if (!stored) return core::fail(db_error_text(std::move(stored).error()));
    return core::ok();
}

void register_whitelist(Dispatcher& dispatcher) {
    register_command(dispatcher,
                     CommandSpec{"get_tool_whitelist",
                                 RunKind::task,
                                 true,
                                 {ArgSpec::of("workspacePath", ArgKind::text)},
                                 [](CommandContext& ctx, const Args& args) -> core::Result<nlohmann::json> {
                                     db::Pool* pool = TRY(store_of(ctx.state));
                                     auto tools = TRY(desktop::get_tool_whitelist(*pool, args.text("workspacePath")));
                                     return nlohmann::json(tools);
                                 }});
    register_command(
        dispatcher,
        CommandSpec{"set_tool_whitelist",
                    RunKind::task,
                    true,
                    {ArgSpec::of("workspacePath", ArgKind::text), ArgSpec::of("tools", ArgKind::text_list)},
                    [](CommandContext& ctx, const Args& args) -> core::Result<nlohmann::json> {
                        db::Pool* pool = TRY(store_of(ctx.state));
                        TRY(desktop::set_tool_whitelist(*pool, args.text("workspacePath"), args.text_list("tools")));
                        return nlohmann::json(nullptr);
                    }});
}

}  // namespace kestrune::desktop
