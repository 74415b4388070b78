// Terminal commands: pty_create, pty_write, pty_resize and pty_kill, over the terminal sessions
// of the application state.
#pragma once

namespace kestrune::desktop {

class Dispatcher;

void register_terminal(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
