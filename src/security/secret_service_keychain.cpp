// The legacy keychain on the Secret Service (libsecret). Kept out of the unity build: glib's
// headers define macros that other files must not see.
#include <cstdlib>
#include <memory>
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
    bool done = false;
    bool timed_out = false;
    gchar* password = nullptr;
    GError* error = nullptr;
    ~LookupState() {
        if (password) secret_password_free(password);
        if (error) g_error_free(error);
    }
};

void on_lookup_done(GObject*, GAsyncResult* result, gpointer data) {
    auto* holder = static_cast<std::shared_ptr<LookupState>*>(data);
    auto& state = **holder;
    state.password = secret_password_lookup_finish(result, &state.error);
    state.done = true;
    delete holder;
}

gboolean on_limit(gpointer data) {
    auto* state = static_cast<LookupState*>(data);
    state->timed_out = true;
    return G_SOURCE_REMOVE;
}

// Errors that mean nobody provides a Secret Service on this bus: an empty keychain.
bool means_no_secret_service(const GError* error) {
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED);
}

class SecretServiceKeychain final : public LegacyKeychain {
public:
    KeychainLookup lookup(const std::string& service, const std::string& account) override {
        // A private context, so the call neither needs nor disturbs any main loop of the caller.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GCancellable* cancellable = g_cancellable_new();
        auto state = std::make_shared<LookupState>();
        secret_password_lookup(legacy_schema(), cancellable, on_lookup_done, new std::shared_ptr<LookupState>(state),
                               "service", service.c_str(), "username", account.c_str(), nullptr);

        GSource* limit = g_timeout_source_new(kSecretServiceLimitMs);
        g_source_set_callback(limit, on_limit, state.get(), nullptr);
        g_source_attach(limit, context);
        while (!state->done && !state->timed_out) g_main_context_iteration(context, TRUE);
        g_source_destroy(limit);
        g_source_unref(limit);

        if (!state->done) {
            g_cancellable_cancel(cancellable);
            GSource* grace = g_timeout_source_new(kCancelGraceMs);
            state->timed_out = false;
            g_source_set_callback(grace, on_limit, state.get(), nullptr);
            g_source_attach(grace, context);
            while (!state->done && !state->timed_out) g_main_context_iteration(context, TRUE);
            g_source_destroy(grace);
            g_source_unref(grace);
            state->timed_out = true;
        }
        g_main_context_pop_thread_default(context);
        g_object_unref(cancellable);
        g_main_context_unref(context);

        if (!state->done || (state->error && g_error_matches(state->error, G_IO_ERROR, G_IO_ERROR_CANCELLED))) {
            return {KeychainLookup::Kind::failed,
                    fmt::format("the Secret Service did not answer within {} ms", kSecretServiceLimitMs)};
        }
        if (state->error) {
            if (means_no_secret_service(state->error)) return {};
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
