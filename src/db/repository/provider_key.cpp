#include "db/repository/provider_key.hpp"

#include "core/log.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "security/credential.hpp"

namespace kestrune::db {

namespace provider_key_detail {

constexpr std::string_view kTarget = "kestrune_db::provider_key";

void remove_secret(const ProviderCredential& credential, std::string_view what) {
    if (auto removed = security::delete_credential(credential.keychain_service, credential.keychain_account);
        !removed) {
        core::log::warn(kTarget, what, {{"error", removed.error().full_text()}});
    }
}

std::string credential_service(std::string_view provider_name) {
    return std::string(kCredentialServicePrefix) + std::string(provider_name);
}

}  // namespace provider_key_detail

core::Result<ProviderKey> load_provider_key(Pool& pool, const Provider& provider) {
    ProviderKey out;
    if (!provider.credential_id) return out;
    auto credential = TRY(get_provider_credential(pool, *provider.credential_id));
    if (!credential) {
        out.lookup = ProviderKeyLookup::CredentialNotFound;
        return out;
    }
    auto secret = TRY(security::load_credential(credential->keychain_service, credential->keychain_account));
    if (!secret) {
        out.lookup = ProviderKeyLookup::SecretMissing;
        return out;
    }
    out.lookup = ProviderKeyLookup::Found;
    out.secret = std::move(*secret);
    return out;
}

core::Result<std::string> create_provider_with_key(Pool& pool, const NewProviderWithKey& input, const StoreEnv& env) {
    namespace d = provider_key_detail;
    NewProvider row = input.provider;
    std::optional<ProviderCredential> credential;
    if (input.api_key) {
        credential = TRY(insert_provider_credential(pool, row.name, d::credential_service(row.name),
                                                    core::new_uuid_v7(), *input.api_key, env));
        row.credential_id = credential->id;
    }
    auto inserted = insert_provider(pool, row, env);
    if (!inserted) {
        // The provider never came to be: its key must not outlive it, neither as a row nor as a
        // stored secret.
        if (credential) {
            if (auto removed = delete_provider_credential(pool, credential->id); !removed) {
                core::log::warn(d::kTarget, "credential row of a failed provider not removed",
                                {{"error", removed.error().full_text()}});
            }
            d::remove_secret(*credential, "API key of a failed provider not removed");
        }
        return std::unexpected(std::move(inserted).error());
    }
    if (input.max_parallelism) TRY(set_provider_max_parallelism(pool, inserted->id, *input.max_parallelism, env));
    if (input.requests_per_second) {
        TRY(set_provider_requests_per_second(pool, inserted->id, *input.requests_per_second, env));
    }
    return inserted->id;
}

core::Status replace_provider_key(Pool& pool, const Provider& provider, std::string_view api_key, const StoreEnv& env) {
    std::optional<ProviderCredential> credential;
    if (provider.credential_id) credential = TRY(get_provider_credential(pool, *provider.credential_id));
    if (credential) {
        TRY(security::store_credential(credential->keychain_service, credential->keychain_account, api_key));
        return set_provider_credential_last4(pool, credential->id, security::mask_secret_tail(api_key), env);
    }
    auto made = TRY(insert_provider_credential(
        pool, provider.name, provider_key_detail::credential_service(provider.name), provider.id, api_key, env));
    Provider linked = provider;
    linked.credential_id = made.id;
    return update_provider_row(pool, linked, env);
}

core::Status delete_provider_with_key(Pool& pool, std::string_view provider_id) {
    auto found = TRY(get_provider(pool, provider_id));
    std::optional<std::string> credential_id = found ? found->credential_id : std::nullopt;
    std::optional<ProviderCredential> credential;
    if (credential_id) credential = TRY(get_provider_credential(pool, *credential_id));
    TRY(delete_provider(pool, provider_id));
    if (credential_id) TRY(delete_provider_credential(pool, *credential_id));
    // A key the credential store cannot remove stays there; the provider is gone anyway.
    if (credential) provider_key_detail::remove_secret(*credential, "API key of a deleted provider not removed");
    return {};
}

}  // namespace kestrune::db
