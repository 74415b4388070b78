// The enabled skills brought into a turn: their block of the system prompt and the tools they
// allow. Both read the enabled rows of the store afresh on every call and never fail: a store
// failure is logged and counts as no skill.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/workspace_root.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

inline constexpr std::string_view kSkillBlockLoadFailedLog = "failed to load enabled skills; skipping skill injection";
inline constexpr std::string_view kSkillToolsLoadFailedLog =
    "failed to load enabled skills; skipping skill allowed-tools merge";

// Where skills are looked for: the workspace root of the turn (project skills; none without a
// root) and the user skills folder.
struct SkillPlaces {
    std::optional<tools::WorkspaceRoot> workspace_root;
    std::filesystem::path user_dir;
};

// Each enabled skill, in row order: its user "SKILL.md" when that reads and parses, else the
// matching discovered skill when its body is not empty. The folders are scanned at most once,
// only when a row needs it and only with a workspace root. Empty when no skill contributes.
std::string load_skill_prompt_block(db::Pool& pool, const SkillPlaces& places);

// The trimmed allowed tools of the discovered skills that match the enabled rows, each once in
// order of first appearance. No scan at all when no skill is enabled.
std::vector<std::string> load_skill_allowed_tools(db::Pool& pool, const SkillPlaces& places);

// Appends each tool the grants do not hold yet, in order.
void merge_skill_tools(std::vector<std::string>& grants, const std::vector<std::string>& skill_tools);

}  // namespace kestrune::agent
