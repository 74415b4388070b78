// PBKDF2 with HMAC-SHA-256: stretches a short secret (a PIN digest) into a slow-to-guess key.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::security {

// `length` derived bytes; nothing when the crypto library refuses the parameters.
std::optional<std::string> pbkdf2_sha256(std::string_view secret, std::string_view salt, int iterations,
                                         std::size_t length);

}  // namespace kestrune::security
