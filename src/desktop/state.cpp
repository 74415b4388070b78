#include "desktop/state.hpp"

#include <utility>

#include "agent/agent_provider.hpp"
#include "agent/run_services.hpp"
#include "agent/subagent.hpp"
#include "agent/tool_calls.hpp"
#include "desktop/data_folder_lock.hpp"
#include "desktop/directory_watch.hpp"
#include "desktop/local_pin.hpp"
#include "desktop/mcp_auto_connect.hpp"
#include "desktop/skill_scan.hpp"
#include "desktop/terminal_sessions.hpp"
#include "desktop/tray/tray.hpp"
#include "desktop/tray_refresher.hpp"
#include "desktop/user_config.hpp"
#include "security/user_key.hpp"

namespace kestrune::desktop {

AppState::AppState()
    : user_config(std::make_unique<RunConfig>()),
      tray_refresher(std::make_unique<TrayRefresher>()),
      local_pin(std::make_unique<LocalPin>()),
      pty_sessions(std::make_unique<PtySessions>()),
      directory_watches(std::make_unique<DirectoryWatches>()),
      mcp_auto_connect(std::make_unique<McpAutoConnect>()),
      skill_scan(std::make_unique<StartupSkillScan>()) {}

// Members go in reverse order, as declared: the background work first, the store pool last.
AppState::~AppState() = default;

UserConfig AppState::user_config_copy() const {
    return user_config->copy();
}

tools::RefusedPlaces AppState::refused_places() const {
    tools::RefusedPlaces places;
    places.home = paths.home_dir;
    if (places.home.empty()) places.home = security::user_home_dir().value_or(std::filesystem::path());
    places.data_root = data_root;
    places.app_dir = app_data_dir;
    return places;
}

void AppState::set_tray(std::shared_ptr<Tray> built) {
    tray = std::move(built);
    tray_available = tray != nullptr;
}

agent::RunServices AppState::run_services(std::optional<core::CancellationToken> app_exit) {
    return run_services(std::move(app_exit), agent::ApprovalWaitOptions{});
}

agent::RunServices AppState::run_services(std::optional<core::CancellationToken> app_exit,
                                          const agent::ApprovalWaitOptions& approval_wait) {
    // One engine for every run: file claims and pending approvals span turns.
    auto engine = tool_engine.with([&](std::shared_ptr<agent::ToolCallEngine>& shared) {
        if (!shared) {
            shared = std::make_shared<agent::ToolCallEngine>();
            shared->file_claims = file_claims;
            shared->approval_wait = approval_wait;
            shared->delegate = agent::make_delegate_handler(agent::make_store_delegation_resolver(pool));
        }
        return shared;
    });
    agent::RunServices services{
        .pool = pool,
        .concurrency = concurrency,
        .artifacts = {.artifacts = agent::ArtifactRepository{pool, paths.artifacts_dir}},
        .tool_runner = agent::make_tool_call_runner(std::move(engine)),
        .mcp = mcp,
        .app_exit = std::move(app_exit),
        .protected_folders = {},
    };
    for (const auto& folder : {data_root, app_data_dir}) {
        if (!folder.empty()) services.protected_folders.push_back(folder);
    }
    return services;
}

}  // namespace kestrune::desktop
