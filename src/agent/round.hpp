// One model round of a turn: the call gates, the opening of the call, the streaming attempts
// with their retries, and the close of the call. A round that answers without tool calls writes
// the turn's closing rows with its answer.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent/turn_persistence.hpp"
#include "agent/turn_state.hpp"

namespace kestrune::agent::turn_detail {

struct RoundResult {
    bool cancelled = false;                 // the turn ends cancelled
    std::optional<std::string> agent_item;  // the round's agent item
    std::vector<ToolCallRecord> tool_calls;
};

// Runs one round of the turn: its result, or the failure that ends the turn.
std::expected<RoundResult, TurnEnd> run_round(TurnState& st);

}  // namespace kestrune::agent::turn_detail
