// Looking after the store from the data page of the settings: db_stats, db_integrity_check,
// db_vacuum, db_backup and cleanup_old_data, and export_diagnostics (a redacted bundle of
// configuration, health and recent activity for support).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace kestrune::desktop {

class Dispatcher;
struct AppState;

inline constexpr uint64_t kCleanupDefaultMaxAgeDays = 90;
inline constexpr int64_t kCleanupDayMs = 86'400'000;
inline constexpr std::string_view kCleanupAgeTooLargeText = "maxAgeDays is too large";
// The bundle's platform: the word the hardware profile uses for this system.
inline constexpr std::string_view kDiagnosticsPlatform = "linux";
inline constexpr int kDiagnosticsVersion = 1;

// Marks deleted the archived sessions whose last activity is older than the age (90 days without
// one); gives the number matched. An age whose span in milliseconds leaves the 64-bit range fails.
core::Result<int64_t> cleanup_old_data(AppState& state, std::optional<uint64_t> max_age_days);
// {db_size_bytes, item_count, page_count, page_size, session_count}, keys in byte order.
core::Result<nlohmann::json> db_stats(AppState& state);
core::Result<std::string> db_integrity_check(AppState& state);
core::Status db_vacuum(AppState& state);
core::Status db_backup(AppState& state, std::string_view dest_path);

// The diagnostics bundle (keys in byte order at every depth). Sessions and the run log (events and
// model calls, and the last lines of the application's log file) only when asked for. No secret leaves: member names
// that name secrets are masked, prompts and bodies omitted, every text scanned for credentials, URLs lose their user
// info.
core::Result<nlohmann::json> export_diagnostics(AppState& state, bool include_sessions, bool include_logs);

void register_maintenance(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
