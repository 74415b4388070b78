// The tools outside a turn: execute_tool (one tool run directly, no approval, no record) and
// list_tools (the catalogue).
#pragma once

namespace kestrune::desktop {

class Dispatcher;

void register_tool_commands(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
