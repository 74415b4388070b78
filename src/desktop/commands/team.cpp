#include "desktop/commands/team.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

#include "agent/team/budget_ledger.hpp"
#include "agent/team/team_runtime.hpp"
#include "core/log.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/error_text.hpp"
#include "desktop/state.hpp"

namespace kestrune::desktop {
namespace {
constexpr const char* kTeamCommandsTarget = "kestrune_desktop_lib::commands";
// Start-up builds the runtime before the bridge accepts calls; this guards a state without one.
constexpr const char* kNoTeamRuntimeText = "team runtime is not available";

core::Result<nlohmann::json> team_get_budget_body(CommandContext& ctx, const Args&) {
    auto team = ctx.state.team;
    if (!team) return core::fail(kNoTeamRuntimeText);
    agent::BudgetLedger copy;
    {
        std::lock_guard runtime_lock(team->mutex());
        copy = team->ledger_copy();
    }
    return agent::budget_ledger_json(copy);
}

core::Result<nlohmann::json> team_set_budget_body(CommandContext& ctx, const Args& args) {
    // Decoded here with the record decoder and refused with the bridge's own invalid-arguments
    // text, so a bad ledger fails exactly as a declared record argument would.
    auto decoded = core::json::from_value<agent::BudgetLedger>(args.json("budget"));
    if (!decoded) return core::fail(invalid_args_text("budget", "team_set_budget", decoded.error().full_text()));
    auto team = ctx.state.team;
    if (!team) return core::fail(kNoTeamRuntimeText);
    {
        std::lock_guard runtime_lock(team->mutex());
        team->replace_ledger(*decoded);
    }
    return agent::budget_ledger_json(*decoded);
}

core::Result<nlohmann::json> team_add_task_body(CommandContext& ctx, const Args& args) {
    // Decoded as the typed record and refused with the bridge's invalid-arguments text, as a
    // declared record argument would be.
    auto decoded = core::json::from_value<agent::AgentTask>(args.json("task"));
    if (!decoded) return core::fail(invalid_args_text("task", "team_add_task", decoded.error().full_text()));
    auto team = ctx.state.team;
    if (!team) return core::fail(kNoTeamRuntimeText);
    std::lock_guard runtime_lock(team->mutex());
    if (auto added = team->add_durable_task(*decoded); !added) return core::fail(command_error_text(std::move(added).error()));
    return nlohmann::json(nullptr);
}

core::Result<nlohmann::json> team_snapshot_body(CommandContext& ctx, const Args&) {
    auto team = ctx.state.team;
    if (!team) return core::fail(kNoTeamRuntimeText);
    std::vector<agent::AgentTask> tasks;
    {
        std::lock_guard runtime_lock(team->mutex());
        tasks = team->team_snapshot_builder();
    }
    nlohmann::json out = nlohmann::json::array();
    for (const auto& task : tasks) out.push_back(db::serialize_agent_task(task));
    return out;
}

}  // namespace

void register_team(Dispatcher& dispatcher) {
    register_command(dispatcher, CommandSpec{"team_get_budget", RunKind::task, true, {}, team_get_budget_body});
    register_command(
        dispatcher,
        CommandSpec{
            "team_set_budget", RunKind::task, true, {ArgSpec::of("budget", ArgKind::json)}, team_set_budget_body});
    register_command(dispatcher, CommandSpec{"team_snapshot", RunKind::task, true, {}, team_snapshot_body});
    register_command(dispatcher, CommandSpec{"team_add_task",
                                             RunKind::task,
                                             true,
                                             {ArgSpec::of("task", ArgKind::json)},
                                             team_add_task_body});
}

}  // namespace kestrune::desktop
