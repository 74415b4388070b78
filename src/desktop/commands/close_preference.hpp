// The close preference: what closing the main window does ("ask", "quit" or "minimize_to_tray"),
// one row of app_settings. The page reads and writes it; window_action "close" reads it.
#pragma once

#include <optional>
#include <string>

#include "core/result.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::desktop {

class Dispatcher;

inline constexpr const char* kClosePreferenceKey = "close.preference";

// "ask", "quit" or "minimize_to_tray"; an unknown stored value, no row, no store or a failed
// read all give "ask".
std::string read_close_preference(db::Pool* pool);

// The value to store for an argument (null means "ask"; "tray" is another name for
// "minimize_to_tray"), or the invalid-preference text.
core::Result<std::string> normalize_close_preference(const std::optional<std::string>& argument);

// set_close_preference, get_close_preference.
void register_close_preference(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
