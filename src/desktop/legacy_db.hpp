// Where the store's database file is, and the one-time move of a database that older releases
// kept in the app-data folder (or the former identifier's folder beside it) into the data root:
// copy, header check, integrity check of the copy, atomic rename and a marker recording the move.
// The old file is only ever read.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::desktop {

inline constexpr std::string_view kLegacyIdentifierFolder = "com.zuv.desktop";
inline constexpr std::string_view kLegacyDatabaseName = "zuv.sqlite3";

inline constexpr std::string_view kLegacyMissingText = "legacy database does not exist: ";
inline constexpr std::string_view kLegacyCopyFailedText = "copy legacy database failed: ";
inline constexpr std::string_view kLegacySidecarFailedText = "copy SQLite sidecar failed: ";
inline constexpr std::string_view kLegacyNotSqliteText = "legacy file is not a SQLite database";
inline constexpr std::string_view kLegacyRenameFailedText = "rename migrated database into place failed: ";
inline constexpr std::string_view kLegacyMarkerFailedText = "write migration marker failed: ";
inline constexpr std::string_view kLegacyMovedLog = "migrated database into the Kestrune home directory";
inline constexpr std::string_view kLegacyMoveFailedLog =
    "database migration to the Kestrune home directory failed; falling back to the legacy database path";

// The former identifier's folder beside the app-data folder, when it exists and is not the
// app-data folder itself.
std::optional<std::filesystem::path> legacy_data_dir(const std::filesystem::path& app_data_dir);

// Chooses the database the store opens: data_root/kestrune.sqlite3 when it exists or nothing older
// is found; otherwise moves the first legacy candidate in. Never fails: a failed move is logged
// and the legacy path answered, so the next start tries again.
std::filesystem::path migrate_legacy_database(const std::filesystem::path& data_root,
                                              const std::filesystem::path& app_data_dir);

core::Status copy_legacy_database(const std::filesystem::path& source, const std::filesystem::path& target);

core::Status write_migration_marker(const std::filesystem::path& temp_marker, const std::filesystem::path& source,
                                    const std::filesystem::path& target, const std::filesystem::path& marker);

}  // namespace kestrune::desktop
