#include "desktop/commands/git.hpp"

#include <nlohmann/json.hpp>

#include "desktop/blocking_body.hpp"
#include "desktop/dispatcher.hpp"
#include "tools/git_diff.hpp"
#include "tools/git_status.hpp"

namespace kestrune::desktop {

namespace git_cmd {

template <class T>
core::Result<nlohmann::json> git_reply(core::Result<T> record) {
    if (!record) return std::unexpected(std::move(record).error());
    return ordered_reply(core::json::to_ordered(*record));
}

core::Result<nlohmann::json> status_body(CommandContext& ctx, const Args& args) {
    return on_blocking_pool([path = args.text("path"), cancel = ctx.cancel] {
        return git_reply(tools::read_git_status(path, cancel));
    });
}

core::Result<nlohmann::json> diff_body(CommandContext& ctx, const Args& args) {
    tools::GitDiffRequest request{args.text("path"), args.opt_boolean("staged").value_or(false),
                                  args.opt_text("file"), args.opt_text("origFile")};
    return on_blocking_pool([request = std::move(request), cancel = ctx.cancel] {
        return git_reply(tools::read_git_diff(request, cancel));
    });
}

}  // namespace git_cmd

void register_git(Dispatcher& dispatcher) {
    register_command(dispatcher,
                     CommandSpec{"git_status", RunKind::task, false, {ArgSpec::of("path", ArgKind::text)},
                                 git_cmd::status_body});
    register_command(dispatcher, CommandSpec{"git_diff",
                                             RunKind::task,
                                             false,
                                             {ArgSpec::of("path", ArgKind::text),
                                              ArgSpec::of("staged", ArgKind::opt_boolean),
                                              ArgSpec::of("file", ArgKind::opt_text),
                                              ArgSpec::of("origFile", ArgKind::opt_text)},
                                             git_cmd::diff_body});
}

}  // namespace kestrune::desktop
