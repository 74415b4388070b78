// The `app_settings` table: key/value settings changed from the interface, the key of the
// one-time brand backfill marker, and the per-workspace tool whitelists (tools that run without
// asking in that workspace).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/connection.hpp"
#include "db/store_env.hpp"

namespace kestrune::db {

class Pool;

// The settings key of the one-time brand backfill marker.
inline constexpr std::string_view kProviderBrandBackfillKey = "provider_brand_backfill_v1";

struct AppSetting {
    std::string key;
    std::string value;
    int64_t updated_at_ms = 0;

    bool operator==(const AppSetting&) const = default;
};

core::Result<std::optional<AppSetting>> get_app_setting(Pool& pool, std::string_view key);
// Sets value and updated_at_ms (now), inserting the row when missing.
core::Status upsert_app_setting(Pool& pool, std::string_view key, std::string_view value, const StoreEnv& env = {});
// Rows under this key (0 or 1).
core::Result<int64_t> count_app_settings(Pool& pool, std::string_view key);
// Removes the row; a missing key is not an error. Gives the number of rows removed.
core::Result<int64_t> delete_app_setting(Pool& pool, std::string_view key);

// The whitelist of a workspace is stored under this prefix and the workspace path exactly as given.
inline constexpr std::string_view kToolWhitelistKeyPrefix = "tool_whitelist:";
// The stored list for the path (empty when never saved); a stored value that is not a JSON array
// of texts fails with the parser's text.
core::Result<std::vector<std::string>> get_tool_whitelist(Pool& pool, std::string_view workspace_path);
// Stores the list as a compact JSON array, order and duplicates kept.
core::Status set_tool_whitelist(Pool& pool, std::string_view workspace_path, const std::vector<std::string>& tools,
                                const StoreEnv& env = {});
// Appends the name to the stored list unless it is there already, in one write transaction; a
// stored value that cannot be read is left as it is and the call fails.
core::Status add_to_tool_whitelist(Pool& pool, std::string_view workspace_path, std::string_view tool,
                                   const StoreEnv& env = {});

}  // namespace kestrune::db
