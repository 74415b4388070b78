// File commands for the web UI: list_directory (the file tree), read_file_content (the editor and
// diff view) and write_file_content (saving). They take any path the user's account can reach and
// run their file-system work on the blocking pool.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::desktop {

class Dispatcher;

inline constexpr std::string_view kNotADirectoryText = "not a directory";
inline constexpr std::string_view kInvalidUtf8StreamText = "stream did not contain valid UTF-8";
// A listing answers at most this many entries, taken after sorting.
inline constexpr std::size_t kMaxDirectoryEntries = 5000;

// The whole file as UTF-8 text; a failure is the io_error_text of the cause, or
// kInvalidUtf8StreamText.
core::Result<std::string> read_text_file(const std::string& path);

void register_files(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
