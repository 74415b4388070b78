#include "desktop/commands/registry.hpp"

#include "desktop/commands/window.hpp"
#include "desktop/dispatcher.hpp"

namespace kestrune::desktop {

void register_commands(Dispatcher& dispatcher, const CommandHooks& hooks) {
    register_window(dispatcher, hooks.request_exit);
}

}  // namespace kestrune::desktop
