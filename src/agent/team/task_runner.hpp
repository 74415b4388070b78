// One durable team task run: the assigned agent works on the task as a subagent in a child thread
// of the task's creator thread, inside a turn the run opens there. The run records what it sent
// and what came back as the task's agent messages (each followed by its "agent_message" event),
// links the task to the child thread and to its result item, passes the subagent's turn events
// on, measures the usage and charges it to the team's budget ledger. It never changes the task's
// own status: the worker settles that from the returned usage or error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/run_services.hpp"
#include "agent/runtime.hpp"
#include "agent/session_event.hpp"
#include "agent/team/team_runtime.hpp"
#include "core/cancel.hpp"
#include "core/result.hpp"
#include "db/repository/agent.hpp"
#include "protocol/task_usage.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

inline constexpr std::string_view kAssignedAgentNotFoundText = "assigned agent not found";
inline constexpr std::string_view kTeamTaskFailedCode = "team_task_failed";
inline constexpr uint64_t kTeamTaskTokenBudget = 200000;
inline constexpr uint64_t kTeamTaskTimeoutMs = 300000;

// What every run works with besides its task. When the application quits (app_exit), the run
// leaves its rows as they stand: the task stays "running" and is queued again at the next start.
struct TeamRunServices : RunServices {
    std::shared_ptr<TeamRuntime> team;
    // Publishes one event of the run (agent messages and the subagent's turn events).
    std::function<void(const SessionEvent&)> emit;
};

// The limits of the subagent's turn: the task's max_tokens (else the agent's token budget, else
// 200000), never above the agent's token budget; the task's timeout (else 300000 ms); the agent's
// max_turns as rounds (1..50) and twice that as tool calls (1..100).
TurnLimits team_task_limits(const protocol::TaskBudget& budget, const db::Agent& agent);

// A run's usage when the turn reported none: the answer's characters / 4, at least 1.
uint64_t estimated_output_tokens(std::string_view answer);

core::Result<protocol::TaskUsage> run_durable_team_task(const TeamRunServices& services, const AgentTask& task,
                                                       const core::CancellationToken& token);

}  // namespace kestrune::agent
