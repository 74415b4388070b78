// get_startup_health: whether the previous run ended without a clean exit.
#pragma once

namespace kestrune::desktop {

class Dispatcher;

void register_health(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
