// Provider presets: one provider's connection settings and its models as a JSON document without
// the API key, to be imported again as a new provider. Export masks every secret-looking value
// inside the stored JSON texts; import makes the provider (with a credential when a key is given
// beside the document) and the listed models.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "core/result.hpp"
#include "db/repository/provider.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

// Taken when the document's timeout_ms / max_retries is absent or not a non-negative integer
// below 2^32.
inline constexpr uint32_t kPresetDefaultTimeoutMs = 30000;
inline constexpr uint32_t kPresetDefaultMaxRetries = 3;

// {"version": 1, "provider": {name, protocol, base_url, timeout_ms, max_retries,
// default_headers_json}, "models": [oldest first]}; stored JSON texts are redacted and written
// compact with sorted members (a text that is not JSON gives null). `provider_id` is in stored
// form. Never holds the key, the credential, ids, the brand, rates, enabled or times.
core::Result<nlohmann::json> export_provider_preset(db::Pool& pool, const std::string& provider_id);

// Checks the document ("invalid preset format", "missing name", "missing protocol", "missing
// base_url", "invalid protocol"), then creates the provider with the key as create_provider does
// (a refused provider leaves no credential behind), then the models in order, read leniently: a
// model whose insert is refused is skipped, an entry without a string model_key or display_name
// ends the import with "missing model_key" / "missing display_name" (what came before stays).
// Gives the stored provider.
core::Result<db::Provider> import_provider_preset(db::Pool& pool, const nlohmann::json& preset,
                                                  const std::optional<std::string>& api_key);

}  // namespace kestrune::agent
