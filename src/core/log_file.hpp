// The log's second output: the same lines as standard error, without colour, in a size-rotated,
// user-only file; and a scrub that every line passes before it goes anywhere. Both belong to the
// logger installed with core/log.hpp and end with its uninstall.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::core::log {

// `path` is written until it reaches `max_bytes`, then moves to "<stem>.1<ext>" (the older ones one
// number up, at most `max_files` of them kept). The folder is made user-only (0700) and every file
// is created 0600.
struct FileOutput {
    std::filesystem::path path;
    std::size_t max_bytes = 5 * 1024 * 1024;
    std::size_t max_files = 3;
};

// Starts writing to the file (after install). False, with the reason, when the file cannot be
// opened (a link, or anything but a regular file of this user, is refused): standard error alone
// stays in use.
bool start_file_output(const FileOutput& file, std::string* error);
// The log file being written, if any.
std::optional<std::filesystem::path> file_path();
// The last `count` lines of the log file (reaching into the previous file when the current one is
// short), oldest first; empty without a log file.
std::vector<std::string> recent_file_lines(std::size_t count);

// Applied to the message and to each "name=value" field before a line is formatted, so that no
// output gets what it takes out (the application passes its secret redaction).
void set_scrub(std::function<std::string(std::string_view)> scrub);

}  // namespace kestrune::core::log
