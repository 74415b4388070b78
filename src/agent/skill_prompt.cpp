#include "agent/skill_prompt.hpp"

#include <algorithm>
#include <unordered_set>
#include <variant>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "db/repository/skill.hpp"
#include "tools/skill/skill_discovery.hpp"
#include "tools/skill/skill_document.hpp"
#include "tools/skill/skill_file.hpp"

namespace kestrune::agent {
namespace skill_prompt_detail {

constexpr std::string_view kTarget = "kestrune_agent::skill_prompt";

std::vector<std::filesystem::path> roots_of(const SkillPlaces& places) {
    if (!places.workspace_root) return {};
    return {places.workspace_root->path()};
}

// The user's own file of the row, when it reads as UTF-8 and parses. An id that is no plain
// folder name never reaches the disk.
std::optional<tools::SkillDocument> user_skill_document(const std::filesystem::path& user_dir, std::string_view id) {
    auto file = tools::user_skill_file(user_dir, id);
    if (!file) return std::nullopt;
    auto text = tools::read_skill_file(*file);
    if (!text || !core::unicode::is_valid_utf8(*text)) return std::nullopt;
    auto parsed = tools::parse_skill_front_matter(*text);
    if (auto* doc = std::get_if<tools::SkillDocument>(&parsed)) return std::move(*doc);
    return std::nullopt;
}

}  // namespace skill_prompt_detail

std::string load_skill_prompt_block(db::Pool& pool, const SkillPlaces& places) {
    namespace d = skill_prompt_detail;
    auto rows = db::list_enabled_skills(pool);
    if (!rows) {
        core::log::warn(d::kTarget, kSkillBlockLoadFailedLog, {{"error", rows.error().full_text()}});
        return {};
    }
    std::vector<tools::SkillPromptEntry> entries;
    std::optional<std::vector<tools::DiscoveredSkill>> discovered;
    for (const auto& row : *rows) {
        if (auto doc = d::user_skill_document(places.user_dir, row.id)) {
            entries.push_back({std::move(doc->name), std::move(doc->description), std::move(doc->body)});
            continue;
        }
        if (!discovered) {
            discovered = places.workspace_root ? tools::discover_skills(d::roots_of(places), places.user_dir)
                                               : std::vector<tools::DiscoveredSkill>{};
        }
        const auto* skill = tools::find_discovered_skill(*discovered, row.id, row.name);
        if (skill && !skill->body.empty()) entries.push_back({skill->name, skill->description, skill->body});
    }
    return tools::skills_prompt_block(entries);
}

std::vector<std::string> load_skill_allowed_tools(db::Pool& pool, const SkillPlaces& places) {
    namespace d = skill_prompt_detail;
    auto rows = db::list_enabled_skills(pool);
    if (!rows) {
        core::log::warn(d::kTarget, kSkillToolsLoadFailedLog, {{"error", rows.error().full_text()}});
        return {};
    }
    if (rows->empty()) return {};
    const auto discovered = tools::discover_skills(d::roots_of(places), places.user_dir);
    std::vector<std::string> out;
    for (const auto& row : *rows) {
        const auto* skill = tools::find_discovered_skill(discovered, row.id, row.name);
        if (!skill) continue;
        for (const auto& tool : skill->allowed_tools) {
            std::string name(core::unicode::trim_unicode(tool));
            if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
            out.push_back(std::move(name));
        }
    }
    return out;
}

void merge_skill_tools(std::vector<std::string>& grants, const std::vector<std::string>& skill_tools) {
    for (const auto& tool : skill_tools) {
        if (std::find(grants.begin(), grants.end(), tool) == grants.end()) grants.push_back(tool);
    }
}

}  // namespace kestrune::agent
