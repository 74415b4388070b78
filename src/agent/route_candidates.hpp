// The routing facts of every agent: its default model, the model's current supported
// capabilities and whether the model may be used at all (enabled, circuit not open, health not
// stale). The route decision reads them; a sent message loads them before its turn starts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "domain/provider.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

struct RouteCandidate {
    std::string agent_id;
    std::string agent_name;
    domain::AgentRole agent_role = domain::AgentRole::Custom;
    bool agent_enabled = false;
    std::optional<std::string> model_id;
    std::optional<std::string> model_display_name;
    bool model_usable = false;
    std::vector<domain::Capability> capabilities;

    bool operator==(const RouteCandidate&) const = default;
};

// "model not found for agent {}" (the agent's name).
std::string route_model_not_found_text(std::string_view agent_name);

// The capabilities a model currently has for routing: its supported capability rows that are not
// stale, in the order the store lists them.
core::Result<std::vector<domain::Capability>> supported_model_capabilities(db::Pool& pool, std::string_view model_id);

// One candidate per agent, oldest agent first. A store error, or an agent whose default model row
// is gone, fails the whole load.
core::Result<std::vector<RouteCandidate>> load_route_candidates(db::Pool& pool);

}  // namespace kestrune::agent
