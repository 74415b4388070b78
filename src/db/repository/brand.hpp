// Provider brands: the display identity (name and monochrome icon) shown beside a provider,
// independent of the protocol it is called with. Sixteen brands ship with the executable and are
// seeded at every start through the icon sanitiser; once per database, providers without a brand
// are given one by inference.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record.hpp"
#include "core/result.hpp"
#include "db/connection.hpp"
#include "db/repository/session.hpp"
#include "domain/provider.hpp"

namespace kestrune::db {

class Pool;

inline constexpr std::string_view kInvalidDefaultProtocolText = "invalid default_protocol";
inline constexpr std::string_view kSanitizeBuiltinBrandFailedText = "sanitize builtin brand {} failed: {}";
inline constexpr std::string_view kBrandLogTarget = "kestrune_db::repository::provider";

struct ProviderBrand {
    std::string id;
    std::string display_name;
    domain::ProviderProtocol default_protocol = domain::ProviderProtocol::OpenAi;
    // Sanitised SVG markup and the lower-case hex SHA-256 of it.
    std::string icon_svg;
    std::string icon_hash;
    bool builtin = false;
    bool enabled = true;
    int64_t created_at_ms = 0;
    int64_t updated_at_ms = 0;

    bool operator==(const ProviderBrand&) const = default;
};
KESTRUNE_RECORD(ProviderBrand)

// Columns by name; builtin/enabled true for any non-zero value; "invalid default_protocol" for a
// protocol text outside the two.
core::Result<ProviderBrand> decode_provider_brand_row(const Row& row);

// The brand as the interface receives it: "id", "display_name", "default_protocol", "icon_svg",
// "icon_hash", "builtin", "enabled" in this order (the times are not sent).
nlohmann::ordered_json serialize_provider_brand(const ProviderBrand& brand);

core::Result<std::optional<ProviderBrand>> get_provider_brand(Pool& pool, std::string_view id);
// Inserts all nine columns; a row with the same id is replaced as a whole.
core::Status upsert_provider_brand(Pool& pool, const ProviderBrand& brand);
// Every brand, built-in ones first, then by display name; the first row that fails to decode
// fails the list.
core::Result<std::vector<ProviderBrand>> select_provider_brands(Pool& pool);

// Inserts each missing built-in brand (enabled) and refreshes the icon of a stored built-in
// brand whose hash differs, keeping its enabled flag and creation time; rows marked not
// built-in are left alone. Gives the number inserted. A catalogue icon the sanitiser refuses
// stops the seeding with "sanitize builtin brand <id> failed: <reason>"; earlier brands stay.
core::Result<std::size_t> seed_builtin_brands(Pool& pool, const StoreEnv& env = {});

// Once per database (marker setting "provider_brand_backfill_v1" = "applied=<n>"): gives every
// provider without a brand the enabled brand inferred from its name, base URL and model keys.
// Gives the (provider name, brand id) pairs assigned; an error leaves the marker unwritten so
// the next start tries again.
core::Result<std::vector<std::pair<std::string, std::string>>> backfill_provider_brands(Pool& pool,
                                                                                        const StoreEnv& env = {});

}  // namespace kestrune::db
