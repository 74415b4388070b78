#include "core/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>

#include "core/library_symbols.hpp"

namespace kestrune::core {

namespace {

// The ABI the headers describe: libcurl's soname has been 4 since 2006 (the OpenSSL build).
constexpr LoadableLibrary kCurl{"libcurl.so.4", "libcurl", "libcurl4"};

Result<const CurlLibrary*> curl_load() {
    // Kept for the life of the process: handles and callbacks of libcurl may live until exit.
    void* handle = TRY(open_library(kCurl));
    static CurlLibrary lib;
    std::string missing;
    resolve_symbol(handle, "curl_easy_cleanup", &lib.easy_cleanup, &missing);
    resolve_symbol(handle, "curl_easy_init", &lib.easy_init, &missing);
    resolve_symbol(handle, "curl_easy_pause", &lib.easy_pause, &missing);
    resolve_symbol(handle, "curl_easy_reset", &lib.easy_reset, &missing);
    resolve_symbol(handle, "curl_easy_setopt", &lib.easy_setopt, &missing);
    resolve_symbol(handle, "curl_easy_strerror", &lib.easy_strerror, &missing);
    resolve_symbol(handle, "curl_free", &lib.free, &missing);
    resolve_symbol(handle, "curl_multi_add_handle", &lib.multi_add_handle, &missing);
    resolve_symbol(handle, "curl_multi_cleanup", &lib.multi_cleanup, &missing);
    resolve_symbol(handle, "curl_multi_info_read", &lib.multi_info_read, &missing);
    resolve_symbol(handle, "curl_multi_init", &lib.multi_init, &missing);
    resolve_symbol(handle, "curl_multi_remove_handle", &lib.multi_remove_handle, &missing);
    resolve_symbol(handle, "curl_multi_setopt", &lib.multi_setopt, &missing);
    resolve_symbol(handle, "curl_multi_socket_action", &lib.multi_socket_action, &missing);
    resolve_symbol(handle, "curl_multi_strerror", &lib.multi_strerror, &missing);
    resolve_symbol(handle, "curl_multi_timeout", &lib.multi_timeout, &missing);
    resolve_symbol(handle, "curl_slist_append", &lib.slist_append, &missing);
    resolve_symbol(handle, "curl_slist_free_all", &lib.slist_free_all, &missing);
    resolve_symbol(handle, "curl_url", &lib.url, &missing);
    resolve_symbol(handle, "curl_url_cleanup", &lib.url_cleanup, &missing);
    resolve_symbol(handle, "curl_url_get", &lib.url_get, &missing);
    resolve_symbol(handle, "curl_url_set", &lib.url_set, &missing);
    resolve_symbol(handle, "curl_url_strerror", &lib.url_strerror, &missing);
    decltype(&::curl_global_init) global_init = nullptr;
    resolve_symbol(handle, "curl_global_init", &global_init, &missing);
    if (!missing.empty()) return fail(missing_function_error(kCurl, missing));
    if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
        return fail(std::string("cannot set up libcurl: ") + lib.easy_strerror(rc));
    return &lib;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
    static std::once_flag once;
    static std::optional<Result<const CurlLibrary*>> loaded;
    std::call_once(once, [] { loaded.emplace(curl_load()); });
    return *loaded;
}

}  // namespace kestrune::core
