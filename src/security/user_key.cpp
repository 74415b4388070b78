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

#include <mutex>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/failure.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"
#include "security/credential.hpp"
#include "security/file_store.hpp"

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

constexpr std::string_view kLogTarget = "kestrune_security::user_key";

// The text the keyring keeps: the key in Base64 (a keyring item holds text).
std::string encode_key(const KeyBytes& key) {
    return core::base64_encode(std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
}

bool decode_key(const std::string& text, KeyBytes& key) {
    auto bytes = core::base64_decode(text);
    if (!bytes) return false;
    const bool fits = bytes->size() == kKeyBytes;
    if (fits) std::memcpy(key.bytes.data(), bytes->data(), kKeyBytes);
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return fits;
}

bool same_key(const KeyBytes& a, const KeyBytes& b) {
    return CRYPTO_memcmp(a.bytes.data(), b.bytes.data(), kKeyBytes) == 0;
}

// Decrypts one sealed value (nonce, ciphertext, tag) with `key`.
core::Result<std::string> open_sealed(const KeyBytes& key, std::string_view sealed) {
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    const auto* cipher = nonce + kNonceBytes;
    size_t cipher_len = sealed.size() - kNonceBytes - kTagBytes;
    std::string plain(cipher_len, '\0');
    std::array<unsigned char, kTagBytes> tag{};
    std::memcpy(tag.data(), cipher + cipher_len, kTagBytes);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int final_len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, cipher,
                          static_cast<int>(cipher_len)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1) {
        return core::fail("AES-256-GCM decryption failed");
    }
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &final_len) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return core::fail("the authentication tag check failed (wrong key or altered value)");
    }
    return plain;
}

// True when the stored API keys open with `key`: one of them does, or none is stored under it.
bool stored_values_open_with(const KeyBytes& key) {
    const CredentialFile document = read_credential_file(credential_data_dir());
    bool any = false;
    for (const auto& [service, accounts] : document.entries) {
        for (const auto& [account, secret] : accounts) {
            if (secret.scheme != kSchemeUserKey) continue;
            auto bytes = core::base64_decode(secret.value);
            if (!bytes || bytes->size() < kNonceBytes + kTagBytes) continue;
            any = true;
            if (auto plain = open_sealed(key, *bytes)) {
                OPENSSL_cleanse(plain->data(), plain->size());
                return true;
            }
        }
    }
    return !any;
}

// What the keyring said about the user key, settled once per key path and kept for the run: a
// keyring that is locked or refuses is asked once (and warned about once), not at every use.
struct VaultSide {
    std::filesystem::path path;
    std::optional<KeyBytes> key;  // the keyring's key; none: the key file alone
    std::string refused;          // why a keyring that is there gave no key (locked, ...)
    bool unreachable = false;     // no keyring answered at all (no Secret Service, no session bus)
    bool locked = false;          // the keyring holds the key, in a locked collection
    std::string absent_reason;    // why no keyring could be reached, when that is worth saying
};

// The reason text the Secret Service layer gives for a locked keyring or item.
constexpr std::string_view kLockedReason = "the keyring is locked";

std::filesystem::path keyring_marker_path(const std::filesystem::path& key_path) {
    return key_path.parent_path() / kUserKeyInKeyringMarker;
}

// Notes that the keyring keeps the key (once; a failure only costs the clearer text later). The
// folder may not be there yet: a key made in the keyring writes no key file into it.
void mark_key_in_keyring(const std::filesystem::path& key_path) {
    const auto marker = keyring_marker_path(key_path);
    if (::access(marker.c_str(), F_OK) == 0) return;
    if (!make_user_only_dirs(key_path.parent_path())) return;
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    constexpr std::string_view kText = "The key that encrypts the saved API keys is kept by the desktop keyring.\n";
    [[maybe_unused]] const auto n = ::write(fd, kText.data(), kText.size());
    ::close(fd);
}

struct VaultSetting {
    std::mutex mutex;
    bool use_system = true;
    bool system_made = false;
    std::shared_ptr<KeyVault> vault;
    std::optional<VaultSide> settled;
    std::string warned;  // the last reason warned about: a keyring asked again is not warned about again
};

VaultSetting& vault_setting() {
    static VaultSetting setting;
    return setting;
}

KeyVault* current_vault(VaultSetting& s) {
    if (s.use_system && !s.system_made) {
        s.vault = make_system_key_vault();
        s.system_made = true;
    }
    return s.vault.get();
}

void warn_refused(VaultSetting& s, std::string_view reason) {
    if (s.warned == reason) return;
    s.warned = std::string(reason);
    core::log::warn(kLogTarget, "the keyring does not keep the credential key; using the key file instead",
                    {{"reason", std::string(reason)}});
}

bool vault_gives_back(KeyVault& vault, const KeyBytes& key) {
    const KeyVaultAnswer back = vault.load();
    KeyBytes read;
    return back.kind == KeyVaultAnswer::Kind::found && decode_key(back.secret, read) && same_key(read, key);
}

// The file's key is no longer needed once the keyring gives the same key back and the stored API
// keys open with it; only then does the file go.
void remove_moved_key_file(const std::filesystem::path& path, const KeyBytes& key) {
    if (!stored_values_open_with(key)) {
        core::log::warn(kLogTarget, "credential key file kept: the stored API keys do not open with its key",
                        {{"path", path.string()}});
        return;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        core::log::warn(kLogTarget, "credential key file not removed after the move into the keyring",
                        {{"path", path.string()}, {"error", errno_text(errno)}});
        return;
    }
    core::log::info(kLogTarget, "credential key moved from its file into the keyring", {{"path", path.string()}});
}

// Asks the keyring (with the setting locked) unless it answered already for this path: takes its
// key, or moves the file's key into it, or (when `create` and there is no key yet) makes the key
// there. A keyring that cannot take part leaves the key file in use.
void settle_vault(VaultSetting& s, const std::filesystem::path& path, bool create) {
    using Kind = KeyVaultAnswer::Kind;
    if (s.settled && s.settled->path == path) return;
    KeyVault* vault = current_vault(s);
    auto decide = [&](std::optional<KeyBytes> key, std::string refused = {}, bool unreachable = false,
                      bool locked = false, std::string absent_reason = {}) {
        if (key) mark_key_in_keyring(path);
        s.settled = VaultSide{path, std::move(key), std::move(refused), unreachable, locked, std::move(absent_reason)};
    };
    if (!vault) return decide(std::nullopt, {}, true);

    const KeyVaultAnswer held = vault->load();
    if (held.kind == Kind::found) {
        KeyBytes key;
        if (!decode_key(held.secret, key)) {
            warn_refused(s, "the keyring's item does not hold a 32-byte key");
            return decide(std::nullopt);
        }
        KeyBytes file_key;
        std::string why;
        if (read_key_file(path, file_key, why) == KeyRead::ok) {
            if (same_key(file_key, key)) {
                remove_moved_key_file(path, key);  // a move that stopped before the file went
            } else {
                core::log::info(kLogTarget,
                                "the keyring and the key file hold different credential keys; both are used",
                                {{"path", path.string()}});
            }
        }
        return decide(std::move(key));
    }
    if (held.kind == Kind::locked) {
        // The key is there, out of reach until the user unlocks the keyring: nothing is made or
        // moved meanwhile, and a new key goes into the file.
        warn_refused(s, kLockedReason);
        return decide(std::nullopt, std::string(kLockedReason), false, true);
    }
    if (held.kind != Kind::empty) {
        if (held.kind == Kind::absent) {
            // No Secret Service on the bus needs no word; a keyring this installation cannot use
            // (libsecret missing) is said once, with the package to install.
            if (!held.reason.empty()) warn_refused(s, held.reason);
            return decide(std::nullopt, {}, true, false, held.reason);
        }
        const std::string reason = held.reason.empty() ? "no answer" : held.reason;
        warn_refused(s, reason);
        return decide(std::nullopt, reason);
    }

    KeyBytes file_key;
    std::string why;
    switch (read_key_file(path, file_key, why)) {
        case KeyRead::failed:
            // A damaged key file stays the one in use: it fails as it always did, and nothing is
            // made in the keyring that would hide it.
            return decide(std::nullopt);
        case KeyRead::ok: {
            const KeyVaultAnswer stored = vault->store(encode_key(file_key));
            if (stored.kind != Kind::stored) {
                warn_refused(s, stored.reason.empty() ? "the keyring did not store the key" : stored.reason);
                return decide(std::nullopt);
            }
            if (!vault_gives_back(*vault, file_key)) {
                warn_refused(s, "the keyring did not give the stored key back");
                return decide(std::nullopt);
            }
            remove_moved_key_file(path, file_key);
            return decide(std::move(file_key));
        }
        case KeyRead::missing:
            break;
    }
    if (!create) return;  // nothing to decrypt with; the first store makes the key
    KeyBytes fresh;
    if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) return decide(std::nullopt);
    const KeyVaultAnswer stored = vault->store(encode_key(fresh));
    if (stored.kind != Kind::stored || !vault_gives_back(*vault, fresh)) {
        warn_refused(s, stored.kind != Kind::stored && !stored.reason.empty()
                            ? stored.reason
                            : "the keyring did not give the stored key back");
        return decide(std::nullopt);
    }
    core::log::info(kLogTarget, "credential key created in the keyring");
    decide(std::move(fresh));
}

// The keyring's key for this path when it keeps one, else what it said instead (asking it first
// when it has not answered). `ask_again` forgets an earlier answer without a key, so a keyring
// unlocked (or started) since then is asked once more.
core::Result<VaultSide> vault_key(bool create, bool ask_again = false) {
    auto path = TRY(user_key_path());
    auto& s = vault_setting();
    std::lock_guard lock(s.mutex);
    if (ask_again && s.settled && !s.settled->key) s.settled.reset();
    settle_vault(s, path, create);
    if (!s.settled || s.settled->path != path) return VaultSide{path, std::nullopt, {}, false, false, {}};
    return *s.settled;
}

// When the key is known to be kept by the keyring and the keyring gave none (away, locked or
// refusing), the error that says so; the stored values are intact and open again once it answers.
// A locked item is the keyring's own word that it keeps the key; otherwise the marker file says so.
std::optional<core::Error> keyring_away_error(const VaultSide& side) {
    if (side.key) return std::nullopt;
    const auto away = [](std::string_view text) {
        core::Failure failure = text == kKeyringLockedText ? core::failure<core::FailureCode::keyring_locked>()
                                                           : core::failure<core::FailureCode::keyring_unavailable>();
        return core::with_failure(core::Error(std::string(text)).with_kind(std::string(kKeyringAwayKind)),
                                  std::move(failure));
    };
    if (side.locked) return away(kKeyringLockedText);
    if (side.refused.empty() && !side.unreachable) return std::nullopt;
    if (::access(keyring_marker_path(side.path).c_str(), F_OK) != 0) return std::nullopt;
    auto error = away(side.refused == kLockedReason ? kKeyringLockedText : kKeyringUnavailableText);
    if (!side.absent_reason.empty()) error.add_cause(side.absent_reason);
    return error;
}

// Opens a sealed value with the keyring's key or the file's, whichever holds it.
core::Result<std::string> open_with_user_key(std::string_view sealed, bool ask_again) {
    const VaultSide side = TRY(vault_key(false, ask_again));
    KeyBytes file_key;
    std::string why;
    const bool file_ok = read_key_file(side.path, file_key, why) == KeyRead::ok;
    const auto away = keyring_away_error(side);
    if (!side.key && !file_ok) {
        if (away) return core::fail(*away);
        // The key may well be in the keyring that could not be read: say so, it is the way back.
        if (!side.refused.empty())
            return core::fail(fmt::format("{}, and the keyring gave no key ({})", why, side.refused));
        return core::fail(why);
    }
    if (side.key) {
        auto plain = open_sealed(*side.key, sealed);
        // A value sealed under a key file the keyring could not take opens with that file.
        if (plain || !file_ok || same_key(*side.key, file_key)) return plain;
    }
    auto plain = open_sealed(file_key, sealed);
    // Sealed with the keyring's key while only the file's key is at hand: nothing was altered.
    if (!plain && away) return core::fail(*away);
    return plain;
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
    if (auto in_vault = TRY(d::vault_key(true)).key) {
        key = *in_vault;
    } else {
        TRY(d::load_or_create_key(key));
    }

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
    auto plain = d::open_with_user_key(sealed, false);
    // The keyring that keeps the key was locked or away when it was last asked: the user may have
    // unlocked it since (the text they were shown says the keys open again then), so it is asked
    // once more before the answer stands.
    if (!plain && plain.error().kind() == kKeyringAwayKind) plain = d::open_with_user_key(sealed, true);
    return plain;
}

void set_user_key_vault(std::shared_ptr<KeyVault> vault) {
    auto& s = user_key_detail::vault_setting();
    std::lock_guard lock(s.mutex);
    s.use_system = false;
    s.system_made = false;
    s.vault = std::move(vault);
    s.settled.reset();
    s.warned.clear();
}

void reset_user_key_vault() {
    auto& s = user_key_detail::vault_setting();
    std::lock_guard lock(s.mutex);
    s.use_system = true;
    s.system_made = false;
    s.vault.reset();
    s.settled.reset();
    s.warned.clear();
}

}  // namespace kestrune::security
