// Registers every command the application offers. Each area adds its register_<area> call here
// as its bodies are built; the contract the page is made from is written from the result.
#pragma once

#include <functional>

namespace kestrune::desktop {

class Dispatcher;

struct CommandHooks {
    // Asks the application to exit with a code (quit_app).
    std::function<void(int)> request_exit;
    // Rebuilds the tray's recent sessions and returns when done (workspace removal awaits it).
    std::function<void()> refresh_tray;
};

void register_commands(Dispatcher& dispatcher, const CommandHooks& hooks);

}  // namespace kestrune::desktop
