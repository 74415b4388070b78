// User-scope protection of stored keys: AES-256-GCM under a random 32-byte key kept in
// "credentials.key" in the application-data folder (mode 0600), outside the data root, so a copy
// of the data root alone does not carry what decrypts it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::security {

inline constexpr std::string_view kUserKeyFileName = "credentials.key";

// $XDG_DATA_HOME/com.kestrune.desktop (an unset or relative XDG_DATA_HOME means ~/.local/share).
core::Result<std::filesystem::path> app_data_dir();
core::Result<std::filesystem::path> user_key_path();

// The user's home folder: $HOME, else the password database; nothing when neither says.
std::optional<std::filesystem::path> user_home_dir();

// Encrypts with the user key, creating the key file when it is missing. The result is the nonce
// (12 bytes), the ciphertext and the tag (16 bytes).
core::Result<std::string> protect_with_user_key(std::string_view plaintext);
// Reverses protect_with_user_key; never creates the key file. A missing key file, a value too
// short to hold nonce and tag, or a failed tag check is an error.
core::Result<std::string> unprotect_with_user_key(std::string_view sealed);

}  // namespace kestrune::security
