// Start-up's MCP auto-connect: the stored servers marked enabled are connected without any action
// of the user, so their tools are ready for the first agent turn. It runs on a thread of its own
// beside the commands and stops with the application.
#pragma once

#include <memory>
#include <string_view>
#include <thread>

#include "core/cancel.hpp"
#include "tools/mcp/mcp_manager.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::desktop {

inline constexpr std::string_view kMcpLoadFailedLog = "failed to load MCP servers from database";
inline constexpr std::string_view kMcpAutoConnectedLog = "MCP server auto-connected";
inline constexpr std::string_view kMcpAutoConnectFailedLog = "MCP server auto-connect failed";

// One run: loads every stored server into the manager (a failed load, or no store, is one error
// record and the end), then connects the enabled ones one at a time in name order with letter case ignored,
// logging each outcome. Writes nothing to the store and sends no event; a server that fails keeps
// its enabled flag and is tried again at the next start. Ends early, silently, once `cancel` is
// raised.
void auto_connect_mcp_servers(db::Pool* pool, tools::McpClientManager& mcp, const core::CancellationToken& cancel = {});

// The thread that runs auto_connect_mcp_servers once. The application state owns it; stopping
// (or destroying it) cancels the connect in flight and waits for the thread.
class McpAutoConnect {
public:
    McpAutoConnect() = default;
    ~McpAutoConnect() { stop(); }
    McpAutoConnect(const McpAutoConnect&) = delete;
    McpAutoConnect& operator=(const McpAutoConnect&) = delete;

    // Starts the run over the store and the manager (a copy shares its servers); a second start
    // does nothing.
    void start(std::shared_ptr<db::Pool> pool, tools::McpClientManager mcp);
    void stop();
    // Waits until the run has ended; tests use it.
    void join();

private:
    core::CancellationToken cancel_;
    std::thread worker_;
};

}  // namespace kestrune::desktop
