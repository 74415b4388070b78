// The credential file: "credentials.json" in the credential directory, holding every stored API
// key encrypted with the per-user key. Read whole and rewritten whole under one process-wide lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::security {

inline constexpr std::string_view kCredentialFileName = "credentials.json";
inline constexpr std::string_view kSchemeUserKey = "aes256gcm-user";
inline constexpr std::string_view kSchemePlain = "plain";
inline constexpr std::string_view kSchemeDpapiUser = "dpapi-user";

// One stored key. Fields in this order are the file's member order.
struct StoredSecret {
    std::string scheme;
    std::string value;
    int64_t updated_at_ms = 0;

    bool operator==(const StoredSecret&) const = default;
};

// The whole file. Both maps iterate in ascending byte order, which is the order written.
struct CredentialFile {
    uint32_t version = 0;
    std::map<std::string, std::map<std::string, StoredSecret>> entries;

    bool operator==(const CredentialFile&) const = default;
};

// How a read of the file went; only `missing` and `ok` mean the document is the file's content.
enum class CredentialFileState { missing, ok, unreadable, corrupt };

struct CredentialFileRead {
    CredentialFile document;
    CredentialFileState state = CredentialFileState::missing;
    std::string error;     // why the file was unreadable or corrupt
    std::string raw_text;  // the corrupt text, kept so it can be copied aside
};

// Parses the file's text: unknown members are ignored, `version` and `entries` may be missing,
// every stored key needs all three members, duplicates and trailing content are refused.
core::Result<CredentialFile> decode_credential_file(std::string_view text);
// The exact layout: two-space indentation, no final line break.
core::Result<std::string> encode_credential_file(const CredentialFile& document);

std::filesystem::path credential_file_path(const std::filesystem::path& dir);

// Never fails: a missing, unreadable or corrupt file reads as an empty document (the last two
// with a warning).
CredentialFile read_credential_file(const std::filesystem::path& dir);
CredentialFileRead read_credential_file_detailed(const std::filesystem::path& dir);

// Writes a 0600 temporary file beside the target and renames it over the target.
core::Status write_credential_file(const std::filesystem::path& dir, const CredentialFile& document);

// The locked read-protect-insert-write step. A file that is present but unreadable or corrupt is
// first copied to "credentials.json.corrupt-{ms}"; when that copy fails nothing is written.
core::Status save_credential_entry(const std::filesystem::path& dir, std::string_view service, std::string_view account,
                                   std::string_view secret);

// The one lock that serialises every change of the file in this process.
std::unique_lock<std::mutex> lock_credential_store();

}  // namespace kestrune::security
