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
    const TaskCommands task(dispatcher);
    const auto hash = ArgSpec::of("hash", ArgKind::text);
    task("set_local_pin", {hash, ArgSpec::of("salt", ArgKind::text)}, pin_cmd::set_body);
    task("verify_local_pin", {hash}, pin_cmd::verify_body);
    task("has_local_pin", {}, pin_cmd::has_body);
    task("clear_local_pin", {}, pin_cmd::clear_body);
}

}  // namespace kestrune::desktop
