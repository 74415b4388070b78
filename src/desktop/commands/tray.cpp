#include "desktop/commands/tray.hpp"

#include <nlohmann/json.hpp>

#include "desktop/dispatcher.hpp"
#include "desktop/state.hpp"
#include "desktop/tray/tray.hpp"

namespace kestrune::desktop {

void register_tray(Dispatcher& dispatcher) {
    register_command(dispatcher, CommandSpec{"get_tray_status",
                                             RunKind::task,
                                             true,
                                             {},
                                             [](CommandContext& ctx, const Args&) -> core::Result<nlohmann::json> {
                                                 return nlohmann::json{{"available", ctx.state.tray_available.load()}};
                                             }});
    // Calls the tray itself: the refresher's direct rebuild lets errors go, this command reports them.
    register_command(dispatcher, CommandSpec{"refresh_tray_menu",
                                             RunKind::task,
                                             true,
                                             {},
                                             [](CommandContext& ctx, const Args&) -> core::Result<nlohmann::json> {
                                                 TRY(refresh_tray_recent_sessions(ctx.state));
                                                 return nlohmann::json(nullptr);
                                             }});
}

}  // namespace kestrune::desktop
