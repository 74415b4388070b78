// libcurl's entry points, loaded the first time a request or a URL needs them. libcurl pulls in
// some twenty-five shared objects (TLS, Kerberos, LDAP, SSH, IDN...); linking it would make every
// start map and relocate all of them before the first command, although many runs never make a
// request. Only http.cpp and url.cpp include this header.
#pragma once

#include <curl/curl.h>

#include "core/result.hpp"

namespace kestrune::core {

struct CurlLibrary {
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_pause) easy_pause;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_free) free;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_setopt) multi_setopt;
    decltype(&::curl_multi_socket_action) multi_socket_action;
    decltype(&::curl_multi_strerror) multi_strerror;
    decltype(&::curl_multi_timeout) multi_timeout;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_strerror) url_strerror;
};

// Loads libcurl once (thread-safe) and runs its global set-up; every later call returns the same
// table, or the same failure when the library could not be loaded.
Result<const CurlLibrary*> curl_library();

}  // namespace kestrune::core
