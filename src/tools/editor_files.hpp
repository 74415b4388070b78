// The files behind the editor and the file tree: one folder's entries as the tree shows them, a
// text file read whole (or straight into its JSON string form) within a size limit, and a save that
// leaves the previous content whole when it fails. Callers hand in paths that already passed the
// workspace or listing check.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::tools {

inline constexpr std::string_view kInvalidUtf8StreamText = "stream did not contain valid UTF-8";
// A listing answers at most this many entries, taken after sorting.
inline constexpr std::size_t kMaxDirectoryEntries = 5000;

// The largest file the editor opens: 16 MiB.
inline constexpr uint64_t kEditorFileLimit = 16ull * 1024 * 1024;

// "{path} is not a regular file": a FIFO, socket or device, which the editor never reads.
std::string not_regular_file_text(std::string_view path);

// "{path} is {size}, larger than the {limit} the editor opens", sizes in MiB.
std::string file_too_large_text(std::string_view path, uint64_t size, uint64_t limit);

// The folder's entries, folders first and then by lower-cased name, at most kMaxDirectoryEntries:
// {"name", "path", "is_dir", "size" (null for a folder), "extension" (null without one),
// "modified_ms" (null before 1970)}. Names beginning with "." and the skipped build and cache
// folders are left out; links are described, not followed. A failure is the system's text.
core::Result<nlohmann::json> list_directory(const ListedFolder& folder);

// The whole file as UTF-8 text, read straight into the one string answered; a file above `limit`
// is refused before it is read. A failure is the system's text of the cause, the size refusal, or
// kInvalidUtf8StreamText.
core::Result<std::string> read_text_file(const std::string& path, uint64_t limit = kEditorFileLimit);

// The same text written as a JSON string literal (quotes included, escaped as the reply writer
// escapes), read and escaped a piece at a time into one string with `headroom` bytes spare: the
// file is never held as well as its escaped form. Same refusals as read_text_file.
core::Result<std::string> read_text_file_as_json(const std::string& path, uint64_t limit = kEditorFileLimit,
                                                 std::size_t headroom = 0);

// Saves `content` through the atomic writer (a hidden sibling renamed over the target), so a failed
// save leaves the previous content whole (writing in place could cut the file short). Missing
// folders are made; the target keeps its permission bits, and a link is written through to the
// file it names. A failure is the system's text.
core::Status write_text_file(const std::string& path, std::string_view content);

}  // namespace kestrune::tools
