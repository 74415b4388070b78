// A task handed to an agent from outside any turn: the target agent, its model, provider, key,
// client, tools and grants are resolved without writing anything, and the agent then works on the
// task once as a subagent of the given parent thread and turn. Unlike the agent.delegate tool it
// has no depth, cycle or length checks, no event sink, and it is not one of the session's running
// turns: interrupting the session does not reach it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/run_services.hpp"
#include "agent/runtime.hpp"
#include "core/cancel.hpp"
#include "core/result.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

inline constexpr std::string_view kTargetAgentNotFoundText = "target agent not found";
inline constexpr std::string_view kTargetAgentDisabledText = "target agent is disabled";
inline constexpr std::string_view kNoSubagentModelText = "no model available for subagent";
inline constexpr std::string_view kTargetModelDisabledText = "target model is disabled";
inline constexpr std::string_view kTargetProviderDisabledText = "target provider is disabled";
inline constexpr uint64_t kDelegatedTaskTimeoutMs = 300000;

// The ids are still the caller's text.
struct DelegatedTaskRequest {
    std::string session_id;
    std::string parent_thread_id;
    std::string parent_turn_id;
    std::string target_agent_id;
    std::string task_content;
};

// What the run shares with the application's other turns.
struct DelegatedTaskServices : RunServices {
    // The run's own token.
    core::CancellationToken cancel;
};

// Parses the four ids; reads the parent thread (its working folder becomes the child's; a missing
// thread leaves none), the target agent, its model (the default one, else the oldest of the
// store), the provider, the credential and its key, each failing with its own text above (or
// kProviderNotFoundText, kNoCredentialText, kCredentialNotFoundText, kApiKeyMissingText); then runs
// the subagent under the agent's turn limits (turn_limits_for: rounds max_turns in 1..50, tool
// calls twice that in 1..100, tokens token_budget or 200000) for at most 300000 ms, with the
// built-in and MCP tools and the agent's grants (none when they cannot be read), and answers its
// final text. A failed run answers "subagent {} failed: {}" with the
// cause's secrets masked; a session or parent thread that does not exist fails on the store's
// foreign key before any model call.
core::Result<std::string> run_delegated_task(const DelegatedTaskServices& services,
                                             const DelegatedTaskRequest& request);

}  // namespace kestrune::agent
