#include "desktop/skill_scan.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "core/log.hpp"
#include "db/repository/workspace.hpp"
#include "tools/skill/skill_discovery.hpp"

namespace kestrune::desktop {

void scan_skills_at_startup(db::Pool& pool) {
    std::vector<std::filesystem::path> roots;
    if (auto listed = db::select_workspace_roots(pool); !listed) {
        core::log::warn(kSkillScanTarget, kSkillScanNoWorkspacesLog, {{"error", listed.error().full_text()}});
    } else {
        for (const auto& row : *listed) roots.emplace_back(row.root_path);
    }
    const auto skills = tools::discover_skills(roots);
    if (skills.empty()) {
        core::log::info(kSkillScanTarget, kSkillScanEmptyLog);
        return;
    }
    std::vector<std::string> names;
    names.reserve(skills.size());
    for (const auto& skill : skills) names.push_back(skill.name);
    core::log::info(kSkillScanTarget, kSkillScanCompleteLog,
                    {{"count", static_cast<unsigned long>(skills.size())},
                     {"skills", fmt::format("[{}]", fmt::join(names, ", "))}});
}

void StartupSkillScan::start(std::shared_ptr<db::Pool> pool) {
    if (worker_.joinable() || !pool) return;
    worker_ = std::thread([pool = std::move(pool), cancel = cancel_] {
        if (!cancel.is_cancelled()) scan_skills_at_startup(*pool);
    });
}

void StartupSkillScan::stop() {
    cancel_.cancel();
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

}  // namespace kestrune::desktop
