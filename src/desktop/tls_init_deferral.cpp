// OpenSSL's eager set-up when the libraries are loaded, left to OpenSSL's first real use.
//
// The bridge's HTTP library is built with TLS support, and on being loaded it calls
// OPENSSL_init_ssl to read OpenSSL's configuration file and load its error texts at once: about
// half a millisecond of every start, although the bridge only ever speaks plain HTTP on loopback.
// OpenSSL sets itself up on first use anyway (libcurl's first TLS connection, the first EVP
// cipher), so the executable defines the function itself and the dynamic linker binds the
// library's call to it: a call made while the libraries are still being initialised, before this
// executable's own initialisers run, is answered as done; every later one is passed to OpenSSL's.
// Only the executable is built with this file, never the libraries the tests link.
#include <dlfcn.h>
#include <openssl/ssl.h>

namespace {

// Constant-initialised, so it holds before any library's initialiser runs.
bool g_libraries_initialising = true;

using InitSsl = int (*)(uint64_t, const OPENSSL_INIT_SETTINGS*);

// The executable's initialisers run after those of every library it needs.
__attribute__((constructor(101))) void note_libraries_initialised() {
    g_libraries_initialising = false;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int OPENSSL_init_ssl(uint64_t opts,
                                                                       const OPENSSL_INIT_SETTINGS* settings) {
    if (g_libraries_initialising) return 1;
    static const auto openssl_own = reinterpret_cast<InitSsl>(::dlvsym(RTLD_NEXT, "OPENSSL_init_ssl", "OPENSSL_3.0.0"));
    return openssl_own ? openssl_own(opts, settings) : 0;
}
