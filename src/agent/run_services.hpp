// What a sent message's turn, a delegated task and a team task all take from the application in
// the same way, and the part of a run's AgentRuntime made from it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "agent/artifact_parts.hpp"
#include "agent/concurrency.hpp"
#include "agent/runtime.hpp"
#include "core/cancel.hpp"
#include "tools/mcp/mcp_manager.hpp"
#include "tools/mcp/mcp_tools.hpp"

namespace kestrune::agent {

struct RunServices {
    std::shared_ptr<db::Pool> pool;
    ConcurrencyControllerPtr concurrency;
    ArtifactRenderOptions artifacts;
    ToolCallRunner tool_runner;
    // The MCP servers whose running tools join the run's registry after the built-in tools (a
    // copy shares the maps).
    tools::McpClientManager mcp;
    // Cancelled only when the application quits.
    std::optional<core::CancellationToken> app_exit;
    // Folders the file tools refuse whatever the workspace.
    std::vector<std::filesystem::path> protected_folders;
};

// The store (also for the audit), the built-in tools followed by the running MCP servers' tools, the
// concurrency limits, artifact rendering, the tool runner, the protected folders and the exit token.
inline AgentRuntime runtime_from_services(const RunServices& services) {
    AgentRuntime runtime;
    runtime.pool = services.pool;
    runtime.audit_pool = services.pool;
    runtime.tools = std::make_shared<tools::ToolRegistry>(tools::run_tool_registry(services.mcp));
    runtime.concurrency = services.concurrency;
    runtime.artifacts = services.artifacts;
    runtime.tool_runner = services.tool_runner;
    runtime.protected_folders = services.protected_folders;
    runtime.app_exit = services.app_exit;
    return runtime;
}

}  // namespace kestrune::agent
