// Stored artifact files: the verified read of an artifact's bytes (inside the artifact folder
// only, bounded, size and digest checked) and the small text and path helpers the artifact and
// workspace commands share. Nothing here touches the store; the row side lives in db.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::security {

// A stored artifact is read only when it holds at most this many bytes (25 MiB).
inline constexpr uint64_t kArtifactSizeLimit = 26214400;

inline constexpr std::string_view kArtifactEscapedError = "artifact storage path escaped the artifact directory";
inline constexpr std::string_view kArtifactTooLargeError = "stored artifact exceeds the size limit";
inline constexpr std::string_view kArtifactSizeMismatchError = "stored artifact size does not match its metadata";
inline constexpr std::string_view kArtifactIntegrityError = "stored artifact integrity check failed";

// Reads the file at `storage_path` after resolving both paths (following links): the file must
// lie inside the artifact folder, hold at most kArtifactSizeLimit bytes, exactly `size_bytes`
// bytes, and its SHA-256 (lower-case hex) must equal `sha256` exactly. File system failures are
// passed on as the system's error text.
core::Result<std::string> read_verified_artifact_file(const std::filesystem::path& artifact_dir,
                                                      std::string_view storage_path, int64_t size_bytes,
                                                      std::string_view sha256);

// The media type of a text file from its extension, compared exactly ("md" gives
// "text/markdown", "MD" gives "text/plain").
std::string text_mime_for_extension(std::optional<std::string_view> extension);

// A copy with the ASCII letters lower-cased, or nothing.
std::optional<std::string> lowercase_ascii(std::optional<std::string_view> text);

// The text of the bytes when they hold no NUL byte and, after one leading byte-order mark, are
// valid UTF-8; otherwise nothing.
std::optional<std::string> decode_text_bytes(std::string_view bytes);

// The last component of a path (invalid UTF-8 replaced), or the whole path when it has none.
std::string path_display_name(const std::filesystem::path& path);

// An absolute, lexically normalised path text: blank gives ""; a relative path is joined to the
// current folder; "." dropped, ".." removes the previous component; trailing "/" removed except
// for the root "/". Only "/" separates components here.
std::string normalize_path_text(std::string_view path_text);

}  // namespace kestrune::security
