// The tool list of a model request: the agent's granted tools from the run's registry, the
// delegate tool when granted, then every MCP tool the agent was not granted by name.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "provider/chat_request.hpp"
#include "tools/tool.hpp"

namespace kestrune::agent {

inline constexpr std::string_view kDelegateToolName = "agent.delegate";
inline constexpr std::string_view kDelegateToolDescription =
    "Delegate a bounded task to another configured agent. The child inherits no additional permissions.";

// The schema of agent.delegate (a new value on every call).
nlohmann::json delegate_tool_parameters();
provider::ToolDefinition delegate_tool_definition();

// Never fails: unknown grants are skipped; a name granted twice yields two definitions.
std::vector<provider::ToolDefinition> build_tool_definitions(const tools::ToolRegistry& registry,
                                                             const std::vector<std::string>& grants);

}  // namespace kestrune::agent
