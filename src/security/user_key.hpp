// User-scope protection of stored keys: AES-256-GCM under a random 32-byte key. The key lives in
// the desktop's keyring (the Secret Service) when the session has an unlocked one, else in
// "credentials.key" in the application-data folder (mode 0600); either way outside the data root,
// so a copy of the data root alone does not carry what decrypts it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::security {

inline constexpr std::string_view kUserKeyFileName = "credentials.key";
// Beside the key file: says that the key is kept by the keyring (written once it is), so that a
// keyring that is away later is told apart from a lost key.
inline constexpr std::string_view kUserKeyInKeyringMarker = "credentials.keyring";

// Why stored API keys cannot be opened while the keyring that keeps their key is away. Nothing is
// lost: they open again once the keyring is there (or unlocked). Errors with these texts have the
// kind kKeyringAwayKind.
inline constexpr std::string_view kKeyringLockedText =
    "the credential key is kept by the desktop keyring, which is locked; the saved API keys open again once the "
    "keyring is unlocked";
inline constexpr std::string_view kKeyringUnavailableText =
    "the credential key is kept by the desktop keyring, which is not available; the saved API keys open again once "
    "the keyring is available";
inline constexpr std::string_view kKeyringAwayKind = "keyring_away";

// $XDG_DATA_HOME/com.kestrune.desktop (an unset or relative XDG_DATA_HOME means ~/.local/share).
core::Result<std::filesystem::path> app_data_dir();
core::Result<std::filesystem::path> user_key_path();

// The user's home folder: $HOME, else the password database; nothing when neither says.
std::optional<std::filesystem::path> user_home_dir();

// The keyring that can hold the user key: one item, found by its attributes, labelled for the user.
inline constexpr std::string_view kUserKeyVaultLabel = "Kestrune API key encryption key";

struct KeyVaultAnswer {
    enum class Kind {
        found,    // `secret` is the stored text
        empty,    // the keyring is there and holds no user key
        stored,   // a store went through
        absent,   // this session has no keyring: the file is used, nothing to warn about
        locked,   // the keyring holds the user key in a locked collection (it is not unlocked here)
        refused,  // locked, refused or too slow to answer; `reason` says which
    };
    Kind kind = Kind::absent;
    std::string secret;
    std::string reason;
};

class KeyVault {
public:
    virtual ~KeyVault() = default;
    // Both block for at most a short limit of their own and never ask the user (no unlock prompt).
    virtual KeyVaultAnswer load() = 0;
    virtual KeyVaultAnswer store(const std::string& secret) = 0;
};

// The Secret Service when a session bus is configured and this build has libsecret, else nullptr.
std::shared_ptr<KeyVault> make_system_key_vault();
// The keyring the user key uses from now on (nullptr: none, the file only); reset goes back to the
// system's. Both forget what the keyring answered so far.
void set_user_key_vault(std::shared_ptr<KeyVault> vault);
void reset_user_key_vault();

// Encrypts with the user key, creating it when there is none: in the keyring when one takes it,
// else as the key file. The result is the nonce
// (12 bytes), the ciphertext and the tag (16 bytes).
core::Result<std::string> protect_with_user_key(std::string_view plaintext);
// Reverses protect_with_user_key; never creates a key. No key (neither in the keyring nor in the
// file), a value too short to hold nonce and tag, or a failed tag check is an error. When the
// keyring and the file hold different keys, both are tried.
core::Result<std::string> unprotect_with_user_key(std::string_view sealed);

}  // namespace kestrune::security
