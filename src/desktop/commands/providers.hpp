// Provider commands: the catalogue of configured model services and their API keys
// (list_providers, create_provider, update_provider, delete_provider, reveal_provider_api_key,
// get_api_key_mask, list_provider_brands), provider presets (export_provider_preset,
// import_provider_preset) and the models a service itself lists (list_remote_models,
// list_remote_models_by_config). Keys live in the credential store; the store keeps only where a
// key lives and its display mask.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"
#include "core/result.hpp"
#include "db/repository/provider.hpp"

namespace kestrune::desktop {

class Dispatcher;

// The stored provider `id`: "provider not found" when there is none, a store failure in the
// commands' wording. The model commands look up a model's provider with it too.
core::Result<db::Provider> stored_provider(db::Pool& pool, const std::string& id);

// The "input" of create_provider.
struct CreateProviderInput {
    std::string name;
    std::string protocol;
    std::string base_url;
    std::optional<std::string> api_key;
    std::optional<std::string> default_headers_json;
    uint32_t timeout_ms = 0;
    uint32_t max_retries = 0;
    std::optional<uint32_t> max_parallelism;
    std::optional<double> requests_per_second;
    std::optional<std::string> brand_id;
};
KESTRUNE_RECORD(CreateProviderInput)

// The "input" of update_provider: a patch; absent or null keeps the stored value.
struct UpdateProviderInput {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;
    std::optional<std::string> default_headers_json;
    std::optional<uint32_t> timeout_ms;
    std::optional<uint32_t> max_retries;
    std::optional<bool> enabled;
    std::optional<uint32_t> max_parallelism;
    std::optional<double> requests_per_second;
    std::optional<std::string> brand_id;
};
KESTRUNE_RECORD(UpdateProviderInput)

void register_providers(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
