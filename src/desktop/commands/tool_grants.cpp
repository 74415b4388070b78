#include "desktop/commands/tool_grants.hpp"

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "db/repository/agent.hpp"
#include "desktop/command_args.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/error_text.hpp"
#include "desktop/state.hpp"

namespace kestrune::desktop {

core::Status grant_tool(AppState& state, std::string_view agent_id, std::string_view tool_name) {
    const std::string id = TRY(parse_id(agent_id));
    db::Pool* pool = TRY(store_of(state));
    if (auto granted = db::grant_agent_tool(*pool, id, tool_name); !granted)
        return core::fail(command_error_text(std::move(granted).error()));
    return core::ok();
}

core::Status revoke_tool(AppState& state, std::string_view agent_id, std::string_view tool_name) {
    const std::string id = TRY(parse_id(agent_id));
    db::Pool* pool = TRY(store_of(state));
    if (auto revoked = db::revoke_agent_tool(*pool, id, tool_name); !revoked)
        return core::fail(command_error_text(std::move(revoked).error()));
    return core::ok();
}

core::Result<std::vector<std::string>> list_tool_grants(AppState& state, std::string_view agent_id) {
    const std::string id = TRY(parse_id(agent_id));
    db::Pool* pool = TRY(store_of(state));
    auto names = db::list_agent_tool_grants(*pool, id);
    if (!names) return core::fail(command_error_text(std::move(names).error()));
    return std::move(*names);
}

void register_tool_grants(Dispatcher& dispatcher) {
    const std::vector<ArgSpec> agent_and_tool = {ArgSpec::of("agentId", ArgKind::text),
                                                 ArgSpec::of("toolName", ArgKind::text)};
    register_command(dispatcher, CommandSpec{"grant_tool", RunKind::task, true, agent_and_tool,
                                             [](CommandContext& ctx, const Args& args) -> core::Result<nlohmann::json> {
                                                 TRY(grant_tool(ctx.state, args.text("agentId"), args.text("toolName")));
                                                 return nlohmann::json(nullptr);
                                             }});
    register_command(dispatcher, CommandSpec{"revoke_tool", RunKind::task, true, agent_and_tool,
                                             [](CommandContext& ctx, const Args& args) -> core::Result<nlohmann::json> {
                                                 TRY(revoke_tool(ctx.state, args.text("agentId"), args.text("toolName")));
                                                 return nlohmann::json(nullptr);
                                             }});
    register_command(dispatcher,
                     CommandSpec{"list_tool_grants",
                                 RunKind::task,
                                 true,
                                 {ArgSpec::of("agentId", ArgKind::text)},
                                 [](CommandContext& ctx, const Args& args) -> core::Result<nlohmann::json> {
                                     return nlohmann::json(TRY(list_tool_grants(ctx.state, args.text("agentId"))));
                                 }});
}

}  // namespace kestrune::desktop
