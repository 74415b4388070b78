// The legacy keychain on the Secret Service (libsecret). Kept out of the unity build: glib's
// headers define macros that other files must not see. libsecret is loaded on the first look-up,
// not linked: it brings glib, gio, gobject and eight more shared objects that a start would
// otherwise map and relocate, while most runs never read the legacy keychain.
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "security/keychain.hpp"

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
};

template <typename Fn>
void secret_resolve(void* handle, const char* name, Fn* out, std::string* missing) {
    *out = reinterpret_cast<Fn>(::dlsym(handle, name));
    if (!*out && missing->empty()) *missing = name;
}

// Loaded once and kept: libsecret's callbacks and threads may outlive any one look-up.
std::optional<std::string> secret_load(SecretLibrary* lib) {
    void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::string("cannot load libsecret: ") + ::dlerror();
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
    if (!missing.empty()) return "cannot load libsecret: it has no " + missing;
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

}  // namespace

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
#endif

}  // namespace kestrune::security
