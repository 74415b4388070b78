// Routing commands: the dry run of the route decision for a message list (simulate_route) and
// the classification of a routed call's error with the default retry policy
// (classify_route_error).
#pragma once

namespace kestrune::desktop {

class Dispatcher;

void register_routing(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
