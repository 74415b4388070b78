/*
 * Stores provider brands, brings the built-in ones in line with the catalogue compiled into the
 * program, and assigns brands to providers that have none. Seeding sanitises each catalogue icon
 * and compares its hash with the stored row to decide between insert, refresh and skip. The
 * backfill accepts only brands found in the table, so seeding has to come before it; on an empty
 * table it would assign nothing and still set its marker.
 */
#include "db/repository/brand.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <array>

#include "core/log.hpp"
#include "core/record_impl.hpp"
#include "db/pool.hpp"
#include "db/repository/app_setting.hpp"
#include "db/repository/provider.hpp"
#include "db/row_columns.hpp"
#include "domain/builtin_brands.hpp"
#include "security/svg_sanitizer.hpp"

namespace kestrune::db {

KESTRUNE_ROW_DECODER(decode_provider_brand_row, ProviderBrand, id, display_name,
                     (default_protocol, kStrict, kInvalidDefaultProtocolText), icon_svg, icon_hash, builtin, enabled,
                     created_at_ms, updated_at_ms)

// The JSON form leaves out the two times.
KESTRUNE_RECORD_FIELDS(ProviderBrand, id, display_name, default_protocol, icon_svg, icon_hash, builtin, enabled)

nlohmann::ordered_json serialize_provider_brand(const ProviderBrand& brand) {
    return core::json::to_ordered(brand);
}

core::Result<std::optional<ProviderBrand>> get_provider_brand(Pool& pool, std::string_view id) {
    return pool.query_opt("SELECT * FROM provider_brands WHERE id = ?", {id}, decode_provider_brand_row);
}

// REPLACE removes the old row and inserts a new one, so nothing of the old row survives by itself.
// A caller that wants to keep the enabled flag or the creation time must copy them into `b` first.
core::Status upsert_provider_brand(Pool& pool, const ProviderBrand& b) {
    TRY(pool.execute(
        "INSERT OR REPLACE INTO provider_brands (id, display_name, default_protocol, icon_svg, icon_hash, builtin, "
        "enabled, created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {b.id, b.display_name, domain::as_str(b.default_protocol), b.icon_svg, b.icon_hash, b.builtin, b.enabled,
         b.created_at_ms, b.updated_at_ms}));
    return {};
}

core::Result<std::vector<ProviderBrand>> select_provider_brands(Pool& pool) {
    // `builtin` is stored as a number, so descending order puts 1, the built-in brands, before 0.
    return pool.query_all("SELECT * FROM provider_brands ORDER BY builtin DESC, display_name", {},
                          decode_provider_brand_row);
}

core::Result<std::size_t> seed_builtin_brands(Pool& pool, const StoreEnv& env) {
    std::size_t inserted = 0;
    for (const auto& entry : domain::builtin_brands()) {
        // The hash is taken from the sanitised result, the same form that is stored, so a later
        // start with an unchanged icon finds equal hashes and writes nothing.
        auto icon = security::sanitize_svg_icon(entry.icon_svg);
        if (!icon) {
            return core::fail(
                fmt::format(fmt::runtime(kSanitizeBuiltinBrandFailedText), entry.id, icon.error().message()));
        }
        const int64_t now = env.now_ms();
        auto stored = TRY(get_provider_brand(pool, entry.id));
        ProviderBrand row{std::string(entry.id),
                          std::string(entry.display_name),
                          entry.default_protocol,
                          icon->svg,
                          icon->hash,
                          true,
                          true,
                          now,
                          now};
        if (!stored) {
            TRY(upsert_provider_brand(pool, row));
            ++inserted;
            continue;
        }
        // A row the user took over, or one whose icon is current, stays as it is.
        if (!stored->builtin || stored->icon_hash == icon->hash) continue;
        core::log::info(kBrandLogTarget, "refreshing builtin brand icon", {{"brand", entry.id}});
        // `row` was filled as for a new brand. These two values are carried over so that a brand
        // the user disabled stays disabled and keeps its age; name, protocol and icon come from
        // the catalogue.
        row.enabled = stored->enabled;
        row.created_at_ms = stored->created_at_ms;
        TRY(upsert_provider_brand(pool, row));
    }
    return inserted;
}

core::Result<std::vector<std::pair<std::string, std::string>>> backfill_provider_brands(Pool& pool,
                                                                                        const StoreEnv& env) {
    std::vector<std::pair<std::string, std::string>> assigned;
    if (TRY(get_app_setting(pool, kProviderBrandBackfillKey))) return assigned;

    auto providers = TRY(select_providers(pool));
    for (const auto& provider : providers) {
        // Also makes a repeated run after an error cheap: providers that already got their brand
        // are passed over, and the returned pairs cover only the current run.
        if (provider.brand_id) continue;
        auto models = TRY(select_models(pool, provider.id));
        std::vector<std::string> model_keys;
        model_keys.reserve(models.size());
        for (const auto& model : models) model_keys.push_back(model.model_key);

        auto inferred = domain::infer_provider_brand(provider.name, provider.base_url, model_keys);
        if (!inferred) continue;
        auto brand = TRY(get_provider_brand(pool, *inferred));
        // The inferred id must exist as an enabled row. Otherwise the provider stays without a
        // brand, and the marker keeps later starts from trying it again.
        if (!brand || !brand->enabled) continue;

        // Only the brand column: the backfill is not a user's change of the provider, so its
        // test runs stay current.
        TRY(pool.execute("UPDATE providers SET brand_id = ?, updated_at_ms = ? WHERE id = ?",
                         {*inferred, env.now_ms(), provider.id}));
        assigned.emplace_back(provider.name, *inferred);
    }
    // Written last, so any earlier error leaves the backfill open. It is written even when nothing
    // matched: three assignments give "applied=3", none gives "applied=0", and both end it.
    TRY(upsert_app_setting(pool, kProviderBrandBackfillKey, fmt::format("applied={}", assigned.size()), env));
    return assigned;
}

}  // namespace kestrune::db
