#include "desktop/commands/team.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

#include "agent/team/budget_ledger.hpp"
#include "agent/team/task_control.hpp"
#include "agent/team/team_runtime.hpp"
#include "core/log.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/error_text.hpp"
#include "desktop/state.hpp"
#include "desktop/team_worker.hpp"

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

// The task commands hold the runtime lock for their whole work, store writes included.
template <class Operation>
core::Result<nlohmann::json> under_runtime_lock(CommandContext& ctx, Operation&& operation) {
    auto team = ctx.state.team;
    if (!team) return core::fail(kNoTeamRuntimeText);
    std::lock_guard runtime_lock(team->mutex());
    if (auto done = operation(*team); !done) return core::fail(command_error_text(std::move(done).error()));
    return nlohmann::json(nullptr);
}

core::Result<nlohmann::json> team_cancel_task_body(CommandContext& ctx, const Args& args) {
    return under_runtime_lock(ctx, [&](agent::TeamRuntime& team) { return agent::cancel_team_task(team, args.text("taskId")); });
}

core::Result<nlohmann::json> team_pause_task_body(CommandContext& ctx, const Args& args) {
    return under_runtime_lock(ctx, [&](agent::TeamRuntime& team) { return agent::pause_team_task(team, args.text("taskId")); });
}

core::Result<nlohmann::json> team_resume_task_body(CommandContext& ctx, const Args& args) {
    return under_runtime_lock(ctx, [&](agent::TeamRuntime& team) { return agent::resume_team_task(team, args.text("taskId")); });
}

core::Result<nlohmann::json> team_retry_task_body(CommandContext& ctx, const Args& args) {
    return under_runtime_lock(ctx, [&](agent::TeamRuntime& team) { return agent::retry_team_task(team, args.text("taskId")); });
}

core::Result<nlohmann::json> team_takeover_task_body(CommandContext& ctx, const Args& args) {
    return under_runtime_lock(ctx, [&](agent::TeamRuntime& team) {
        return agent::takeover_team_task(team, args.text("taskId"), args.text("agentId"));
    });
}

core::Result<nlohmann::json> team_review_task_body(CommandContext& ctx, const Args& args) {
    auto team = ctx.state.team;
    if (!team) return core::fail(kNoTeamRuntimeText);
    const agent::TaskReviewDecision decision{
        args.boolean("approved"), args.opt_text("feedback"), args.opt_text("alternativeAgentId")};
    auto review = [&] {
        std::lock_guard runtime_lock(team->mutex());
        return agent::review_team_task(*team, args.text("taskId"), decision);
    }();
    if (!review) return core::fail(command_error_text(std::move(review).error()));
    // Published once the runtime lock is released, and only for a review that was recorded.
    emit_team_session_event(&ctx.events, ctx.state.tray_refresher, *review);
    return nlohmann::json(nullptr);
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
    const auto task_id = ArgSpec::of("taskId", ArgKind::text);
    register_command(dispatcher, CommandSpec{"team_cancel_task", RunKind::task, true, {task_id}, team_cancel_task_body});
    register_command(dispatcher, CommandSpec{"team_pause_task", RunKind::task, true, {task_id}, team_pause_task_body});
    register_command(dispatcher, CommandSpec{"team_resume_task", RunKind::task, true, {task_id}, team_resume_task_body});
    register_command(dispatcher, CommandSpec{"team_retry_task", RunKind::task, true, {task_id}, team_retry_task_body});
    register_command(dispatcher,
                     CommandSpec{"team_takeover_task",
                                 RunKind::task,
                                 true,
                                 {task_id, ArgSpec::of("agentId", ArgKind::text)},
                                 team_takeover_task_body});
    register_command(dispatcher,
                     CommandSpec{"team_review_task",
                                 RunKind::task,
                                 true,
                                 {task_id,
                                  ArgSpec::of("approved", ArgKind::boolean),
                                  ArgSpec::of("feedback", ArgKind::opt_text),
                                  ArgSpec::of("alternativeAgentId", ArgKind::opt_text)},
                                 team_review_task_body});
}

}  // namespace kestrune::desktop
