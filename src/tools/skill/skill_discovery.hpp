// Skills found on disk: each direct sub-folder of a skills folder that holds a UTF-8 "SKILL.md".
// Project skills live in a workspace's ".kestrune/skills" and ".claude/skills"; user skills in
// <home>/.Kestrune/skills, which stays put when the data root moves. Every call reads the folders
// afresh and never fails: whatever cannot be read is left out without a message. A project skill
// (its skills folder, its own folder or its "SKILL.md") that is a link leading out of the workspace
// is left out with a warning: reading project skills never follows a link out of the workspace.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/skill/skill_document.hpp"

namespace kestrune::tools {

inline constexpr std::string_view kSkillFileName = "SKILL.md";
inline constexpr std::string_view kProjectSkillSource = "project";
inline constexpr std::string_view kUserSkillSource = "user";

struct DiscoveredSkill {
    std::string name;  // never empty: the front matter's name, else the folder's
    std::string description;
    std::string body;  // the instructions, as installing the same file would keep them
    std::vector<std::string> allowed_tools;  // as written, duplicates kept
    std::filesystem::path path;              // the skill's folder
    std::string_view source;                 // kProjectSkillSource or kUserSkillSource

    // The skill folder's name as text (invalid characters replaced).
    std::string folder_name() const;
};

// <home>/.Kestrune/skills, or the relative ".Kestrune/skills" when there is no home folder.
std::filesystem::path user_skills_dir();
std::filesystem::path user_skills_dir_under(const std::optional<std::filesystem::path>& home);

// An id names a user skill folder only when it is one plain path component: not empty, not "."
// or "..", without "/", "\\" or NUL. Any other id reaches no folder at all.
bool is_skill_folder_id(std::string_view id);
// The folder and the file of a user skill; none for an id that is not one plain component.
std::optional<std::filesystem::path> user_skill_dir(const std::filesystem::path& skills_dir, std::string_view id);
std::optional<std::filesystem::path> user_skill_file(const std::filesystem::path& skills_dir, std::string_view id);

// The skills of one skills folder, ordered by the bytes of their names (stable). With `confine`,
// a skill whose folder or file really lies outside that folder is skipped with a warning.
std::vector<DiscoveredSkill> parse_skill_file(const std::filesystem::path& folder, std::string_view source,
                                              const std::optional<std::filesystem::path>& confine = {});

// Each root's ".kestrune/skills" then ".claude/skills", in root order, then the user skills
// folder; the first skill of a name (case-sensitive) wins.
std::vector<DiscoveredSkill> discover_skills(const std::vector<std::filesystem::path>& roots,
                                             const std::filesystem::path& user_dir);
std::vector<DiscoveredSkill> discover_skills(const std::vector<std::filesystem::path>& roots);

// The first skill whose name equals the row's name or id, or whose folder's name equals the id.
const DiscoveredSkill* find_discovered_skill(const std::vector<DiscoveredSkill>& skills, std::string_view id,
                                             std::string_view name);

}  // namespace kestrune::tools
