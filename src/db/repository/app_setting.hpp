// The `app_settings` table: key/value settings changed from the interface, and the key of the
// one-time brand backfill marker.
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

}  // namespace kestrune::db
