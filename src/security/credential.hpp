// The credential store: API keys of model providers, keyed by (service, account), kept encrypted
// in "credentials.json" in the credential directory. Keys found only in the legacy keychain are
// moved into the file when first loaded. Every operation blocks until it is done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::security {

// The key, nothing when no key exists anywhere, or an error (texts end "re-save the API key" for
// an entry that cannot be decoded).
core::Result<std::optional<std::string>> load_credential(std::string_view service, std::string_view account);
// Encrypts and writes the key, replacing any key stored under the same pair.
core::Status store_credential(std::string_view service, std::string_view account, std::string_view secret);
// Removes the key from the file; removing an absent key succeeds.
core::Status delete_credential(std::string_view service, std::string_view account);

// The display mask of a key: "****" under 5 bytes, else eight bullets and the last four bytes
// (widened to a whole character when they start inside one).
std::string mask_secret_tail(std::string_view secret);

// The credential directory: what set_credential_data_dir gave, else ~/.Kestrune (or the relative
// ".Kestrune" when there is no home directory).
std::filesystem::path credential_data_dir();
void set_credential_data_dir(std::filesystem::path dir);

// Current Unix time in milliseconds from the precise system clock; 0 before 1970.
int64_t filetime_now_ms();

// One legacy keychain read: the key, nothing, or an error.
core::Result<std::optional<std::string>> open_keychain_entry(std::string_view service, std::string_view account);

}  // namespace kestrune::security
