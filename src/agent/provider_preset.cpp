/*
 * Carries a provider and its models between the database and a JSON document in both directions.
 * Export reads the rows and passes their stored JSON texts through redaction on the way out.
 * Import checks all provider fields before its first write, creates the provider, uses the new id
 * to insert the models one after another, and finally reads the provider back. The steps of an
 * import are separate store calls, so an error returned after the creation does not mean that
 * nothing was stored.
 */
#include "agent/provider_preset.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "agent/provider_validation.hpp"
#include "core/ignore_error.hpp"
#include "core/json.hpp"
#include "db/repository/provider_key.hpp"
#include "security/redact.hpp"

namespace kestrune::agent {

namespace {

using nlohmann::json;

// Written into each exported document; import does not read it, so raising the number changes
// nothing on that side.
constexpr int kPresetVersion = 1;

// A stored JSON text as the document carries it: redacted, compact, members sorted; null when
// absent or not JSON.
json preset_masked_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    // The last argument turns exceptions off: bad text comes back as a discarded value, which must
    // be tested before use.
    auto parsed = json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return nullptr;
    return core::json::dump(security::redact_json(parsed));
}

// Absent values are written as an explicit null, so the member is present in the document either
// way.
json preset_optional(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

// Zero is a value here and stays 0; only an absent number becomes null.
json preset_optional(const std::optional<uint32_t>& value) {
    return value ? json(*value) : json(nullptr);
}

// A non-negative integer that fits in 32 bits; anything else (negative, fractional, 2^32 or more,
// not a number) gives nothing.
std::optional<uint32_t> preset_u32(const json& object, const char* key) {
    auto it = object.find(key);
    // Holds for signed and unsigned integers alike, but 3.0 is stored as floating point and gives
    // nothing.
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // Unsigned values are read as such, because one above the signed 64-bit range would not
    // survive the signed read below. 4294967295 is accepted, 4294967296 is not.
    if (it->is_number_unsigned()) {
        const auto value = it->get<uint64_t>();
        if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
        return static_cast<uint32_t>(value);
    }
    // The parser stores non-negative integers as unsigned, so parsed documents bring only negative
    // numbers here; a document built in code can also bring positive signed ones.
    const auto value = it->get<int64_t>();
    if (value < 0 || value > int64_t{std::numeric_limits<uint32_t>::max()}) return std::nullopt;
    return static_cast<uint32_t>(value);
}

// The member names must stay those that preset_read_model looks up. A renamed optional member
// would be dropped on import without an error.
json preset_model_entry(const db::Model& model) {
    return json{{"model_key", model.model_key},
                {"display_name", model.display_name},
                {"endpoint_mode", domain::as_str(model.endpoint_mode)},
                {"endpoint_path", preset_optional(model.endpoint_path)},
                {"context_window_tokens", preset_optional(model.context_window_tokens)},
                {"max_output_tokens", preset_optional(model.max_output_tokens)},
                {"reasoning_effort", preset_optional(model.reasoning_effort)},
                {"request_overrides_json", preset_masked_text(model.request_overrides_json)},
                {"request_headers_json", preset_masked_text(model.request_headers_json)}};
}

// One model entry read leniently; "missing model_key" / "missing display_name" when the entry
// cannot name a model.
core::Result<db::NewModel> preset_read_model(const json& entry, const std::string& provider_id) {
    // Something that is not an object is reported as lacking its first required member.
    if (!entry.is_object()) return core::fail("missing model_key");
    auto model_key = core::json::string_member(entry, "model_key");
    if (!model_key) return core::fail("missing model_key");
    auto display_name = core::json::string_member(entry, "display_name");
    if (!display_name) return core::fail("missing display_name");
    db::NewModel model;
    model.provider_id = provider_id;
    model.model_key = std::move(*model_key);
    model.display_name = std::move(*display_name);
    auto mode_text = core::json::string_member(entry, "endpoint_mode");
    // An absent, mistyped or unknown mode does not refuse the entry; all three end as
    // ChatCompletions.
    auto mode = mode_text ? domain::parse_endpoint_mode(*mode_text) : std::nullopt;
    model.endpoint_mode = mode.value_or(domain::EndpointMode::ChatCompletions);
    model.endpoint_path = core::json::string_member(entry, "endpoint_path");
    model.context_window_tokens = preset_u32(entry, "context_window_tokens");
    model.max_output_tokens = preset_u32(entry, "max_output_tokens");
    model.reasoning_effort = core::json::string_member(entry, "reasoning_effort");
    // Stored as given: each provider client leaves out protected members when it merges overrides.
    model.request_overrides_json = core::json::string_member(entry, "request_overrides_json");
    model.request_headers_json = core::json::string_member(entry, "request_headers_json");
    // Headers that fail validation are dropped and the model is kept, so an entry with too many
    // headers still imports, without any of them.
    if (model.request_headers_json && !validate_custom_headers(model.request_headers_json)) {
        model.request_headers_json.reset();
    }
    return model;
}

}  // namespace

core::Result<json> export_provider_preset(db::Pool& pool, const std::string& provider_id) {
    // TRY passes on a failure of the store; a provider that does not exist is a successful read
    // with an empty optional, hence the second test.
    auto provider = TRY(db::get_provider(pool, provider_id));
    if (!provider) return core::fail("provider not found");
    auto models = TRY(db::select_models(pool, provider_id));
    json entries = json::array();
    for (const auto& model : models) entries.push_back(preset_model_entry(model));
    return json{{"version", kPresetVersion},
                {"provider",
                 {{"name", provider->name},
                  {"protocol", domain::as_str(provider->protocol)},
                  {"base_url", provider->base_url},
                  {"timeout_ms", provider->timeout_ms},
                  {"max_retries", provider->max_retries},
                  {"default_headers_json", preset_masked_text(provider->default_headers_json)}}},
                {"models", std::move(entries)}};
}

core::Result<db::Provider> import_provider_preset(db::Pool& pool, const json& preset,
                                                  const std::optional<std::string>& api_key) {
    // The presence test also protects the next line: the constant subscript operator must not be
    // given a key that is absent.
    if (!preset.is_object() || !preset.contains("provider")) return core::fail("invalid preset format");
    const json& source = preset["provider"];
    if (!source.is_object()) return core::fail("missing name");
    auto name = core::json::string_member(source, "name");
    if (!name) return core::fail("missing name");
    auto protocol_text = core::json::string_member(source, "protocol");
    if (!protocol_text) return core::fail("missing protocol");
    auto base_url = core::json::string_member(source, "base_url");
    if (!base_url) return core::fail("missing base_url");
    // Numbers are read leniently, unlike the three texts above: a timeout of -1 or "500" gives the
    // default instead of an error.
    const uint32_t timeout_ms = preset_u32(source, "timeout_ms").value_or(kPresetDefaultTimeoutMs);
    const uint32_t max_retries = preset_u32(source, "max_retries").value_or(kPresetDefaultMaxRetries);
    auto protocol = domain::parse_provider_protocol(*protocol_text);
    if (!protocol) return core::fail("invalid protocol");

    db::NewProviderWithKey row;
    row.provider.name = std::move(*name);
    row.provider.protocol = *protocol;
    row.provider.base_url = std::move(*base_url);
    row.provider.timeout_ms = timeout_ms;
    row.provider.max_retries = max_retries;
    // The key travels in the same row as the provider, so one store call creates both.
    row.api_key = api_key;
    const std::string provider_id = TRY(db::create_provider_with_key(pool, row));

    auto models = preset.find("models");
    // A document whose models are absent or not an array still imports, as a provider without
    // models.
    if (models != preset.end() && models->is_array()) {
        for (const auto& entry : *models) {
            // A malformed entry and a refused insert end differently. If the second of three
            // entries lacks display_name, the first stays stored, the third is never read and the
            // caller gets the error; if the store refuses the second, the third is still tried.
            const db::NewModel model = TRY(preset_read_model(entry, provider_id));
            core::ignore_error(db::insert_model(pool, model),
                               "preset model refused by the store (a duplicate, say); skipped, the import goes on");
        }
    }
    // Read again so that the caller gets the row as the store holds it, not the values that were
    // sent.
    auto stored = TRY(db::get_provider(pool, provider_id));
    if (!stored) return core::fail(std::string(db::kProviderNotFoundAfterInsertText));
    return std::move(*stored);
}

}  // namespace kestrune::agent
