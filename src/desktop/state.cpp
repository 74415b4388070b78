#include "desktop/state.hpp"

#include "desktop/directory_watch.hpp"
#include "desktop/mcp_auto_connect.hpp"
#include "desktop/skill_scan.hpp"
#include "desktop/terminal_sessions.hpp"
#include "desktop/tray_refresher.hpp"
#include "desktop/user_config.hpp"

namespace kestrune::desktop {

AppState::AppState()
    : user_config(std::make_unique<UserConfig>()),
      tray_refresher(std::make_unique<TrayRefresher>()),
      pty_sessions(std::make_unique<PtySessions>()),
      directory_watches(std::make_unique<DirectoryWatches>()),
      mcp_auto_connect(std::make_unique<McpAutoConnect>()),
      skill_scan(std::make_unique<StartupSkillScan>()) {}

// Members go in reverse order, as declared: the background work first, the store pool last.
AppState::~AppState() = default;

UserConfig AppState::user_config_copy() const {
    std::shared_lock lock(user_config_mutex);
    return *user_config;
}

}  // namespace kestrune::desktop
