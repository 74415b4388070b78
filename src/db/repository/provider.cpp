#include "db/repository/provider.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/ignore_error.hpp"
#include "core/uuid.hpp"
#include "db/constraint_text.hpp"
#include "db/pool.hpp"
#include "db/row_columns.hpp"
#include "security/credential.hpp"

namespace kestrune::db {

namespace provider_repo_detail {

double clamp_requests_per_second(double value) {
    if (std::isnan(value) || value < kMinRequestsPerSecond) return kMinRequestsPerSecond;
    return value;
}

core::Result<std::optional<std::string>> opt_uuid_param(const std::optional<std::string>& text) {
    if (!text) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(core::parse_uuid(*text)));
}

template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
    if (!value) return nullptr;
    return *value;
}

constexpr std::string_view kMarkProviderRunsStaleSql = "UPDATE provider_test_runs SET stale = 1 WHERE provider_id = ?";
constexpr std::string_view kMarkModelRunsStaleSql = "UPDATE provider_test_runs SET stale = 1 WHERE model_id = ?";

}  // namespace provider_repo_detail

std::string_view endpoint_mode_debug_name(domain::EndpointMode mode) {
    switch (mode) {
        case domain::EndpointMode::Responses:
            return "Responses";
        case domain::EndpointMode::ChatCompletions:
            return "ChatCompletions";
        case domain::EndpointMode::Messages:
            return "Messages";
        case domain::EndpointMode::Custom:
            return "Custom";
    }
    return "Custom";
}

KESTRUNE_ROW_DECODER(decode_provider_row, Provider, (id, kId), name, (protocol, kStrict, kInvalidProtocolText),
                     base_url, (credential_id, kId), (brand_id, kLenient), default_headers_json, timeout_ms,
                     max_retries, (max_parallelism, kLenient), (requests_per_second, kLenient), enabled, created_at_ms,
                     updated_at_ms)

KESTRUNE_ROW_DECODER(decode_provider_credential_row, ProviderCredential, (id, kId), label, keychain_service,
                     keychain_account, secret_last4, created_at_ms, updated_at_ms)

KESTRUNE_ROW_DECODER(decode_model_row, Model, (id, kId), (provider_id, kId), model_key, display_name,
                     (endpoint_mode, kStrict, kInvalidEndpointModeText), endpoint_path, context_window_tokens,
                     max_output_tokens, reasoning_effort, request_overrides_json, (request_headers_json, kLenient),
                     (notes, kLenient), (max_parallelism, kLenient), (requests_per_second, kLenient), enabled,
                     created_at_ms, updated_at_ms)

nlohmann::ordered_json serialize_provider(const Provider& p) {
    namespace d = provider_repo_detail;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = p.id;
    out["name"] = p.name;
    out["protocol"] = domain::as_str(p.protocol);
    out["base_url"] = p.base_url;
    out["credential_id"] = d::optional_json(p.credential_id);
    out["brand_id"] = d::optional_json(p.brand_id);
    out["default_headers_json"] = d::optional_json(p.default_headers_json);
    out["timeout_ms"] = p.timeout_ms;
    out["max_retries"] = p.max_retries;
    out["max_parallelism"] = p.max_parallelism;
    out["requests_per_second"] = p.requests_per_second;
    out["enabled"] = p.enabled;
    out["created_at_ms"] = p.created_at_ms;
    out["updated_at_ms"] = p.updated_at_ms;
    return out;
}

nlohmann::ordered_json serialize_model(const Model& m) {
    namespace d = provider_repo_detail;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = m.id;
    out["provider_id"] = m.provider_id;
    out["model_key"] = m.model_key;
    out["display_name"] = m.display_name;
    out["endpoint_mode"] = domain::as_str(m.endpoint_mode);
    out["endpoint_path"] = d::optional_json(m.endpoint_path);
    out["context_window_tokens"] = d::optional_json(m.context_window_tokens);
    out["max_output_tokens"] = d::optional_json(m.max_output_tokens);
    out["reasoning_effort"] = d::optional_json(m.reasoning_effort);
    out["request_overrides_json"] = d::optional_json(m.request_overrides_json);
    out["request_headers_json"] = d::optional_json(m.request_headers_json);
    out["notes"] = d::optional_json(m.notes);
    out["max_parallelism"] = m.max_parallelism;
    out["requests_per_second"] = m.requests_per_second;
    out["enabled"] = m.enabled;
    out["created_at_ms"] = m.created_at_ms;
    out["updated_at_ms"] = m.updated_at_ms;
    return out;
}

core::Result<std::optional<Provider>> get_provider(Pool& pool, std::string_view id) {
    auto key = TRY(core::parse_uuid(id));
    return pool.query_opt("SELECT * FROM providers WHERE id = ?", {key}, decode_provider_row);
}

core::Result<std::vector<Provider>> select_providers(Pool& pool) {
    return pool.query_all("SELECT * FROM providers ORDER BY created_at_ms ASC", {}, decode_provider_row);
}

core::Result<std::optional<Model>> get_model(Pool& pool, std::string_view id) {
    return pool.with([&](Conn& conn) { return get_model(conn, id); });
}

core::Result<std::optional<Model>> get_model(Conn& conn, std::string_view id) {
    auto key = TRY(core::parse_uuid(id));
    return conn.query_opt("SELECT * FROM models WHERE id = ?", {key}, decode_model_row);
}

core::Result<std::vector<Model>> select_models(Pool& pool, const std::optional<std::string>& provider_id) {
    if (provider_id) {
        auto key = TRY(core::parse_uuid(*provider_id));
        return pool.query_all("SELECT * FROM models WHERE provider_id = ? ORDER BY created_at_ms ASC", {key},
                              decode_model_row);
    }
    return pool.query_all("SELECT * FROM models ORDER BY created_at_ms ASC", {}, decode_model_row);
}

core::Result<std::optional<ProviderCredential>> get_provider_credential(Pool& pool, std::string_view id) {
    auto key = TRY(core::parse_uuid(id));
    return pool.query_opt("SELECT * FROM provider_credentials WHERE id = ?", {key}, decode_provider_credential_row);
}

core::Result<Provider> insert_provider(Pool& pool, const NewProvider& input, const StoreEnv& env) {
    namespace d = provider_repo_detail;
    auto credential_id = TRY(d::opt_uuid_param(input.credential_id));
    const std::string id = env.next_id();
    const int64_t now = env.now_ms();
    TRY(explain_constraint(
        pool.execute(
            "INSERT INTO providers (id, name, protocol, base_url, credential_id, default_headers_json, brand_id, "
            "timeout_ms, max_retries, enabled, created_at_ms, updated_at_ms) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?)",
            {id, input.name, domain::as_str(input.protocol), input.base_url, credential_id, input.default_headers_json,
             input.brand_id, input.timeout_ms, input.max_retries, now, now}),
        input.name));
    auto stored = TRY(get_provider(pool, id));
    if (!stored) return core::fail(std::string(kProviderNotFoundAfterInsertText));
    return std::move(*stored);
}

core::Status update_provider_row(Pool& pool, const Provider& p, const StoreEnv& env) {
    namespace d = provider_repo_detail;
    auto id = TRY(core::parse_uuid(p.id));
    auto credential_id = TRY(d::opt_uuid_param(p.credential_id));
    const int64_t now = env.now_ms();
    return explain_constraint(pool.write([&](Conn& c) -> core::Status {
        TRY(c.execute(
            "UPDATE providers SET name = ?, base_url = ?, credential_id = ?, default_headers_json = ?, brand_id = ?, "
            "timeout_ms = ?, max_retries = ?, max_parallelism = ?, requests_per_second = ?, enabled = ?, "
            "updated_at_ms = ? WHERE id = ?",
            {p.name, p.base_url, credential_id, p.default_headers_json, p.brand_id, p.timeout_ms, p.max_retries,
             p.max_parallelism, d::clamp_requests_per_second(p.requests_per_second), p.enabled, now, id}));
        TRY(c.execute(d::kMarkProviderRunsStaleSql, {id}));
        return {};
    }),
                              p.name);
}

core::Result<Model> insert_model(Pool& pool, const NewModel& input, const StoreEnv& env) {
    return pool.write([&](Conn& conn) { return insert_model(conn, input, env); });
}

core::Result<Model> insert_model(Conn& conn, const NewModel& input, const StoreEnv& env) {
    namespace d = provider_repo_detail;
    auto provider_id = TRY(core::parse_uuid(input.provider_id));
    const std::string id = env.next_id();
    const int64_t now = env.now_ms();
    TRY(explain_constraint(
        conn.execute("INSERT INTO models (id, provider_id, model_key, display_name, endpoint_mode, endpoint_path, "
                     "context_window_tokens, max_output_tokens, reasoning_effort, request_overrides_json, "
                     "request_headers_json, notes, max_parallelism, requests_per_second, enabled, created_at_ms, "
                     "updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?)",
                     {id, provider_id, input.model_key, input.display_name, domain::as_str(input.endpoint_mode),
                      input.endpoint_path, input.context_window_tokens, input.max_output_tokens, input.reasoning_effort,
                      input.request_overrides_json, input.request_headers_json, input.notes,
                      std::max<uint32_t>(input.max_parallelism, 1),
                      d::clamp_requests_per_second(input.requests_per_second), now, now}),
        input.model_key));
    auto stored = TRY(get_model(conn, id));
    if (!stored) return core::fail(std::string(kModelNotFoundAfterInsertText));
    return std::move(*stored);
}

core::Status update_model_row(Pool& pool, const Model& m, const StoreEnv& env) {
    namespace d = provider_repo_detail;
    auto id = TRY(core::parse_uuid(m.id));
    const int64_t now = env.now_ms();
    return explain_constraint(pool.write([&](Conn& c) -> core::Status {
        TRY(c.execute(
            "UPDATE models SET model_key = ?, display_name = ?, endpoint_mode = ?, endpoint_path = ?, "
            "context_window_tokens = ?, max_output_tokens = ?, reasoning_effort = ?, request_overrides_json = ?, "
            "request_headers_json = ?, notes = ?, max_parallelism = ?, requests_per_second = ?, enabled = ?, "
            "updated_at_ms = ? WHERE id = ?",
            {m.model_key, m.display_name, domain::as_str(m.endpoint_mode), m.endpoint_path, m.context_window_tokens,
             m.max_output_tokens, m.reasoning_effort, m.request_overrides_json, m.request_headers_json, m.notes,
             m.max_parallelism, d::clamp_requests_per_second(m.requests_per_second), m.enabled, now, id}));
        TRY(c.execute(d::kMarkModelRunsStaleSql, {id}));
        return {};
    }),
                              m.model_key);
}

core::Status set_model_max_parallelism(Pool& pool, std::string_view id, uint32_t value, const StoreEnv& env) {
    auto key = TRY(core::parse_uuid(id));
    TRY(pool.execute("UPDATE models SET max_parallelism = ?, updated_at_ms = ? WHERE id = ?",
                     {std::max<uint32_t>(value, 1), env.now_ms(), key}));
    return {};
}

core::Status set_model_requests_per_second(Pool& pool, std::string_view id, double value, const StoreEnv& env) {
    namespace d = provider_repo_detail;
    auto key = TRY(core::parse_uuid(id));
    TRY(pool.execute("UPDATE models SET requests_per_second = ?, updated_at_ms = ? WHERE id = ?",
                     {d::clamp_requests_per_second(value), env.now_ms(), key}));
    return {};
}

core::Status set_provider_max_parallelism(Pool& pool, std::string_view id, uint32_t value, const StoreEnv& env) {
    TRY(pool.execute("UPDATE providers SET max_parallelism=?, updated_at_ms=? WHERE id=?",
                     {std::max<uint32_t>(value, 1), env.now_ms(), id}));
    return {};
}

core::Status set_provider_requests_per_second(Pool& pool, std::string_view id, double value, const StoreEnv& env) {
    TRY(pool.execute("UPDATE providers SET requests_per_second=?, updated_at_ms=? WHERE id=?",
                     {provider_repo_detail::clamp_requests_per_second(value), env.now_ms(), id}));
    return {};
}

core::Status set_model_enabled(Pool& pool, std::string_view id, bool enabled, const StoreEnv& env) {
    TRY(pool.execute("UPDATE models SET enabled=?, updated_at_ms=? WHERE id=?", {enabled, env.now_ms(), id}));
    return {};
}

core::Result<bool> model_display_name_taken(Pool& pool, std::string_view provider_id, std::string_view display_name) {
    return pool.with([&](Conn& conn) { return model_display_name_taken(conn, provider_id, display_name); });
}

core::Result<bool> model_display_name_taken(Conn& conn, std::string_view provider_id, std::string_view display_name) {
    auto hit = TRY(conn.query_int64("SELECT 1 FROM models WHERE provider_id=? AND display_name=? LIMIT 1",
                                    {provider_id, display_name}));
    return hit.has_value();
}

core::Result<bool> model_endpoint_key_taken(Pool& pool, std::string_view provider_id, std::string_view model_key,
                                            domain::EndpointMode endpoint_mode,
                                            const std::optional<std::string>& endpoint_path) {
    return pool.with([&](Conn& conn) {
        return model_endpoint_key_taken(conn, provider_id, model_key, endpoint_mode, endpoint_path);
    });
}

core::Result<bool> model_endpoint_key_taken(Conn& conn, std::string_view provider_id, std::string_view model_key,
                                            domain::EndpointMode endpoint_mode,
                                            const std::optional<std::string>& endpoint_path) {
    auto hit =
        TRY(conn.query_int64("SELECT 1 FROM models WHERE provider_id=? AND model_key=? AND endpoint_mode=? AND "
                             "(endpoint_path IS ? OR endpoint_path=?) LIMIT 1",
                             {provider_id, model_key, domain::as_str(endpoint_mode), endpoint_path, endpoint_path}));
    return hit.has_value();
}

core::Status delete_model(Pool& pool, std::string_view id) {
    TRY(pool.execute("DELETE FROM models WHERE id = ?", {id}));
    return {};
}

core::Status delete_provider(Pool& pool, std::string_view id) {
    TRY(pool.execute("DELETE FROM providers WHERE id = ?", {id}));
    return {};
}

core::Status delete_provider_credential(Pool& pool, std::string_view id) {
    TRY(pool.execute("DELETE FROM provider_credentials WHERE id = ?", {id}));
    return {};
}

core::Status set_provider_credential_last4(Pool& pool, std::string_view id, std::string_view secret_last4,
                                           const StoreEnv& env) {
    TRY(pool.execute("UPDATE provider_credentials SET secret_last4=?, updated_at_ms=? WHERE id=?",
                     {secret_last4, env.now_ms(), id}));
    return {};
}

core::Result<ProviderCredential> insert_provider_credential(Pool& pool, std::string_view label,
                                                            std::string_view service, std::string_view account,
                                                            std::string_view secret, const StoreEnv& env) {
    TRY(security::store_credential(service, account, secret));
    const std::string masked = security::mask_secret_tail(secret);
    const std::string id = env.next_id();
    const int64_t now = env.now_ms();

    auto created = [&]() -> core::Result<ProviderCredential> {
        TRY(pool.execute(
            "INSERT INTO provider_credentials (id, label, keychain_service, keychain_account, secret_last4, "
            "created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {id, label, service, account, masked, now, now}));
        auto stored = TRY(get_provider_credential(pool, id));
        if (!stored) return core::fail(std::string(kCredentialNotFoundAfterInsertText));
        return std::move(*stored);
    }();
    if (!created) {
        // The key must not outlive a row that was never made; a failed removal changes nothing
        // about what the caller is told.
        core::ignore_error(
            security::delete_credential(service, account),
            "stored key not removed after a failed provider insert; the insert's error is what the caller gets");
    }
    return created;
}

}  // namespace kestrune::db
