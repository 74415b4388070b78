// Team commands over the application's team runtime: reading and replacing the budget ledger
// (team_get_budget, team_set_budget) and the snapshot of every durable team task (team_snapshot).
#pragma once

namespace kestrune::desktop {

class Dispatcher;

void register_team(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
