// Start-up's skill scan: the skills of every registered workspace and of the user skills folder
// are found once and logged, so a user can see in the log what the agents may be given. It
// stores nothing and sends nothing to the interface; it runs on a thread of its own beside the
// commands and stops with the application.
#pragma once

#include <memory>
#include <string_view>
#include <thread>

#include "core/cancel.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::desktop {

inline constexpr std::string_view kSkillScanTarget = "kestrune_desktop_lib::skill";
inline constexpr std::string_view kSkillScanNoWorkspacesLog =
    "skill startup scan: failed to list workspaces; scanning user skills only";
inline constexpr std::string_view kSkillScanCompleteLog = "skill startup scan complete";
inline constexpr std::string_view kSkillScanEmptyLog = "skill startup scan: no skills discovered";

// One scan over the registered workspaces' roots (none when they cannot be listed) and the user
// skills folder, with its log lines.
void scan_skills_at_startup(db::Pool& pool);

// The thread that runs the scan once. The application state owns it; stopping waits for it.
class StartupSkillScan {
public:
    StartupSkillScan() = default;
    ~StartupSkillScan() { stop(); }
    StartupSkillScan(const StartupSkillScan&) = delete;
    StartupSkillScan& operator=(const StartupSkillScan&) = delete;

    // Starts the scan; a second start does nothing.
    void start(std::shared_ptr<db::Pool> pool);
    // A scan not yet begun is skipped; one under way is waited for.
    void stop();

private:
    core::CancellationToken cancel_;
    std::thread worker_;
};

}  // namespace kestrune::desktop
