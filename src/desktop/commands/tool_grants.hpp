// The tools an agent is granted, by name: grant_tool, revoke_tool and list_tool_grants. The agent
// id may come in any UUID form and is used in the stored lower-case hyphenated form; the tool
// name is used exactly as given (no trimming, no check that such a tool exists).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kestrune::desktop {

class Dispatcher;
struct AppState;

// A repeated grant keeps its first time; an agent that does not exist fails on the store's
// foreign key.
core::Status grant_tool(AppState& state, std::string_view agent_id, std::string_view tool_name);
// A grant that does not exist is no error.
core::Status revoke_tool(AppState& state, std::string_view agent_id, std::string_view tool_name);
// In byte order of the names; an agent without grants (or none of that id) has none.
core::Result<std::vector<std::string>> list_tool_grants(AppState& state, std::string_view agent_id);

void register_tool_grants(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
