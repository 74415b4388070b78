// The operating system's text for an errno value, the one form every layer reports it in:
// "No such file or directory (os error 2)".
#pragma once

#include <string>

namespace kestrune::platform {

std::string os_error_text(int err);

}  // namespace kestrune::platform
