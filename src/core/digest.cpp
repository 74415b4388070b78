#include "core/digest.hpp"

// The one-shot digests below use OpenSSL's own SHA-2 routines rather than EVP: the first EVP
// digest of a process loads the OpenSSL configuration and the default provider (about a
// millisecond), and start-up hashes twice before its first answer (the single-instance socket's
// name and the migrations' checksums). The routines are marked deprecated in OpenSSL 3 in favour
// of EVP but compute the same digests.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/hex.hpp"

namespace kestrune::core {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

std::string sha256(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, bytes.data(), bytes.size());
    SHA256_Final(digest, &ctx);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string sha256_hex(std::string_view bytes) {
    return hex_encode(sha256(bytes));
}

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool good = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    std::vector<unsigned char> buffer(1 << 20);
    while (good) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) good = false;
        if (n <= 0) break;
        good = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) == 1;
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!good || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
    return hex_encode(std::string(reinterpret_cast<const char*>(digest), length));
}

std::array<uint8_t, 48> sha384(std::string_view bytes) {
    static_assert(SHA384_DIGEST_LENGTH == 48);
    std::array<uint8_t, 48> out{};
    SHA512_CTX ctx;
    SHA384_Init(&ctx);
    SHA384_Update(&ctx, bytes.data(), bytes.size());
    SHA384_Final(out.data(), &ctx);
    return out;
}

#pragma GCC diagnostic pop

}  // namespace kestrune::core
