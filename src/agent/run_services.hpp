// The part of a run's AgentRuntime that a sent message's turn, a delegated task and a team task all
// take from the application in the same way.
#pragma once

#include <memory>

#include "agent/runtime.hpp"
#include "tools/mcp/mcp_tools.hpp"

namespace kestrune::agent {

// The store (also for the audit), the built-in tools followed by the running MCP servers' tools, the
// concurrency limits, artifact rendering, the tool runner, the protected folders and the exit token.
template <class Services>
AgentRuntime runtime_from_services(const Services& services) {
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
