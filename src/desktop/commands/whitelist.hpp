// The per-workspace tool whitelist kept in app_settings for the settings screen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::desktop {

class Dispatcher;

// The stored list for the path exactly as given (empty when never saved); errors as sentences.
core::Result<std::vector<std::string>> get_tool_whitelist(db::Pool& pool, std::string_view workspace_path);
// Stores the list as a compact JSON array, order and duplicates kept.
core::Status set_tool_whitelist(db::Pool& pool, std::string_view workspace_path, const std::vector<std::string>& tools);

void register_whitelist(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
