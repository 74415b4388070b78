#include "desktop/commands/window.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "desktop/dispatcher.hpp"

namespace kestrune::desktop {
namespace {
constexpr const char* kWindowTarget = "kestrune_desktop_lib::commands";

void add_window_command(Dispatcher& dispatcher, CommandSpec spec) {
    auto added = dispatcher.add(std::move(spec));
    if (!added) core::log::error(kWindowTarget, "Command not registered", {{"error", added.error().full_text()}});
}
}  // namespace

void register_window(Dispatcher& dispatcher, std::function<void(int)> request_exit) {
    add_window_command(dispatcher, CommandSpec{
        "set_window_mode", RunKind::sync, false, {ArgSpec::of("mode", ArgKind::text)},
        [](CommandContext& ctx, const Args& args) -> core::Result<nlohmann::json> {
            const auto& mode = args.text("mode");
            if (mode != "main" && mode != "login") return core::fail("invalid window mode");
            (void)ctx;  // headless: no window to lay out
            return nlohmann::json(nullptr);
        }});
    add_window_command(dispatcher, CommandSpec{
        "set_window_flight_mode", RunKind::sync, false, {ArgSpec::of("active", ArgKind::boolean)},
        [](CommandContext&, const Args&) -> core::Result<nlohmann::json> { return nlohmann::json(nullptr); }});
    add_window_command(dispatcher, CommandSpec{
        "quit_app", RunKind::sync, false, {},
        [request_exit](CommandContext&, const Args&) -> core::Result<nlohmann::json> {
            if (request_exit) request_exit(0);
            return nlohmann::json(nullptr);
        }});
}

}  // namespace kestrune::desktop
