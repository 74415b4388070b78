// The agent turn: one user message in, the agent's answer out. run_turn writes the turn, the user
// item and the run's audit rows, builds the model input, runs gated and retried streaming model
// rounds (items flushed to the store while every delta goes out as a session event at once),
// enforces the turn's limits and closes the turn, the run and the thread. run_turn_with_timeout
// puts a time limit around it and closes a timed-out turn properly. Every turn opens here, a
// message whose media go to specialists first included: the turn asks for their evidence once its
// rows are stored and sends the model that instead of the message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/turn_request.hpp"
#include "core/result.hpp"

namespace kestrune::agent {

std::string turn_timeout_error(uint64_t timeout_ms);  // "turn timed out after {}ms"
inline constexpr std::string_view kTurnInterruptedByExitText = "turn interrupted: Kestrune is quitting";

// One turn from start to end: the turn id, or the error text.
core::Result<std::string> run_turn(AgentRuntime& runtime, TurnRequest& request);

// run_turn under the request's time limit, on the calling thread. When the limit passes, the
// turn is cancelled, waited for, and closed: turn "failed" with code "timeout", thread and run "failed", streaming items
// "failed", turn_failed emitted; the outcome is "turn timed out after {}ms".
core::Result<std::string> run_turn_with_timeout(AgentRuntime& runtime, TurnRequest& request);

}  // namespace kestrune::agent
