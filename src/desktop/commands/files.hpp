// File commands for the web UI: list_directory (the file tree and the page's folder picker),
// read_file_content (the editor and diff view) and write_file_content (saving). A file read or
// written lies in a folder that passes the workspace check; a listed folder passes the listing
// check; the work runs on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::desktop {

class Dispatcher;

inline constexpr std::string_view kNotADirectoryText = tools::kNotADirectoryText;
inline constexpr std::string_view kInvalidUtf8StreamText = "stream did not contain valid UTF-8";
// A listing answers at most this many entries, taken after sorting.
inline constexpr std::size_t kMaxDirectoryEntries = 5000;

// The largest file the editor opens (and read_file_content answers): 16 MiB.
inline constexpr uint64_t kEditorFileLimit = 16ull * 1024 * 1024;

// "{path} is {size}, larger than the {limit} the editor opens", sizes in MiB.
std::string file_too_large_text(std::string_view path, uint64_t size, uint64_t limit);

// The whole file as UTF-8 text, read straight into the one string answered; a file above `limit`
// is refused before it is read. A failure is the io_error_text of the cause, the size refusal, or
// kInvalidUtf8StreamText.
core::Result<std::string> read_text_file(const std::string& path, uint64_t limit = kEditorFileLimit);

// The same text written as a JSON string literal (quotes included, escaped as the reply writer
// escapes), read and escaped a piece at a time into one string with `headroom` bytes spare: the
// file is never held as well as its escaped form. Same refusals as read_text_file.
core::Result<std::string> read_text_file_as_json(const std::string& path, uint64_t limit = kEditorFileLimit,
                                                 std::size_t headroom = 0);

void register_files(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
