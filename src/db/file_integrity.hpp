// The integrity check of a database file that is not (yet) the store: a copy being moved in from
// an older data folder, or one already there. The file is opened as it is, with none of the
// store's settings, and closed again.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::db {

inline constexpr std::string_view kFileIntegrityOpenFailedText = "SQLite open failed: ";
inline constexpr std::string_view kFileIntegrityRunFailedText = "SQLite integrity check failed: ";
inline constexpr std::string_view kFileIntegrityReturnedText = "SQLite integrity check returned ";

// Runs PRAGMA integrity_check; anything but "ok" is an error carrying what it returned.
core::Status check_file_integrity(const std::filesystem::path& path);

}  // namespace kestrune::db
