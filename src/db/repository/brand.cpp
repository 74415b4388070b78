#include "db/repository/brand.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <fmt/format.h>

#include "core/log.hpp"
#include "db/pool.hpp"
#include "db/repository/provider.hpp"
#include "db/repository/settings.hpp"
#include "db/svg_sanitizer.hpp"

// The icon markup linked in by brands/brands.S.
#define KESTRUNE_BRAND_SYMBOLS(name)              \
    extern "C" const char kestrune_brand_##name##_begin[]; \
    extern "C" const char kestrune_brand_##name##_end[];
KESTRUNE_BRAND_SYMBOLS(openai)
KESTRUNE_BRAND_SYMBOLS(anthropic)
KESTRUNE_BRAND_SYMBOLS(google)
KESTRUNE_BRAND_SYMBOLS(deepseek)
KESTRUNE_BRAND_SYMBOLS(qwen)
KESTRUNE_BRAND_SYMBOLS(kimi)
KESTRUNE_BRAND_SYMBOLS(minimax)
KESTRUNE_BRAND_SYMBOLS(zhipu)
KESTRUNE_BRAND_SYMBOLS(mistral)
KESTRUNE_BRAND_SYMBOLS(meta)
KESTRUNE_BRAND_SYMBOLS(moonshot)
KESTRUNE_BRAND_SYMBOLS(groq)
KESTRUNE_BRAND_SYMBOLS(openrouter)
KESTRUNE_BRAND_SYMBOLS(xai)
KESTRUNE_BRAND_SYMBOLS(ollama)
KESTRUNE_BRAND_SYMBOLS(generic)
#undef KESTRUNE_BRAND_SYMBOLS

namespace kestrune::db {

namespace brand_repo_detail {

std::string_view embedded_icon(const char* begin, const char* end) {
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

#define KESTRUNE_BRAND_ICON(name) embedded_icon(kestrune_brand_##name##_begin, kestrune_brand_##name##_end)

const std::array<BuiltinBrand, 16>& catalogue() {
    using domain::ProviderProtocol;
    static const std::array<BuiltinBrand, 16> brands{{
        {"openai", "OpenAI", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(openai)},
        {"anthropic", "Anthropic", ProviderProtocol::Anthropic, KESTRUNE_BRAND_ICON(anthropic)},
        {"google", "Google", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(google)},
        {"deepseek", "DeepSeek", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(deepseek)},
        {"qwen", "Qwen", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(qwen)},
        {"kimi", "Kimi", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(kimi)},
        {"minimax", "MiniMax", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(minimax)},
        {"zhipu", "Zhipu AI", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(zhipu)},
        {"mistral", "Mistral", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(mistral)},
        {"meta", "Meta", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(meta)},
        {"moonshot", "Moonshot", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(moonshot)},
        {"groq", "Groq", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(groq)},
        {"openrouter", "OpenRouter", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(openrouter)},
        {"xai", "xAI", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(xai)},
        {"ollama", "Ollama", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(ollama)},
        {"generic", "Generic", ProviderProtocol::OpenAi, KESTRUNE_BRAND_ICON(generic)},
    }};
    return brands;
}

#undef KESTRUNE_BRAND_ICON

}  // namespace brand_repo_detail

std::span<const BuiltinBrand> builtin_brands() { return brand_repo_detail::catalogue(); }

core::Result<ProviderBrand> decode_provider_brand_row(const Row& row) {
    ProviderBrand out;
    out.id = TRY(row.text("id"));
    out.display_name = TRY(row.text("display_name"));
    out.default_protocol =
        TRY(row.enumeration("default_protocol", &domain::parse_provider_protocol, kInvalidDefaultProtocolText));
    out.icon_svg = TRY(row.text("icon_svg"));
    out.icon_hash = TRY(row.text("icon_hash"));
    out.builtin = TRY(row.flag("builtin"));
    out.enabled = TRY(row.flag("enabled"));
    out.created_at_ms = TRY(row.int64("created_at_ms"));
    out.updated_at_ms = TRY(row.int64("updated_at_ms"));
    return out;
}

nlohmann::ordered_json serialize_provider_brand(const ProviderBrand& brand) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = brand.id;
    out["display_name"] = brand.display_name;
    out["default_protocol"] = domain::as_str(brand.default_protocol);
    out["icon_svg"] = brand.icon_svg;
    out["icon_hash"] = brand.icon_hash;
    out["builtin"] = brand.builtin;
    out["enabled"] = brand.enabled;
    return out;
}

core::Result<std::optional<ProviderBrand>> get_provider_brand(Pool& pool, std::string_view id) {
    return pool.query_opt("SELECT * FROM provider_brands WHERE id = ?", {id}, decode_provider_brand_row);
}

core::Status upsert_provider_brand(Pool& pool, const ProviderBrand& b) {
    TRY(pool.execute(
        "INSERT OR REPLACE INTO provider_brands (id, display_name, default_protocol, icon_svg, icon_hash, builtin, "
        "enabled, created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {b.id, b.display_name, domain::as_str(b.default_protocol), b.icon_svg, b.icon_hash, b.builtin, b.enabled,
         b.created_at_ms, b.updated_at_ms}));
    return {};
}

core::Result<std::vector<ProviderBrand>> select_provider_brands(Pool& pool) {
    return pool.query_all("SELECT * FROM provider_brands ORDER BY builtin DESC, display_name", {},
                          decode_provider_brand_row);
}

core::Result<std::size_t> seed_builtin_brands(Pool& pool, const StoreEnv& env) {
    std::size_t inserted = 0;
    for (const auto& entry : builtin_brands()) {
        auto icon = sanitize_svg_icon(entry.icon_svg);
        if (!icon) {
            return core::fail(
                fmt::format(fmt::runtime(kSanitizeBuiltinBrandFailedText), entry.id, icon.error().message()));
        }
        const int64_t now = env.now_ms();
        auto stored = TRY(get_provider_brand(pool, entry.id));
        ProviderBrand row{std::string(entry.id), std::string(entry.display_name), entry.default_protocol,
                          icon->svg, icon->hash, true, true, now, now};
        if (!stored) {
            TRY(upsert_provider_brand(pool, row));
            ++inserted;
            continue;
        }
        // A row the user took over, or one whose icon is current, stays as it is.
        if (!stored->builtin || stored->icon_hash == icon->hash) continue;
        core::log::info(kBrandLogTarget, "refreshing builtin brand icon", {{"brand", entry.id}});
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
        if (provider.brand_id) continue;
        auto models = TRY(select_models(pool, provider.id));
        std::vector<std::string> model_keys;
        model_keys.reserve(models.size());
        for (const auto& model : models) model_keys.push_back(model.model_key);

        auto inferred = domain::infer_provider_brand(provider.name, provider.base_url, model_keys);
        if (!inferred) continue;
        auto brand = TRY(get_provider_brand(pool, *inferred));
        if (!brand || !brand->enabled) continue;

        // Only the brand column: the backfill is not a user's change of the provider, so its
        // test runs stay current.
        TRY(pool.execute("UPDATE providers SET brand_id = ?, updated_at_ms = ? WHERE id = ?",
                         {*inferred, env.now_ms(), provider.id}));
        assigned.emplace_back(provider.name, *inferred);
    }
    TRY(upsert_app_setting(pool, kProviderBrandBackfillKey, fmt::format("applied={}", assigned.size()), env));
    return assigned;
}

}  // namespace kestrune::db
