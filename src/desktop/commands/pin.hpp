// The lock screen's commands: set_local_pin, verify_local_pin, has_local_pin and clear_local_pin.
// The PIN and the lock they guard belong to the shell (desktop/local_pin.hpp).
#pragma once

namespace kestrune::desktop {

class Dispatcher;

void register_pin(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
