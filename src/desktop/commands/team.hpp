// Team commands over the application's team runtime: reading and replacing the budget ledger
// (team_get_budget, team_set_budget), the snapshot of every durable team task (team_snapshot),
// adding a task (team_add_task) and acting on one: cancel, pause, resume, retry, takeover and
// review (the review also publishes its task_review "session-event").
#pragma once

namespace kestrune::desktop {

class Dispatcher;

void register_team(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
