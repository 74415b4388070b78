#include "core/digest.hpp"

#include <openssl/evp.h>

#include "core/hex.hpp"

namespace kestrune::core {

std::string sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256_hex(std::string_view bytes) {
    return hex_encode(sha256(bytes));
}

std::array<uint8_t, 48> sha384(std::string_view bytes) {
    std::array<uint8_t, 48> out{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha384(), nullptr);
    return out;
}

}  // namespace kestrune::core
