// The app's own small files in its folders (a record for the next start, a note for a later
// launch): read without following a link, waiting on a pipe or opening a device, and only up to a
// bound, so whatever is put at the name can neither hold nor mislead a start; written by putting a
// whole new file in place of whatever is at the name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::platform {

struct OwnFile {
    enum class Found {
        nothing,
        // A regular file: its first bytes are in `text`.
        file,
        // Something else (a link, a pipe, a folder): set aside unread, `what` says what it is.
        other,
    };
    Found found = Found::nothing;
    std::string text;
    // "a link", "a named pipe", "a folder", "a device", "a socket".
    std::string what;
};

// Reads at most `limit` bytes of the regular file at `path`. Errors are the system's text (a file
// that cannot be read).
core::Result<OwnFile> read_own_file(const std::filesystem::path& path, std::size_t limit);

// Writes `bytes` to a new user-only file and renames it to `path`, in place of whatever is there
// (a link is replaced, never followed). Fails, leaving the name as it was, when that is a folder.
core::Status replace_own_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kestrune::platform
