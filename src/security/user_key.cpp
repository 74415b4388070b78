#include "security/user_key.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/hex.hpp"

namespace kestrune::security {
namespace user_key_detail {

constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr std::string_view kAppFolderName = "com.kestrune.desktop";

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Holds the key bytes and wipes them when it goes away.
struct KeyBytes {
    std::array<unsigned char, kKeyBytes> bytes{};
    ~KeyBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Creates each missing folder of `dir` user-only; existing folders are left as they are.
core::Status make_user_only_dirs(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (partial.empty() || partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return core::fail(core::Error(fmt::format("{}: {}", errno_text(errno), partial.string()), errno));
        }
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        return core::fail(fmt::format("{} is not a directory", dir.string()));
    }
    return core::ok();
}

enum class KeyRead { ok, missing, failed };

KeyRead read_key_file(const std::filesystem::path& path, KeyBytes& key, std::string& why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) {
            why = fmt::format("credential key file {} is missing", path.string());
            return KeyRead::missing;
        }
        why = fmt::format("failed to read credential key file {}: {}", path.string(), errno_text(errno));
        return KeyRead::failed;
    }
    std::array<unsigned char, kKeyBytes + 1> buffer{};
    size_t got = 0;
    while (got < buffer.size()) {
        ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = fmt::format("failed to read credential key file {}: {}", path.string(), errno_text(errno));
            ::close(fd);
            OPENSSL_cleanse(buffer.data(), buffer.size());
            return KeyRead::failed;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != kKeyBytes) {
        OPENSSL_cleanse(buffer.data(), buffer.size());
        why = fmt::format("credential key file {} does not hold a {}-byte key", path.string(), kKeyBytes);
        return KeyRead::failed;
    }
    std::memcpy(key.bytes.data(), buffer.data(), kKeyBytes);
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return KeyRead::ok;
}

// Makes the key file atomically: a private temporary file with the random key is linked to the
// final name, which fails when another process made the file first (its key then wins).
core::Status create_key_file(const std::filesystem::path& path) {
    TRY_CTX(make_user_only_dirs(path.parent_path()),
            fmt::format("failed to create credential key folder {}", path.parent_path().string()));
    KeyBytes key;
    if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
        return core::fail("failed to generate a credential key: the random generator failed");
    }
    std::array<unsigned char, 8> suffix{};
    RAND_bytes(suffix.data(), static_cast<int>(suffix.size()));
    const std::string suffix_hex =
        core::hex_encode(std::string_view(reinterpret_cast<const char*>(suffix.data()), suffix.size()));
    auto tmp = path.parent_path() / fmt::format("{}.tmp-{}-{}", kUserKeyFileName, ::getpid(), suffix_hex);

    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return core::fail(fmt::format("failed to create credential key file {}: {}", tmp.string(), errno_text(errno)));
    }
    size_t written = 0;
    while (written < key.bytes.size()) {
        ssize_t n = ::write(fd, key.bytes.data() + written, key.bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return core::fail(fmt::format("failed to write credential key file {}: {}", tmp.string(), errno_text(err)));
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return core::fail(fmt::format("failed to write credential key file {}: {}", tmp.string(), errno_text(err)));
    }
    ::close(fd);
    int link_result = ::link(tmp.c_str(), path.c_str());
    int link_err = errno;
    ::unlink(tmp.c_str());
    if (link_result != 0 && link_err != EEXIST) {
        return core::fail(
            fmt::format("failed to create credential key file {}: {}", path.string(), errno_text(link_err)));
    }
    return core::ok();
}

core::Status load_or_create_key(KeyBytes& key) {
    auto path = TRY(user_key_path());
    std::string why;
    switch (read_key_file(path, key, why)) {
        case KeyRead::ok:
            return core::ok();
        case KeyRead::failed:
            return core::fail(why);
        case KeyRead::missing:
            break;
    }
    TRY(create_key_file(path));
    if (read_key_file(path, key, why) != KeyRead::ok) return core::fail(why);
    return core::ok();
}

}  // namespace user_key_detail

std::optional<std::filesystem::path> user_home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

core::Result<std::filesystem::path> app_data_dir() {
    // The XDG rule: only an absolute XDG_DATA_HOME counts.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/') {
        return std::filesystem::path(xdg) / user_key_detail::kAppFolderName;
    }
    auto home = user_home_dir();
    if (!home) return core::fail("cannot determine the user data folder: no home directory");
    return *home / ".local" / "share" / user_key_detail::kAppFolderName;
}

core::Result<std::filesystem::path> user_key_path() {
    auto dir = TRY(app_data_dir());
    return dir / kUserKeyFileName;
}

core::Result<std::string> protect_with_user_key(std::string_view plaintext) {
    namespace d = user_key_detail;
    d::KeyBytes key;
    TRY(d::load_or_create_key(key));

    std::string out(d::kNonceBytes + plaintext.size() + d::kTagBytes, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    auto* cipher = nonce + d::kNonceBytes;
    if (RAND_bytes(nonce, static_cast<int>(d::kNonceBytes)) != 1) {
        return core::fail("the random generator failed");
    }
    d::CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int final_len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(d::kNonceBytes), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + len, &final_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(d::kTagBytes),
                            cipher + plaintext.size()) != 1) {
        return core::fail("AES-256-GCM encryption failed");
    }
    return out;
}

core::Result<std::string> unprotect_with_user_key(std::string_view sealed) {
    namespace d = user_key_detail;
    if (sealed.size() < d::kNonceBytes + d::kTagBytes) {
        return core::fail("the stored value is too short to hold a nonce and a tag");
    }
    d::KeyBytes key;
    auto path = TRY(user_key_path());
    std::string why;
    if (d::read_key_file(path, key, why) != d::KeyRead::ok) return core::fail(why);

    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    const auto* cipher = nonce + d::kNonceBytes;
    size_t cipher_len = sealed.size() - d::kNonceBytes - d::kTagBytes;
    std::string plain(cipher_len, '\0');
    std::array<unsigned char, d::kTagBytes> tag{};
    std::memcpy(tag.data(), cipher + cipher_len, d::kTagBytes);

    d::CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int final_len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(d::kNonceBytes), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, cipher,
                          static_cast<int>(cipher_len)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(d::kTagBytes), tag.data()) != 1) {
        return core::fail("AES-256-GCM decryption failed");
    }
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &final_len) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return core::fail("the authentication tag check failed (wrong key or altered value)");
    }
    return plain;
}

}  // namespace kestrune::security
