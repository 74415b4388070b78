// The agents and their routes, as the settings screen and other callers manage them: list_agents,
// create_agent, update_agent and delete_agent; list_routes, create_route and delete_route. The
// "input" objects are read key by key: a key that is missing or holds another JSON type than it
// wants counts as absent. Ids are parsed as UUIDs (the parser's text on failure) and kept in the
// stored lower-case hyphenated form.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/repository/agent.hpp"

namespace kestrune::desktop {

class Dispatcher;
struct AppState;

inline constexpr std::string_view kMissingNameText = "missing name";
inline constexpr std::string_view kMissingRoleText = "missing role";
inline constexpr std::string_view kMissingIdText = "missing id";
inline constexpr std::string_view kMissingCapabilityText = "missing capability";
inline constexpr std::string_view kMissingTargetAgentText = "missing target_agent_id";

// Every agent, oldest first; a stored role outside the seven texts fails with "invalid role".
core::Result<std::vector<db::Agent>> list_agents(AppState& state);
// An enabled agent from "name" and "role" (with "default_model_id" and "system_prompt" when they
// are texts), read back as stored. A role text outside the seven fails with "invalid role: {}".
core::Result<db::Agent> create_agent(AppState& state, const nlohmann::json& input);
// Lays the present keys of the edit over the agent "id" and answers the agent as stored.
// Negative, fractional or oversized counts are ignored; nothing is set back to null and
// config_json is never changed.
core::Result<db::Agent> update_agent(AppState& state, const nlohmann::json& input);
// An id of no agent is no error.
core::Status delete_agent(AppState& state, std::string_view id);

// With a source agent: its own routes and those for every agent; else every route; ascending
// priority, disabled routes included.
core::Result<std::vector<db::AgentRoute>> list_routes(AppState& state, const std::optional<std::string>& source_agent_id);
// A route from "capability" (stored as given) to "target_agent_id"; priority 0, "ask_user", one
// attempt, no time limit and no source unless the input says otherwise.
core::Result<db::AgentRoute> create_route(AppState& state, const nlohmann::json& input);
// An id of no route is no error.
core::Status delete_route(AppState& state, std::string_view id);

void register_agents(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
