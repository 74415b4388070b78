// The dry run of the route decision for a message list: the routes that apply to the source
// agent (disabled ones included), every agent's routing facts and the source model's
// capabilities, read from the store and weighed by decide_route. Nothing is written.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "agent/route_decision.hpp"
#include "core/result.hpp"
#include "provider/message.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

// `source_agent_id` is a lower-case hyphenated UUID, or absent for no source agent. An unknown
// source agent, or one without a default model, has no capabilities (no error); its enabled flag
// and its model's health play no part. The context has the parts' MIME types, no tags and no
// workspace. Store errors, and an agent whose default model row is gone, fail.
core::Result<RouteEvaluation> simulate_route(db::Pool& pool, const std::optional<std::string>& source_agent_id,
                                             const std::vector<provider::ModelMessage>& messages);

// The reply form: "required_capabilities" (snake_case names), "decision", "evaluated_rules",
// "candidates" and "diagnostics".
nlohmann::json route_evaluation_json(const RouteEvaluation& evaluation);

}  // namespace kestrune::agent
