// The application's log: standard output as always, and a file a user can attach to a report
// (started from a launcher, standard output goes nowhere).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrune::desktop {

inline constexpr const char* kLogFolderName = "kestrune";
inline constexpr const char* kLogFileName = "kestrune.log";

// $XDG_STATE_HOME/kestrune/kestrune.log; an unset or relative XDG_STATE_HOME means
// ~/.local/state. Nothing without either.
std::optional<std::filesystem::path> app_log_file(const std::filesystem::path& home);

// After the logger is installed: the secret redaction for every line, and the rotated file. Gives
// the reason when there is no file (the log then goes to standard error only), else "".
std::string start_app_log(const std::filesystem::path& home);

}  // namespace kestrune::desktop
