// Command error strings: the one place where a failure becomes the text a command answers with.
// Every helper writes the failure out in full and then cuts causes that only repeat the text in
// front of them ("failed to read a: denied: denied" -> "failed to read a: denied").
#pragma once

#include <string>
#include <system_error>

#include "core/result.hpp"

namespace kestrune::desktop {

// Cuts every ": " tail that the text before it already ends with, rescanning from the left after
// each cut until nothing repeats. The result is always a prefix of the input.
std::string trim_repeated_error_suffix(std::string text);

// An error with its chain of causes, written as "message: cause: cause" and trimmed.
std::string command_error_text(core::Error error);
// A store error: its text (with causes when it carries any), trimmed.
std::string db_error_text(core::Error error);
// A file or operating-system error: its message, trimmed.
std::string io_error_text(std::error_code error);
std::string io_error_text(core::Error error);
// An owned message, trimmed.
std::string display_error_text(std::string message);
// A failure as a command answers it: the full text, trimmed, as a new error that keeps what
// failed as data (its code and values) for the page.
core::Error command_error(core::Error error);
// The same for a store failure.
core::Error store_error(core::Error error);

}  // namespace kestrune::desktop
