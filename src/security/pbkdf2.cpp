/*
 * Derives key bytes with OpenSSL's PBKDF2 over HMAC-SHA-256 and reports a refusal as an empty
 * optional.
 */
#include "security/pbkdf2.hpp"

#include <openssl/evp.h>

namespace kestrune::security {

std::optional<std::string> pbkdf2_sha256(std::string_view secret, std::string_view salt, int iterations,
                                         std::size_t length) {
    std::string out(length, '\0');
    // OpenSSL writes straight into the pre-sized buffer; any return but 1 drops it, zeros
    // included.
    if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(out.size()),
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        return std::nullopt;
    return out;
}

}  // namespace kestrune::security
