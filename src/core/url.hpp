// URL parsing on libcurl's URL API (curl_url), so that what we check is exactly what the HTTP
// client will connect to. Any scheme parses; callers decide which ones they accept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::core::url {

struct Url {
    std::string scheme;                   // lower-case
    std::optional<std::string> user;      // as written (percent-encoded)
    std::optional<std::string> password;  // as written (percent-encoded)
    std::string host;                     // IPv6 literals without their brackets; empty for file:///
    bool ipv6_literal = false;
    std::optional<std::string> zone_id;   // IPv6 scope ("eth0" in [fe80::1%25eth0])
    std::optional<uint16_t> port;         // only when written in the URL
    uint16_t effective_port = 0;          // written port, else the scheme's default (0 when unknown)
    std::string path;                     // "/" at least for http and https
    std::optional<std::string> query;     // without the "?"; present but empty for a bare "?"
    std::optional<std::string> fragment;  // without the "#"
    std::string normalized;               // the whole URL as curl writes it back

    bool has_user_info() const { return user.has_value() || password.has_value(); }
    // host, with brackets around an IPv6 literal, then ":port" when a port was written.
    std::string authority() const;
};

// Fails with "invalid URL `{shown}`: {reason}" (kind "invalid", code the CURLUcode), the URL in
// its shown form.
Result<Url> parse(std::string_view text);

// A URL as errors and logs may quote it: scheme, host, port and path only. User info and the
// query or fragment are left out, since either may hold a key or an expanded secret. Works on
// text that does not parse as well (that is when an error quotes it).
std::string shown(std::string_view text);

}  // namespace kestrune::core::url
