#include "desktop/commands/tool_commands.hpp"

#include <nlohmann/json.hpp>

#include "agent/direct_tools.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/error_text.hpp"
#include "desktop/state.hpp"

namespace kestrune::desktop {
namespace tool_cmd {

core::Result<nlohmann::json> execute_body(CommandContext& ctx, const Args& args) {
    agent::DirectToolCall call;
    call.tool_name = args.text("toolName");
    call.arguments = args.json("args");
    if (auto workspace = args.opt_text("workspacePath")) call.workspace_root = std::filesystem::path(*workspace);
    call.session_id = args.text("sessionId");
    call.thread_id = args.text("threadId");
    for (const auto& folder : {ctx.state.data_root, ctx.state.app_data_dir}) {
        if (!folder.empty()) call.protected_folders.push_back(folder);
    }
    call.cancel = ctx.cancel;
    auto output = agent::execute_tool_directly(ctx.state.mcp, call);
    if (!output) return core::fail(trim_repeated_error_suffix(output.error().full_text()));
    return tools::tool_output_json(*output);
}

}  // namespace tool_cmd

void register_tool_commands(Dispatcher& dispatcher) {
    register_command(dispatcher, CommandSpec{"execute_tool",
                                             RunKind::task,
                                             true,
                                             {ArgSpec::of("toolName", ArgKind::text), ArgSpec::of("args", ArgKind::json),
                                              ArgSpec::of("workspacePath", ArgKind::opt_text),
                                              ArgSpec::of("sessionId", ArgKind::text),
                                              ArgSpec::of("threadId", ArgKind::text)},
                                             tool_cmd::execute_body});
    register_command(dispatcher, CommandSpec{"list_tools", RunKind::task, false, {},
                                             [](CommandContext&, const Args&) -> core::Result<nlohmann::json> {
                                                 return agent::tool_catalogue_json();
                                             }});
}

}  // namespace kestrune::desktop
