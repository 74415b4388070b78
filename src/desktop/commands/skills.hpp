// The skill commands: the skills found on disk listed and switched by name, and the rows of the
// `skills` table (installed or switched skills) listed, read, switched, installed and removed by
// id. Installed skills live in the user skills folder, one folder per row id; an id that is not
// one plain folder name never reaches the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::db {
class Pool;
struct Skill;
}

namespace kestrune::desktop {

class Dispatcher;

inline constexpr std::string_view kSkillNameEmptyText = "skill name is empty";
inline constexpr std::string_view kSkillNotFoundText = "skill not found";
inline constexpr std::string_view kSkillFileRequiredText = "skillFileRequired";
inline constexpr std::string_view kInvalidSkillIdText = "invalid skill id";
inline constexpr std::size_t kSkillSlugMaxBytes = 64;
inline constexpr int kSkillSlugLastNumber = 999;

// The folder name a skill's name gives: ASCII letters and digits lower-cased, "_" kept, every
// run of other characters one "-" (none at the start), no trailing "-" or "_", "skill" when
// nothing is left, at most 64 bytes.
std::string skill_slug(std::string_view name);

// The row as JSON, keys in byte order; members of `extra` replace members of the same key.
nlohmann::json skill_summary_json(const db::Skill& skill, const nlohmann::json* extra = nullptr);

// Where the commands find things: the store and the user skills folder.
struct SkillStore {
    db::Pool& pool;
    std::filesystem::path user_dir;
};

// The discovered skills of the given workspace (trimmed; blank means every registered one),
// each with its switch, sorted by the lower-cased name.
core::Result<nlohmann::json> list_skills(const SkillStore& store, const std::optional<tools::WorkspaceRoot>& workspace);
// Switches the rows of that id or name; with none, inserts the discovered skill of that name or
// folder (or a bare row of the name).
core::Status set_skill_enabled(const SkillStore& store, std::string_view name, bool enabled);
core::Result<nlohmann::json> list_skill_rows(const SkillStore& store);
// The row with the heading, body and path of its user file.
core::Result<nlohmann::json> get_skill_file(const SkillStore& store, std::string_view id);
core::Status set_skill_row_enabled(const SkillStore& store, std::string_view id, bool enabled);
// Deletes the row, then the user folder of the id (a link is removed as a link).
core::Status remove_skill(const SkillStore& store, std::string_view id);
// Copies a "SKILL.md" into the user skills folder and stores its row; the installed row.
core::Result<nlohmann::json> install_skill(const SkillStore& store, std::string_view source_path);

void register_skills(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
