/*
 * Reads and writes the provider, model and credential rows in SQL and turns them into records and
 * JSON. Callers pass a Pool; the model insert, lookup and name checks also take a Conn, so they
 * can join work already running on one connection. Inserts take an id and one timestamp from
 * StoreEnv, run the statement, then fetch the new row through the ordinary getter and decoder, so
 * the caller gets what the database holds. Whole-record updates also mark earlier test runs stale,
 * while the single-column setters do not. Credential creation spans the credential store and the
 * database, and the key is written before its row.
 */
#include "db/repository/provider.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/ignore_error.hpp"
#include "core/record_impl.hpp"
#include "core/uuid.hpp"
#include "db/constraint_text.hpp"
#include "db/pool.hpp"
#include "db/row_columns.hpp"
#include "security/credential.hpp"

namespace kestrune::db {

namespace provider_repo_detail {

// Raises a rate to the stored minimum: 0.05 and -3 become 0.1, while 10.0 passes unchanged. There
// is no upper limit, so positive infinity is returned as it is.
double clamp_requests_per_second(double value) {
    // NaN needs its own test because every ordered comparison with it is false; the range check
    // alone would let it through to the column.
    if (std::isnan(value) || value < kMinRequestsPerSecond) return kMinRequestsPerSecond;
    return value;
}

// Parses an optional id before it is bound. An absent id stays absent and is stored as NULL, while
// present but malformed text is an error, so a bad reference stops the call before any SQL runs.
core::Result<std::optional<std::string>> opt_uuid_param(const std::optional<std::string>& text) {
    if (!text) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(core::parse_uuid(*text)));
}

// The enabled flag is the literal 1, so the bound values go from the id through the settings
// straight to the two times. The columns and slots expand from the same list, which keeps their
// order and count equal. The two limit columns are not named, which leaves them to the column
// defaults.
constexpr std::string_view kInsertProviderSql =
    "INSERT INTO providers (id, " KESTRUNE_PROVIDER_SETTINGS(KESTRUNE_SQL_COLUMN) "enabled, created_at_ms, "
    "updated_at_ms) VALUES (?, " KESTRUNE_PROVIDER_SETTINGS(KESTRUNE_SQL_SLOT) "1, ?, ?)";
// Two ids lead here, the model's own and then its provider's. Unlike the provider insert, the
// limits belong to the settings list and are therefore bound explicitly.
constexpr std::string_view kInsertModelSql =
    "INSERT INTO models (id, provider_id, " KESTRUNE_MODEL_SETTINGS(KESTRUNE_SQL_COLUMN) "enabled, created_at_ms, "
    "updated_at_ms) VALUES (?, ?, " KESTRUNE_MODEL_SETTINGS(KESTRUNE_SQL_SLOT) "1, ?, ?)";
// provider_id and created_at_ms never change.
constexpr std::string_view kUpdateModelSql =
    "UPDATE models SET " KESTRUNE_MODEL_SETTINGS(KESTRUNE_SQL_ASSIGN) "enabled = ?, updated_at_ms = ? WHERE id = ?";

// Runs are flagged rather than deleted, so results measured under the earlier settings remain
// readable but can be told from current ones.
constexpr std::string_view kMarkProviderRunsStaleSql = "UPDATE provider_test_runs SET stale = 1 WHERE provider_id = ?";
constexpr std::string_view kMarkModelRunsStaleSql = "UPDATE provider_test_runs SET stale = 1 WHERE model_id = ?";

}  // namespace provider_repo_detail

// The switch has no default label, so a compiler can warn when a new mode lacks a case.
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
    // Reached only when the value matches no enumerator, for example after a cast from an integer.
    return "Custom";
}

// The settings lists in the header expand here too, so a field added there reaches the struct, the
// insert, the decoder and the JSON form together. Fields written out by hand after a list must be
// added in each of those places. Reading columns by name is what lets the queries below use SELECT
// * whatever the column order.
KESTRUNE_ROW_DECODER(decode_provider_row, Provider, (id, kId),
                     KESTRUNE_PROVIDER_SETTINGS(KESTRUNE_ROW_FIELD)(max_parallelism, kLenient),
                     (requests_per_second, kLenient), enabled, created_at_ms, updated_at_ms)

KESTRUNE_ROW_DECODER(decode_provider_credential_row, ProviderCredential, (id, kId), label, keychain_service,
                     keychain_account, secret_last4, created_at_ms, updated_at_ms)

KESTRUNE_ROW_DECODER(decode_model_row, Model, (id, kId), (provider_id, kId),
                     KESTRUNE_MODEL_SETTINGS(KESTRUNE_ROW_FIELD) enabled, created_at_ms, updated_at_ms)

KESTRUNE_RECORD_FIELDS(Provider, id, KESTRUNE_PROVIDER_SETTINGS(KESTRUNE_FIELD_NAME) max_parallelism,
                       requests_per_second, enabled, created_at_ms, updated_at_ms)
KESTRUNE_RECORD_FIELDS(Model, id, provider_id, KESTRUNE_MODEL_SETTINGS(KESTRUNE_FIELD_NAME) enabled, created_at_ms,
                       updated_at_ms)

nlohmann::ordered_json serialize_provider(const Provider& provider) {
    // The ordered JSON type keeps insertion order; plain nlohmann::json would sort the keys by
    // name.
    return core::json::to_ordered(provider);
}

nlohmann::ordered_json serialize_model(const Model& model) {
    return core::json::to_ordered(model);
}

// Malformed id text is an error, whereas a well-formed id without a row gives an empty optional.
// The query binds the parsed id, not the caller's text.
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

// Does the lookup for both overloads. insert_model calls this one so that its read-back uses the
// connection that made the insert and sees a row not yet committed.
core::Result<std::optional<Model>> get_model(Conn& conn, std::string_view id) {
    auto key = TRY(core::parse_uuid(id));
    return conn.query_opt("SELECT * FROM models WHERE id = ?", {key}, decode_model_row);
}

core::Result<std::vector<Model>> select_models(Pool& pool, const std::optional<std::string>& provider_id) {
    if (provider_id) {
        // A malformed provider id fails here rather than looking like a provider without models.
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
    // The copy must be called fields: the value macro in the parameter list reads each setting
    // from a local of that name. Changing the copy, here the parsed credential id, therefore
    // changes what is stored.
    NewProvider fields = input;
    fields.credential_id = TRY(d::opt_uuid_param(input.credential_id));
    const std::string id = env.next_id();
    const int64_t now = env.now_ms();
    // The constraint wording covers the insert alone, with the name supplied for the message; an
    // error from the read-back below is passed on without it.
    TRY(explain_constraint(
        pool.execute(d::kInsertProviderSql, {id, KESTRUNE_PROVIDER_SETTINGS(KESTRUNE_SQL_VALUE) now, now}),
        input.name));
    // The getter treats a missing row as no value, but straight after an insert it is a failure,
    // so read_back reports it with the given text.
    return read_back(get_provider(pool, id), kProviderNotFoundAfterInsertText);
}

// The SET list is written by hand instead of expanded from the settings macro, because protocol
// must stay out of it. A new provider setting has to be added here as well, in both the column
// text and the bound values, at the same position.
core::Status update_provider_row(Pool& pool, const Provider& p, const StoreEnv& env) {
    namespace d = provider_repo_detail;
    auto id = TRY(core::parse_uuid(p.id));
    auto credential_id = TRY(d::opt_uuid_param(p.credential_id));
    const int64_t now = env.now_ms();
    // Both statements run inside one write callback, and a failed update returns before any run is
    // marked. Ids are parsed beforehand, so malformed input never opens the write.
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

NewModel new_model_from(const Model& model) {
    // The value macro reads from a local called fields, so the record is aliased under that name.
    // The initializer is positional: provider_id comes first, then the settings in list order,
    // matching the members of NewModel.
    const Model& fields = model;
    return NewModel{model.provider_id, KESTRUNE_MODEL_SETTINGS(KESTRUNE_SQL_VALUE)};
}

core::Result<Model> insert_model(Pool& pool, const NewModel& input, const StoreEnv& env) {
    // Runs the insert and its read-back in a single write on one connection.
    return pool.write([&](Conn& conn) { return insert_model(conn, input, env); });
}

core::Result<Model> insert_model(Conn& conn, const NewModel& input, const StoreEnv& env) {
    namespace d = provider_repo_detail;
    auto provider_id = TRY(core::parse_uuid(input.provider_id));
    NewModel fields = input;
    // Limits are corrected in the copy before binding: a parallelism of 0 is stored as 1 and a
    // rate of 0 as 0.1. The read-back then returns the corrected values, which can differ from the
    // input.
    fields.max_parallelism = std::max<uint32_t>(input.max_parallelism, 1);
    fields.requests_per_second = d::clamp_requests_per_second(input.requests_per_second);
    const std::string id = env.next_id();
    const int64_t now = env.now_ms();
    TRY(explain_constraint(
        conn.execute(d::kInsertModelSql, {id, provider_id, KESTRUNE_MODEL_SETTINGS(KESTRUNE_SQL_VALUE) now, now}),
        input.model_key));
    return read_back(get_model(conn, id), kModelNotFoundAfterInsertText);
}

core::Status update_model_row(Pool& pool, const Model& model, const StoreEnv& env) {
    namespace d = provider_repo_detail;
    auto id = TRY(core::parse_uuid(model.id));
    Model fields = model;
    fields.requests_per_second = d::clamp_requests_per_second(model.requests_per_second);
    const int64_t now = env.now_ms();
    return explain_constraint(pool.write([&](Conn& c) -> core::Status {
        // The settings come first, then enabled, the time and the id, matching the slots of
        // kUpdateModelSql; the id is last because it belongs to the WHERE clause.
        TRY(c.execute(d::kUpdateModelSql, {KESTRUNE_MODEL_SETTINGS(KESTRUNE_SQL_VALUE) fields.enabled, now, id}));
        TRY(c.execute(d::kMarkModelRunsStaleSql, {id}));
        return {};
    }),
                              model.model_key);
}

core::Status set_model_max_parallelism(Pool& pool, std::string_view id, uint32_t value, const StoreEnv& env) {
    // Malformed id text is an error here, but the update's row count is not examined, so an
    // unknown id still succeeds.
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

// The id is bound as given, without parsing, so malformed text is not reported as an error.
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

// Selecting the constant 1 with LIMIT 1 asks only whether a row exists, so the answer is whether a
// value came back. This overload lets a caller check and insert on the same connection.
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
    // The path is bound twice, once for each comparison. With no path, IS matches rows whose path
    // is NULL, while = yields NULL and adds nothing. With a path such as "/chat", equal texts
    // match and a row with a NULL path does not.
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

// Removes the row alone; the key in the credential store is not touched by this call.
core::Status delete_provider_credential(Pool& pool, std::string_view id) {
    TRY(pool.execute("DELETE FROM provider_credentials WHERE id = ?", {id}));
    return {};
}

// The text is stored exactly as passed, so the caller must supply the masked form and never the
// key itself.
core::Status set_provider_credential_last4(Pool& pool, std::string_view id, std::string_view secret_last4,
                                           const StoreEnv& env) {
    TRY(pool.execute("UPDATE provider_credentials SET secret_last4=?, updated_at_ms=? WHERE id=?",
                     {secret_last4, env.now_ms(), id}));
    return {};
}

core::Result<ProviderCredential> insert_provider_credential(Pool& pool, std::string_view label,
                                                            std::string_view service, std::string_view account,
                                                            std::string_view secret, const StoreEnv& env) {
    // The key goes first: if storing it fails, the call ends with no row pointing at a missing
    // key.
    TRY(security::store_credential(service, account, secret));
    const std::string masked = security::mask_secret_tail(secret);
    const std::string id = env.next_id();
    const int64_t now = env.now_ms();

    // The lambda confines TRY's early return, so a failed insert or read-back lands in created and
    // the cleanup below still runs. Without it, TRY would leave the whole function and skip the
    // key's removal.
    auto created = [&]() -> core::Result<ProviderCredential> {
        TRY(pool.execute(
            "INSERT INTO provider_credentials (id, label, keychain_service, keychain_account, secret_last4, "
            "created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {id, label, service, account, masked, now, now}));
        return read_back(get_provider_credential(pool, id), kCredentialNotFoundAfterInsertText);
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
