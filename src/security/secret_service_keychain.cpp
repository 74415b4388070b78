// The Secret Service (libsecret): the legacy keychain that is only read, and the keyring item that
// keeps the user key. Kept out of the unity build: glib's headers define macros that other files
// must not see. libsecret is loaded on first use, not linked: it brings glib, gio, gobject and
// eight more shared objects that a start would otherwise map and relocate, while a run that never
// touches a stored API key needs none of them.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/library_symbols.hpp"
#include "security/keychain.hpp"
#include "security/user_key.hpp"

#ifdef KESTRUNE_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace kestrune::security {

#ifdef KESTRUNE_HAVE_LIBSECRET
namespace {

// A look-up never waits longer than this for the Secret Service.
constexpr guint kSecretServiceLimitMs = 2000;
// After a cancel, how long to wait for libsecret to hand the call back.
constexpr guint kCancelGraceMs = 500;

// The entry points we call, from libsecret and the glib libraries it depends on.
struct SecretLibrary {
    decltype(&::secret_password_lookup) password_lookup;
    decltype(&::secret_password_lookup_finish) password_lookup_finish;
    decltype(&::secret_password_free) password_free;
    decltype(&::g_error_free) error_free;
    decltype(&::g_error_matches) error_matches;
    decltype(&::g_dbus_error_quark) dbus_error_quark;
    decltype(&::g_io_error_quark) io_error_quark;
    decltype(&::g_main_context_new) main_context_new;
    decltype(&::g_main_context_push_thread_default) main_context_push_thread_default;
    decltype(&::g_main_context_pop_thread_default) main_context_pop_thread_default;
    decltype(&::g_main_context_iteration) main_context_iteration;
    decltype(&::g_main_context_unref) main_context_unref;
    decltype(&::g_cancellable_new) cancellable_new;
    decltype(&::g_cancellable_cancel) cancellable_cancel;
    decltype(&::g_timeout_source_new) timeout_source_new;
    decltype(&::g_source_set_callback) source_set_callback;
    decltype(&::g_source_attach) source_attach;
    decltype(&::g_source_destroy) source_destroy;
    decltype(&::g_source_unref) source_unref;
    decltype(&::g_object_unref) object_unref;
    // The user key's item.
    decltype(&::secret_service_get_type) service_get_type;
    decltype(&::secret_service_open_sync) service_open_sync;
    decltype(&::secret_service_search_sync) service_search_sync;
    decltype(&::secret_service_store_sync) service_store_sync;
    decltype(&::secret_collection_for_alias_sync) collection_for_alias_sync;
    decltype(&::secret_collection_get_locked) collection_get_locked;
    decltype(&::secret_item_get_locked) item_get_locked;
    decltype(&::secret_item_get_secret) item_get_secret;
    decltype(&::secret_value_new) value_new;
    decltype(&::secret_value_get_text) value_get_text;
    decltype(&::secret_value_unref) value_unref;
    decltype(&::secret_attributes_build) attributes_build;
    decltype(&::g_hash_table_unref) hash_table_unref;
    decltype(&::g_list_free_full) list_free_full;
};

constexpr core::LoadableLibrary kLibsecret{"libsecret-1.so.0", "libsecret", "libsecret-1-0"};

template <typename Fn>
void secret_resolve(void* handle, const char* name, Fn* out, std::string* missing) {
    core::resolve_symbol(handle, name, out, missing);
}

// Loaded once and kept: libsecret's callbacks and threads may outlive any one look-up.
std::optional<std::string> secret_load(SecretLibrary* lib) {
    auto opened = core::open_library(kLibsecret);
    if (!opened) return opened.error().full_text();
    void* handle = *opened;
    std::string missing;
    secret_resolve(handle, "secret_password_lookup", &lib->password_lookup, &missing);
    secret_resolve(handle, "secret_password_lookup_finish", &lib->password_lookup_finish, &missing);
    secret_resolve(handle, "secret_password_free", &lib->password_free, &missing);
    secret_resolve(handle, "g_error_free", &lib->error_free, &missing);
    secret_resolve(handle, "g_error_matches", &lib->error_matches, &missing);
    secret_resolve(handle, "g_dbus_error_quark", &lib->dbus_error_quark, &missing);
    secret_resolve(handle, "g_io_error_quark", &lib->io_error_quark, &missing);
    secret_resolve(handle, "g_main_context_new", &lib->main_context_new, &missing);
    secret_resolve(handle, "g_main_context_push_thread_default", &lib->main_context_push_thread_default, &missing);
    secret_resolve(handle, "g_main_context_pop_thread_default", &lib->main_context_pop_thread_default, &missing);
    secret_resolve(handle, "g_main_context_iteration", &lib->main_context_iteration, &missing);
    secret_resolve(handle, "g_main_context_unref", &lib->main_context_unref, &missing);
    secret_resolve(handle, "g_cancellable_new", &lib->cancellable_new, &missing);
    secret_resolve(handle, "g_cancellable_cancel", &lib->cancellable_cancel, &missing);
    secret_resolve(handle, "g_timeout_source_new", &lib->timeout_source_new, &missing);
    secret_resolve(handle, "g_source_set_callback", &lib->source_set_callback, &missing);
    secret_resolve(handle, "g_source_attach", &lib->source_attach, &missing);
    secret_resolve(handle, "g_source_destroy", &lib->source_destroy, &missing);
    secret_resolve(handle, "g_source_unref", &lib->source_unref, &missing);
    secret_resolve(handle, "g_object_unref", &lib->object_unref, &missing);
    secret_resolve(handle, "secret_service_get_type", &lib->service_get_type, &missing);
    secret_resolve(handle, "secret_service_open_sync", &lib->service_open_sync, &missing);
    secret_resolve(handle, "secret_service_search_sync", &lib->service_search_sync, &missing);
    secret_resolve(handle, "secret_service_store_sync", &lib->service_store_sync, &missing);
    secret_resolve(handle, "secret_collection_for_alias_sync", &lib->collection_for_alias_sync, &missing);
    secret_resolve(handle, "secret_collection_get_locked", &lib->collection_get_locked, &missing);
    secret_resolve(handle, "secret_item_get_locked", &lib->item_get_locked, &missing);
    secret_resolve(handle, "secret_item_get_secret", &lib->item_get_secret, &missing);
    secret_resolve(handle, "secret_value_new", &lib->value_new, &missing);
    secret_resolve(handle, "secret_value_get_text", &lib->value_get_text, &missing);
    secret_resolve(handle, "secret_value_unref", &lib->value_unref, &missing);
    secret_resolve(handle, "secret_attributes_build", &lib->attributes_build, &missing);
    secret_resolve(handle, "g_hash_table_unref", &lib->hash_table_unref, &missing);
    secret_resolve(handle, "g_list_free_full", &lib->list_free_full, &missing);
    if (!missing.empty()) return core::missing_function_error(kLibsecret, missing).full_text();
    return std::nullopt;
}

// The table, or the reason it could not be loaded (the same one on every later call).
const SecretLibrary* secret_library(std::string* why) {
    static std::once_flag once;
    static SecretLibrary lib;
    static std::optional<std::string> failure;
    std::call_once(once, [] { failure = secret_load(&lib); });
    if (failure) {
        *why = *failure;
        return nullptr;
    }
    return &lib;
}

const SecretSchema* legacy_schema() {
    static const SecretSchema schema = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

// Shared between the waiting caller and libsecret's callback, which may outlive a timed-out wait.
struct LookupState {
    const SecretLibrary* lib = nullptr;
    bool done = false;
    bool timed_out = false;
    gchar* password = nullptr;
    GError* error = nullptr;
    ~LookupState() {
        if (password) lib->password_free(password);
        if (error) lib->error_free(error);
    }
};

void on_lookup_done(GObject*, GAsyncResult* result, gpointer data) {
    auto* holder = static_cast<std::shared_ptr<LookupState>*>(data);
    auto& state = **holder;
    state.password = state.lib->password_lookup_finish(result, &state.error);
    state.done = true;
    delete holder;
}

gboolean on_limit(gpointer data) {
    auto* state = static_cast<LookupState*>(data);
    state->timed_out = true;
    return G_SOURCE_REMOVE;
}

// Errors that mean nobody provides a Secret Service on this bus: an empty keychain.
bool means_no_secret_service(const SecretLibrary& lib, const GError* error) {
    const GQuark dbus = lib.dbus_error_quark();
    const GQuark io = lib.io_error_quark();
    return lib.error_matches(error, dbus, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           lib.error_matches(error, dbus, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           lib.error_matches(error, io, G_IO_ERROR_NOT_FOUND) ||
           lib.error_matches(error, io, G_IO_ERROR_CONNECTION_REFUSED);
}

class SecretServiceKeychain final : public LegacyKeychain {
public:
    KeychainLookup lookup(const std::string& service, const std::string& account) override {
        std::string why;
        const SecretLibrary* lib = secret_library(&why);
        if (!lib) return {KeychainLookup::Kind::failed, why};
        // A private context, so the call neither needs nor disturbs any main loop of the caller.
        GMainContext* context = lib->main_context_new();
        lib->main_context_push_thread_default(context);
        GCancellable* cancellable = lib->cancellable_new();
        auto state = std::make_shared<LookupState>();
        state->lib = lib;
        lib->password_lookup(legacy_schema(), cancellable, on_lookup_done, new std::shared_ptr<LookupState>(state),
                             "service", service.c_str(), "username", account.c_str(), nullptr);

        GSource* limit = lib->timeout_source_new(kSecretServiceLimitMs);
        lib->source_set_callback(limit, on_limit, state.get(), nullptr);
        lib->source_attach(limit, context);
        while (!state->done && !state->timed_out) lib->main_context_iteration(context, TRUE);
        lib->source_destroy(limit);
        lib->source_unref(limit);

        if (!state->done) {
            lib->cancellable_cancel(cancellable);
            GSource* grace = lib->timeout_source_new(kCancelGraceMs);
            state->timed_out = false;
            lib->source_set_callback(grace, on_limit, state.get(), nullptr);
            lib->source_attach(grace, context);
            while (!state->done && !state->timed_out) lib->main_context_iteration(context, TRUE);
            lib->source_destroy(grace);
            lib->source_unref(grace);
            state->timed_out = true;
        }
        lib->main_context_pop_thread_default(context);
        lib->object_unref(cancellable);
        lib->main_context_unref(context);

        if (!state->done ||
            (state->error && lib->error_matches(state->error, lib->io_error_quark(), G_IO_ERROR_CANCELLED))) {
            return {KeychainLookup::Kind::failed,
                    fmt::format("the Secret Service did not answer within {} ms", kSecretServiceLimitMs)};
        }
        if (state->error) {
            if (means_no_secret_service(*lib, state->error)) return {};
            return {KeychainLookup::Kind::failed, state->error->message ? state->error->message : "unknown error"};
        }
        if (!state->password) return {};
        return {KeychainLookup::Kind::found, std::string(state->password)};
    }
};

// The user key's item: one per user, found by the application's identifier.
constexpr const char* kVaultApplication = "com.kestrune.desktop";
// A keyring operation never holds up its caller longer than this.
constexpr std::chrono::milliseconds kVaultLimit{2000};

const SecretSchema* vault_schema() {
    static const SecretSchema schema = {
        "com.kestrune.desktop.CredentialKey",
        SECRET_SCHEMA_NONE,
        {
            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

// Takes the error: no Secret Service on the bus is no keyring at all; anything else refuses.
KeyVaultAnswer vault_error(const SecretLibrary& lib, GError* error) {
    KeyVaultAnswer answer;
    if (means_no_secret_service(lib, error)) {
        answer.kind = KeyVaultAnswer::Kind::absent;
    } else {
        answer.kind = KeyVaultAnswer::Kind::refused;
        answer.reason = error->message ? error->message : "unknown error";
    }
    lib.error_free(error);
    return answer;
}

KeyVaultAnswer vault_load(const SecretLibrary& lib, GCancellable* cancellable) {
    using Kind = KeyVaultAnswer::Kind;
    GError* error = nullptr;
    SecretService* service =
        lib.service_open_sync(lib.service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
    if (!service) return error ? vault_error(lib, error) : KeyVaultAnswer{Kind::absent, {}, {}};
    GHashTable* attributes = lib.attributes_build(vault_schema(), "application", kVaultApplication, nullptr);
    // Searched by the application alone, without the schema's name: gnome-keyring matches no item
    // of a locked collection on the schema name (it is not among the attributes a locked file
    // lets it read), so a search that names it finds nothing there and a locked key reads as none.
    // Without an unlock flag: a locked item is reported, never unlocked with a prompt.
    GList* items =
        lib.service_search_sync(service, nullptr, attributes, SECRET_SEARCH_LOAD_SECRETS, cancellable, &error);
    lib.hash_table_unref(attributes);
    KeyVaultAnswer answer{Kind::empty, {}, {}};
    if (error) {
        answer = vault_error(lib, error);
    } else if (items) {
        auto* item = static_cast<SecretItem*>(items->data);
        if (lib.item_get_locked(item)) {
            answer = {Kind::locked, {}, "the keyring is locked"};
        } else if (SecretValue* value = lib.item_get_secret(item)) {
            const gchar* text = lib.value_get_text(value);
            answer = text ? KeyVaultAnswer{Kind::found, text, {}}
                          : KeyVaultAnswer{Kind::refused, {}, "the keyring's item does not hold text"};
            lib.value_unref(value);
        } else {
            answer = {Kind::refused, {}, "the keyring gave no secret for its item"};
        }
        lib.list_free_full(items, lib.object_unref);
    }
    lib.object_unref(service);
    return answer;
}

KeyVaultAnswer vault_store(const SecretLibrary& lib, GCancellable* cancellable, const std::string& secret) {
    using Kind = KeyVaultAnswer::Kind;
    GError* error = nullptr;
    SecretService* service =
        lib.service_open_sync(lib.service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
    if (!service) return error ? vault_error(lib, error) : KeyVaultAnswer{Kind::absent, {}, {}};
    KeyVaultAnswer answer{Kind::stored, {}, {}};
    SecretCollection* collection =
        lib.collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error);
    if (error) {
        answer = vault_error(lib, error);
    } else if (!collection) {
        // Making one would ask the user for a password: not for a key that works as a file.
        answer = {Kind::refused, {}, "the keyring has no default collection"};
    } else if (lib.collection_get_locked(collection)) {
        answer = {Kind::refused, {}, "the keyring is locked"};
    } else {
        SecretValue* value = lib.value_new(secret.c_str(), -1, "text/plain");
        GHashTable* attributes = lib.attributes_build(vault_schema(), "application", kVaultApplication, nullptr);
        const std::string label(kUserKeyVaultLabel);
        if (!lib.service_store_sync(service, vault_schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                    value, cancellable, &error)) {
            answer = error ? vault_error(lib, error) : KeyVaultAnswer{Kind::refused, {}, "the keyring did not store"};
        }
        lib.hash_table_unref(attributes);
        lib.value_unref(value);
    }
    if (collection) lib.object_unref(collection);
    lib.object_unref(service);
    return answer;
}

// Runs one keyring operation on a thread of its own and waits at most kVaultLimit: libsecret's
// calls can wait on a bus that never answers. A late operation is cancelled and left to end alone.
class SecretServiceKeyVault final : public KeyVault {
public:
    KeyVaultAnswer load() override {
        return run([](const SecretLibrary& lib, GCancellable* c) { return vault_load(lib, c); });
    }
    KeyVaultAnswer store(const std::string& secret) override {
        return run([secret](const SecretLibrary& lib, GCancellable* c) { return vault_store(lib, c, secret); });
    }

private:
    struct Call {
        const SecretLibrary* lib = nullptr;
        GCancellable* cancellable = nullptr;
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        KeyVaultAnswer answer;
        ~Call() {
            if (cancellable) lib->object_unref(cancellable);
        }
    };

    template <typename Fn>
    KeyVaultAnswer run(Fn fn) {
        std::string why;
        const SecretLibrary* lib = secret_library(&why);
        if (!lib) return {KeyVaultAnswer::Kind::absent, {}, why};
        auto call = std::make_shared<Call>();
        call->lib = lib;
        call->cancellable = lib->cancellable_new();
        std::thread([call, fn = std::move(fn)] {
            KeyVaultAnswer answer = fn(*call->lib, call->cancellable);
            std::lock_guard lock(call->mutex);
            call->answer = std::move(answer);
            call->done = true;
            call->done_cv.notify_all();
        }).detach();
        std::unique_lock lock(call->mutex);
        if (!call->done_cv.wait_for(lock, kVaultLimit, [&] { return call->done; })) {
            lib->cancellable_cancel(call->cancellable);
            return {KeyVaultAnswer::Kind::refused,
                    {},
                    fmt::format("the keyring did not answer within {} ms", kVaultLimit.count())};
        }
        return call->answer;
    }
};

}  // namespace

std::shared_ptr<KeyVault> make_system_key_vault() {
    // Only a configured session bus is used; libsecret is never allowed to start one.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return nullptr;
    return std::make_shared<SecretServiceKeyVault>();
}

std::shared_ptr<LegacyKeychain> make_secret_service_keychain() {
    // Only a configured session bus is used; libsecret is never allowed to start one.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return nullptr;
    return std::make_shared<SecretServiceKeychain>();
}
#else
std::shared_ptr<LegacyKeychain> make_secret_service_keychain() {
    return nullptr;
}

std::shared_ptr<KeyVault> make_system_key_vault() {
    return nullptr;
}
#endif

}  // namespace kestrune::security
