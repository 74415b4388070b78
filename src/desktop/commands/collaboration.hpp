// Collaboration commands: pools with their members and policies (created, changed and listed),
// planning a pool's execution plan for a request's capabilities, and running, reading and
// cancelling a stored plan as durable team work.
#pragma once

namespace kestrune::desktop {

class Dispatcher;

void register_collaboration(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
