// The MCP commands: saving, removing, listing, starting and stopping configured servers, and
// calling one tool of a running server directly.
#pragma once

namespace kestrune::desktop {

class Dispatcher;

void register_mcp(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
