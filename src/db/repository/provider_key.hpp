// A provider's API key as one thing: the credential row that says where the key is kept, and
// the secret itself in the credential store. Creating, replacing, reading and deleting a key
// keeps the two in step, so no secret outlives its row and no row points at a missing secret
// that this code left behind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "db/repository/provider.hpp"
#include "db/store_env.hpp"

namespace kestrune::db {

class Pool;

// The service under which a provider's key is kept (and its label): "kestrune.credential/<name>".
inline constexpr std::string_view kCredentialServicePrefix = "kestrune.credential/";

// What looking up a provider's key found.
enum class ProviderKeyLookup {
    NoCredential,        // the provider names no credential row
    CredentialNotFound,  // the row it names is gone
    SecretMissing,       // the row is there, the credential store holds no secret for it
    Found,
};
struct ProviderKey {
    ProviderKeyLookup lookup = ProviderKeyLookup::NoCredential;
    std::string secret;  // only when found
};
// Reads the credential row, then the secret. Store and credential-store failures come back as
// they are; the caller words the missing cases.
core::Result<ProviderKey> load_provider_key(Pool& pool, const Provider& provider);

// Creates the provider, first storing its key (when one is given) under kCredentialServicePrefix
// + name with a fresh account. When the provider row cannot be made, its credential row and the
// stored secret are removed again (a removal that fails is logged) and the insert's error comes
// back. The optional limits are then set on the new row. Gives the new provider's id.
struct NewProviderWithKey {
    NewProvider provider;  // credential_id is filled in here
    std::optional<std::string> api_key;
    std::optional<uint32_t> max_parallelism;
    std::optional<double> requests_per_second;
};
core::Result<std::string> create_provider_with_key(Pool& pool, const NewProviderWithKey& input,
                                                   const StoreEnv& env = {});

// Gives the provider a new key: an existing credential row keeps its place and gets the new
// secret and masked tail; a provider without one gets a new row (account: the provider id)
// linked to it.
core::Status replace_provider_key(Pool& pool, const Provider& provider, std::string_view api_key,
                                  const StoreEnv& env = {});

// Deletes the provider, then its credential row, then its stored secret. The provider goes first,
// so when its delete fails the key still works; a secret the credential store cannot remove is
// logged and left. An unknown provider is not an error.
core::Status delete_provider_with_key(Pool& pool, std::string_view provider_id);

}  // namespace kestrune::db
