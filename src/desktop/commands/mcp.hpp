// The MCP panel's commands: saving, removing, listing and starting configured servers.
#pragma once

namespace kestrune::desktop {

class Dispatcher;

void register_mcp(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
