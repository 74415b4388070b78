// Whole-file writes of the app's own files in its data folders: user-only (0600), flushed to the
// disk, and replaced through a temporary sibling that a rename moves over the target, so that a
// reader sees the old file or the new one, never a part.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::desktop {

// Writes all bytes to a new or truncated file (mode 0600) and flushes it. Errors carry the
// system's message and kind "io".
core::Status write_file_synced(const std::filesystem::path& path, std::string_view bytes);

enum class TempOnFailedRename { keep, remove };

// Writes `bytes` to the sibling named like the target with its extension replaced by
// "json.tmp" ("manifest.json" -> "manifest.json.tmp"), then renames that over the target. A
// failed write leaves the target untouched; after a failed rename the temporary file is kept or
// removed as asked.
core::Status replace_file_via_json_tmp(const std::filesystem::path& target, std::string_view bytes,
                                       TempOnFailedRename on_failure);

// The temporary sibling used above.
std::filesystem::path json_tmp_path(const std::filesystem::path& target);

}  // namespace kestrune::desktop
