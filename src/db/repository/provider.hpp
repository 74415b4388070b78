// The provider catalogue: configured model services (`providers`), the records of their stored
// API keys (`provider_credentials`: where the key lives and a masked form, never the key) and
// the models each service offers (`models`), with their JSON forms for the user interface.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/field_list.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "db/connection.hpp"
#include "db/repository/session.hpp"
#include "domain/provider.hpp"

namespace kestrune::db {

class Pool;

inline constexpr std::string_view kInvalidProtocolText = "invalid protocol";
inline constexpr std::string_view kInvalidEndpointModeText = "invalid endpoint_mode";
inline constexpr std::string_view kProviderNotFoundAfterInsertText = "provider not found after insert";
inline constexpr std::string_view kModelNotFoundAfterInsertText = "model not found after insert";
inline constexpr std::string_view kCredentialNotFoundAfterInsertText = "credential not found after insert";

// Values of the columns added after the first schema, for rows that predate them.
inline constexpr uint32_t kDefaultMaxParallelism = 2;
inline constexpr double kDefaultRequestsPerSecond = 10.0;
// The smallest request rate a whole-record update or the model setter stores.
inline constexpr double kMinRequestsPerSecond = 0.1;

// The fields a provider is created with, shared by the stored row and the insert form.
#define KESTRUNE_PROVIDER_SETTINGS(F)                                                                      \
    F(std::string, name, )                                                                                 \
    F(domain::ProviderProtocol, protocol, domain::ProviderProtocol::OpenAi, kStrict, kInvalidProtocolText) \
    F(std::string, base_url, )                                                                             \
    F(std::optional<std::string>, credential_id, , kId)                                                    \
    F(std::optional<std::string>, brand_id, , kLenient)                                                    \
    F(std::optional<std::string>, default_headers_json, )                                                  \
    F(uint32_t, timeout_ms, 0)                                                                             \
    F(uint32_t, max_retries, 0)

struct Provider {
    std::string id;
    KESTRUNE_PROVIDER_SETTINGS(KESTRUNE_FIELD_MEMBER)
    uint32_t max_parallelism = kDefaultMaxParallelism;
    double requests_per_second = kDefaultRequestsPerSecond;
    bool enabled = true;
    int64_t created_at_ms = 0;
    int64_t updated_at_ms = 0;

    bool operator==(const Provider&) const = default;
};
KESTRUNE_RECORD(Provider)

struct ProviderCredential {
    std::string id;
    std::string label;
    std::string keychain_service;
    std::string keychain_account;
    // The display mask of the key (security::mask_secret_tail), not the key.
    std::string secret_last4;
    int64_t created_at_ms = 0;
    int64_t updated_at_ms = 0;

    bool operator==(const ProviderCredential&) const = default;
};

// The fields a model is created and edited with, shared by the stored row and the insert form.
// max_parallelism is stored at least 1, requests_per_second at least 0.1 (NaN as 0.1).
#define KESTRUNE_MODEL_SETTINGS(F)                                                                                   \
    F(std::string, model_key, )                                                                                      \
    F(std::string, display_name, )                                                                                   \
    F(domain::EndpointMode, endpoint_mode, domain::EndpointMode::ChatCompletions, kStrict, kInvalidEndpointModeText) \
    F(std::optional<std::string>, endpoint_path, )                                                                   \
    F(std::optional<uint32_t>, context_window_tokens, )                                                              \
    F(std::optional<uint32_t>, max_output_tokens, )                                                                  \
    F(std::optional<std::string>, reasoning_effort, )                                                                \
    F(std::optional<std::string>, request_overrides_json, )                                                          \
    F(std::optional<std::string>, request_headers_json, , kLenient)                                                  \
    F(std::optional<std::string>, notes, , kLenient)                                                                 \
    F(uint32_t, max_parallelism, kDefaultMaxParallelism, kLenient)                                                   \
    F(double, requests_per_second, kDefaultRequestsPerSecond, kLenient)

struct Model {
    std::string id;
    std::string provider_id;
    KESTRUNE_MODEL_SETTINGS(KESTRUNE_FIELD_MEMBER)
    bool enabled = true;
    int64_t created_at_ms = 0;
    int64_t updated_at_ms = 0;

    bool operator==(const Model&) const = default;
};
KESTRUNE_RECORD(Model)

// Diagnostic names of the endpoint modes ("Responses", "ChatCompletions", "Messages", "Custom").
std::string_view endpoint_mode_debug_name(domain::EndpointMode mode);

// Row decoders: columns by name; ids parsed as UUIDs; "invalid protocol" / "invalid
// endpoint_mode" for unknown enumeration texts; unsigned 32-bit columns outside their range
// fail; columns of later migrations read leniently (brand_id, request_headers_json, notes absent;
// max_parallelism 2; requests_per_second 10.0).
core::Result<Provider> decode_provider_row(const Row& row);
core::Result<ProviderCredential> decode_provider_credential_row(const Row& row);
core::Result<Model> decode_model_row(const Row& row);

// JSON forms: every field, in declaration order; enumerations as their stored texts, absent
// optionals as null.
nlohmann::ordered_json serialize_provider(const Provider& provider);
nlohmann::ordered_json serialize_model(const Model& model);

// Reads; a missing row is no value, not an error. A list stops at the first row that fails to
// decode and returns that error.
core::Result<std::optional<Provider>> get_provider(Pool& pool, std::string_view id);
// Oldest first (created_at_ms).
core::Result<std::vector<Provider>> select_providers(Pool& pool);
core::Result<std::optional<Model>> get_model(Pool& pool, std::string_view id);
core::Result<std::optional<Model>> get_model(Conn& conn, std::string_view id);
// The models of one provider, or every model; oldest first.
core::Result<std::vector<Model>> select_models(Pool& pool, const std::optional<std::string>& provider_id);
core::Result<std::optional<ProviderCredential>> get_provider_credential(Pool& pool, std::string_view id);

struct NewProvider {
    KESTRUNE_PROVIDER_SETTINGS(KESTRUNE_FIELD_MEMBER)
};
// Inserts an enabled provider (max_parallelism and requests_per_second from the column
// defaults) and reads it back. Constraint errors (duplicate protocol/base_url/name, timeout 0,
// retries above 10, unknown credential or brand) come back as sentences naming the provider.
core::Result<Provider> insert_provider(Pool& pool, const NewProvider& input, const StoreEnv& env = {});

// Stores the whole record over the row with its id (protocol and created_at_ms never change,
// updated_at_ms becomes now, requests_per_second at least 0.1, NaN stored as 0.1), then marks
// every test run of the provider stale. An unknown id changes nothing and is not an error.
core::Status update_provider_row(Pool& pool, const Provider& provider, const StoreEnv& env = {});

struct NewModel {
    std::string provider_id;
    KESTRUNE_MODEL_SETTINGS(KESTRUNE_FIELD_MEMBER)
};
// The insert form of a stored model: its provider and every setting.
NewModel new_model_from(const Model& model);
// Inserts an enabled model and reads it back.
core::Result<Model> insert_model(Pool& pool, const NewModel& input, const StoreEnv& env = {});
// The same inside a caller's transaction.
core::Result<Model> insert_model(Conn& conn, const NewModel& input, const StoreEnv& env = {});

// The same pattern as update_provider_row for models (provider_id and created_at_ms never
// change); marks every test run of the model stale, in the same write transaction.
core::Status update_model_row(Pool& pool, const Model& model, const StoreEnv& env = {});

// Single-column setters (they do not mark test runs stale): max_parallelism at least 1,
// requests_per_second at least 0.1; both renew updated_at_ms.
core::Status set_model_max_parallelism(Pool& pool, std::string_view id, uint32_t value, const StoreEnv& env = {});
core::Status set_model_requests_per_second(Pool& pool, std::string_view id, double value, const StoreEnv& env = {});

// The provider's single-column setters, the same way as the model's; neither marks runs stale.
core::Status set_provider_max_parallelism(Pool& pool, std::string_view id, uint32_t value, const StoreEnv& env = {});
core::Status set_provider_requests_per_second(Pool& pool, std::string_view id, double value, const StoreEnv& env = {});
// Turns the model on or off and renews updated_at_ms; an unknown id is not an error.
core::Status set_model_enabled(Pool& pool, std::string_view id, bool enabled, const StoreEnv& env = {});

// Whether the provider already has a model with that display name.
core::Result<bool> model_display_name_taken(Pool& pool, std::string_view provider_id, std::string_view display_name);
core::Result<bool> model_display_name_taken(Conn& conn, std::string_view provider_id, std::string_view display_name);
// Whether the provider already has a model with that key on the same endpoint (mode and path,
// a missing path matching a missing one).
core::Result<bool> model_endpoint_key_taken(Pool& pool, std::string_view provider_id, std::string_view model_key,
                                            domain::EndpointMode endpoint_mode,
                                            const std::optional<std::string>& endpoint_path);
core::Result<bool> model_endpoint_key_taken(Conn& conn, std::string_view provider_id, std::string_view model_key,
                                            domain::EndpointMode endpoint_mode,
                                            const std::optional<std::string>& endpoint_path);

// Deletes by id; an unknown id is not an error. A model's capability, health and test rows go
// with it (the schema cascades).
core::Status delete_model(Pool& pool, std::string_view id);
core::Status delete_provider(Pool& pool, std::string_view id);
core::Status delete_provider_credential(Pool& pool, std::string_view id);
// Replaces the masked tail of the key the credential row stands for.
core::Status set_provider_credential_last4(Pool& pool, std::string_view id, std::string_view secret_last4,
                                           const StoreEnv& env = {});

// Stores the API key in the credential store under (service, account), then creates its row
// (masked key, never the key) and reads it back. When the row cannot be created or read back,
// the stored key is removed again, so no key outlives a failed call. Errors are returned as
// they are; the command layer turns them into its error string.
core::Result<ProviderCredential> insert_provider_credential(Pool& pool, std::string_view label,
                                                            std::string_view service, std::string_view account,
                                                            std::string_view secret, const StoreEnv& env = {});

}  // namespace kestrune::db
