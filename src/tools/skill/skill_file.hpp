// How much of a skill is read, in one place: the size of a "SKILL.md" and how many entries of a
// skills folder are looked at. Installing, showing, discovering and prompting all read skill
// files through read_skill_file, so a file too large for one of them is too large for all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::tools {

// A skill is a page of instructions; 1 MiB leaves ample room and keeps a stray file (a log, a
// data dump named SKILL.md) out of replies and prompts.
inline constexpr std::uint64_t kSkillFileMaxBytes = 1024 * 1024;
// Entries of one skills folder that are looked at; the rest are left out (and logged once).
inline constexpr std::size_t kSkillsFolderMaxEntries = 1000;

// "SKILL.md is too large (50.0 MiB); a skill file may be at most 1 MiB."
inline constexpr std::string_view kSkillFileTooLargeText =
    "SKILL.md is too large ({}); a skill file may be at most 1 MiB.";
inline constexpr std::string_view kSkillFileNotRegularText = "SKILL.md is not a regular file.";

// The bytes of a skill file: a regular file (a link to one counts) of at most kSkillFileMaxBytes,
// checked before anything is read and again while reading (a file that grows is refused too).
// Other failures carry the system's text ("No such file or directory").
core::Result<std::string> read_skill_file(const std::filesystem::path& path);

// A byte count as the limit errors say it: "50.0 MiB", "1.2 KiB", "17 bytes".
std::string skill_size_text(std::uint64_t bytes);

}  // namespace kestrune::tools
