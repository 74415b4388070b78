#include "desktop/commands/mcp.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "core/record.hpp"
#include "core/unicode.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/error_text.hpp"
#include "desktop/state.hpp"
#include "desktop/workspace_folder.hpp"
#include "security/user_key.hpp"
#include "tools/mcp/mcp_connect.hpp"
#include "tools/mcp/mcp_import.hpp"
#include "tools/mcp/mcp_listings.hpp"
#include "tools/mcp/mcp_servers.hpp"

namespace kestrune::desktop {
namespace mcp_cmd_detail {

// "config" arrives as plain JSON and is decoded here, failing like any other bad argument.
core::Result<tools::McpServerConfig> config_arg(const CommandContext& ctx, const Args& args) {
    auto config = core::json::from_value<tools::McpServerConfig>(args.json("config"));
    if (!config) return core::fail(invalid_args_text("config", ctx.command, config.error().full_text()));
    return std::move(*config);
}

}  // namespace mcp_cmd_detail

void register_mcp(Dispatcher& dispatcher) {
    register_command(dispatcher,
                    CommandSpec{"mcp_add_server", RunKind::task, true, {ArgSpec::of("config", ArgKind::json)},
                                [](CommandContext& ctx, const Args& args) -> core::Result<nlohmann::json> {
                                    auto config = TRY(mcp_cmd_detail::config_arg(ctx, args));
                                    db::Pool* pool = TRY(store_of(ctx.state));
                                    auto saved = tools::save_mcp_server(*pool, ctx.state.mcp, std::move(config));
                                    if (!saved) return core::fail(command_error_text(saved.error()));
                                    return nlohmann::json(nullptr);
                                }});
    register_command(dispatcher, CommandSpec{"mcp_remove_server",
                                             RunKind::task,
                                             true,
                                             {ArgSpec::of("id", ArgKind::text)},
                                             [](CommandContext& ctx, const Args& args) -> core::Result<nlohmann::json> {
                                                 db::Pool* pool = TRY(store_of(ctx.state));
                                                 auto removed =
                                                     tools::remove_mcp_server(*pool, ctx.state.mcp, args.text("id"));
                                                 if (!removed) return core::fail(command_error_text(removed.error()));
                                                 return nlohmann::json(nullptr);
                                             }});
    register_command(dispatcher, CommandSpec{"mcp_list_servers",
                                             RunKind::task,
                                             true,
                                             {},
                                             [](CommandContext& ctx, const Args&) -> core::Result<nlohmann::json> {
                                                 db::Pool* pool = TRY(store_of(ctx.state));
                                                 auto listed = tools::list_mcp_servers_with_state(*pool, ctx.state.mcp);
                                                 if (!listed)
                                                     return core::fail(display_error_text(listed.error().full_text()));
                                                 return std::move(*listed);
                                             }});
    register_command(
        dispatcher, CommandSpec{"mcp_start_server",
                                RunKind::task,
                                true,
                                {ArgSpec::of("id", ArgKind::text), ArgSpec::of("confirmed", ArgKind::opt_boolean)},
                                [](CommandContext& ctx, const Args& args) -> core::Result<nlohmann::json> {
                                    db::Pool* pool = TRY(store_of(ctx.state));
                                    auto tools = tools::start_mcp_server(*pool, ctx.state.mcp, args.text("id"),
                                                                         args.opt_boolean("confirmed").value_or(false));
                                    if (!tools) return core::fail(display_error_text(tools.error().full_text()));
                                    return ordered_reply(*tools);
                                }});
    register_command(dispatcher,
                    CommandSpec{"mcp_call_tool",
                                RunKind::task,
                                true,
                                {ArgSpec::of("serverId", ArgKind::text), ArgSpec::of("toolName", ArgKind::text),
                                 ArgSpec::of("arguments", ArgKind::json)},
                                [](CommandContext& ctx, const Args& args) -> core::Result<nlohmann::json> {
                                    auto result = ctx.state.mcp.call_tool(args.text("serverId"), args.text("toolName"),
                                                                          args.json("arguments"), ctx.cancel);
                                    if (!result) return core::fail(display_error_text(result.error().full_text()));
                                    return std::move(*result);
                                }});
    register_command(dispatcher, CommandSpec{"mcp_stop_server",
                                             RunKind::task,
                                             true,
                                             {ArgSpec::of("id", ArgKind::text)},
                                             [](CommandContext& ctx, const Args& args) -> core::Result<nlohmann::json> {
                                                 db::Pool* pool = TRY(store_of(ctx.state));
                                                 tools::stop_mcp_server(*pool, ctx.state.mcp, args.text("id"));
                                                 return nlohmann::json(nullptr);
                                             }});
    register_command(dispatcher, CommandSpec{"import_mcp_json",
                                             RunKind::task,
                                             true,
                                             {ArgSpec::of("workspacePath", ArgKind::opt_text)},
                                             [](CommandContext& ctx, const Args& args) -> core::Result<nlohmann::json> {
                                                 db::Pool* pool = TRY(store_of(ctx.state));
                                                 // A workspace's ".mcp.json" is read only from a folder that passes the
                                                 // check.
                                                 std::optional<std::string> workspace;
                                                 if (auto asked = args.opt_text("workspacePath");
                                                     asked && !core::unicode::trim_unicode(*asked).empty()) {
                                                     workspace = TRY(workspace_root_arg(ctx.state, *asked)).text();
                                                 }
                                                 // The user's file sits in the home folder itself, whatever the data
                                                 // root.
                                                 auto rows = tools::import_mcp_json_files(
                                                     *pool, ctx.state.mcp, security::user_home_dir(), workspace);
                                                 if (!rows)
                                                     return core::fail(command_error_text(std::move(rows).error()));
                                                 return ordered_reply(core::json::to_ordered(*rows));
                                             }});
    register_command(
        dispatcher, CommandSpec{"mcp_import_servers",
                                RunKind::task,
                                true,
                                {ArgSpec::of("config", ArgKind::json)},
                                [](CommandContext& ctx, const Args& args) -> core::Result<nlohmann::json> {
                                    db::Pool* pool = TRY(store_of(ctx.state));
                                    auto summary = tools::import_mcp_servers(*pool, ctx.state.mcp, args.json("config"));
                                    if (!summary) return core::fail(command_error_text(std::move(summary).error()));
                                    return nlohmann::json{{"imported", summary->imported}, {"names", summary->names}};
                                }});
    register_command(dispatcher, CommandSpec{"mcp_list_tools", RunKind::task, true, {},
                                             [](CommandContext& ctx, const Args&) -> core::Result<nlohmann::json> {
                                                 return tools::mcp_tools_listing(ctx.state.mcp);
                                             }});
    register_command(dispatcher, CommandSpec{"mcp_list_prompts", RunKind::task, true, {},
                                             [](CommandContext& ctx, const Args&) -> core::Result<nlohmann::json> {
                                                 return tools::mcp_prompts_listing(ctx.state.mcp, ctx.cancel);
                                             }});
    register_command(dispatcher, CommandSpec{"mcp_list_resources", RunKind::task, true, {},
                                             [](CommandContext& ctx, const Args&) -> core::Result<nlohmann::json> {
                                                 return tools::mcp_resources_listing(ctx.state.mcp, ctx.cancel);
                                             }});
}

}  // namespace kestrune::desktop
