#include "desktop/commands/pin.hpp"

#include <nlohmann/json.hpp>

#include "desktop/dispatcher.hpp"
#include "desktop/local_pin.hpp"

namespace kestrune::desktop {

namespace pin_cmd {

core::Result<nlohmann::json> set_body(CommandContext& ctx, const Args& args) {
    TRY(set_local_pin(ctx.state, args.text("hash"), args.text("salt")));
    return nlohmann::json(nullptr);
}

core::Result<nlohmann::json> verify_body(CommandContext& ctx, const Args& args) {
    return nlohmann::json(TRY(verify_local_pin(ctx.state, args.text("hash"))));
}

core::Result<nlohmann::json> has_body(CommandContext& ctx, const Args&) {
    return nlohmann::json(TRY(has_local_pin(ctx.state)));
}

core::Result<nlohmann::json> clear_body(CommandContext& ctx, const Args&) {
    TRY(clear_local_pin(ctx.state));
    return nlohmann::json(nullptr);
}

}  // namespace pin_cmd

void register_pin(Dispatcher& dispatcher) {
    const auto hash = ArgSpec::of("hash", ArgKind::text);
    register_command(dispatcher,
                     task_command("set_local_pin", {hash, ArgSpec::of("salt", ArgKind::text)}, pin_cmd::set_body));
    register_command(dispatcher, task_command("verify_local_pin", {hash}, pin_cmd::verify_body));
    register_command(dispatcher, task_command("has_local_pin", {}, pin_cmd::has_body));
    register_command(dispatcher, task_command("clear_local_pin", {}, pin_cmd::clear_body));
}

}  // namespace kestrune::desktop
