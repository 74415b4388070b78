#include "desktop/app_run_services.hpp"

#include <utility>

#include "desktop/state.hpp"
#include "desktop/tool_engine.hpp"

namespace kestrune::desktop {

agent::RunServices app_run_services(AppState& state, std::optional<core::CancellationToken> app_exit,
                                    const agent::ApprovalWaitOptions& approval_wait) {
    agent::RunServices services{
        .pool = state.pool,
        .concurrency = state.concurrency,
        .artifacts = {.artifacts = agent::ArtifactRepository{state.pool, state.paths.artifacts_dir}},
        .tool_runner = shared_tool_call_runner(state, approval_wait),
        .mcp = state.mcp,
        .app_exit = std::move(app_exit),
        .protected_folders = {},
    };
    for (const auto& folder : {state.data_root, state.app_data_dir}) {
        if (!folder.empty()) services.protected_folders.push_back(folder);
    }
    return services;
}

}  // namespace kestrune::desktop
