// Team commands over the application's team runtime: reading and replacing the budget ledger
// (team_get_budget, team_set_budget), the snapshot of every durable team task (team_snapshot),
// adding a task (team_add_task) and acting on one: cancel, pause, resume, retry, takeover and
// review (the review also publishes its task_review "session-event").
#pragma once

#include <string_view>

namespace kestrune::desktop {

class Dispatcher;

// Start-up builds the team runtime before the bridge accepts calls; this guards a state without one.
inline constexpr std::string_view kNoTeamRuntimeText = "team runtime is not available";

void register_team(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
