// The application's release version, the one text every place reports: the start-up log line,
// the window shell's version calls, the MCP client's handshake and the diagnostics bundle.
#pragma once

#include <string_view>

namespace kestrune::core {

inline constexpr std::string_view kAppVersion = "0.1.0";

}  // namespace kestrune::core
