// The window commands: set_window_mode, set_window_flight_mode, window_action and quit_app. They
// act on the native window when there is one; headless there is none, so they check their
// arguments, change nothing and answer null, while quit_app (and the "quit" action) still end the
// application.
#pragma once

#include <functional>

namespace kestrune::desktop {

class Dispatcher;

// `request_exit(code)` asks the application to end with that exit code.
void register_window(Dispatcher& dispatcher, std::function<void(int)> request_exit);

}  // namespace kestrune::desktop
