// Subagent runs: one bounded task handed to another agent as a complete turn in a new "subagent"
// thread under the delegating thread, with the outcome reported back there as an agent_message
// item; and the turn's own handling of the agent.delegate tool (checks, resolver, run).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime.hpp"
#include "agent/tool_calls.hpp"
#include "core/result.hpp"

namespace kestrune::agent {

inline constexpr std::string_view kSubagentNoTextOutput = "[subagent completed with no text output]";
inline constexpr uint32_t kMaxDelegationDepth = 3;
inline constexpr std::size_t kMaxTaskContentChars = 20000;

struct SubagentRequest {
    TurnSettings settings;
    std::optional<std::vector<provider::ContentPart>> user_parts;
    AgentRuntime* runtime = nullptr;  // the caller's runtime; outlives the run
    std::string task_content;
    provider::ProviderClientPtr provider_client;
    std::string api_key;
    std::string model_key;
    std::vector<std::string> tool_grants;
    core::CancellationToken cancellation;
    std::string session_id;
    std::string parent_thread_id;
    std::string parent_turn_id;
    std::string target_agent_id;
    std::optional<std::string> system_prompt;
    // The child thread's working folder.
    std::optional<std::string> cwd;
    uint64_t token_budget = 50000;
    uint64_t timeout_ms = 120000;
    uint32_t max_rounds = 8;
    uint32_t max_tool_calls = 12;
};

// A request for the resolved target agent: its settings, client, key, model, grants and prompt.
SubagentRequest subagent_request_for(ResolvedTarget target);

// The request's token budget, time limit, rounds and tool calls.
void apply_turn_limits(SubagentRequest& request, const TurnLimits& limits);

struct SubagentResult {
    std::string text;
    std::string thread_id;
};

// Runs the child turn on the request's runtime and reports back to the delegating thread. The
// error text carries the child's unredacted error ("subagent {} failed: {}").
core::Result<SubagentResult> run_subagent(SubagentRequest request);

// The agent.delegate handling of a turn: the refusal checks in order, the envelope check, the
// resolver (null: "delegation resolver unavailable") and run_subagent with the delegate limits.
DelegateHandler make_delegate_handler(DelegationResolver resolver);

}  // namespace kestrune::agent
