// The agent a fresh installation works with: the first enabled agent is given a default model
// when it has none, and when no agent is enabled an agent "Default" is created; an agent named
// "Default" without any tool grant gets the default tool set.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/capability.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

inline constexpr std::string_view kDefaultAgentName = "Default";

// Granted in this order.
inline constexpr std::array<std::string_view, 9> kDefaultAgentTools = {"file.read",  "file.list",  "file.search",
                                                                       "file.stat",  "file.write", "file.patch",
                                                                       "git.status", "git.diff",   "git.checkpoint"};

// The first enabled agent (oldest first), given `seed_model_id` as its default model when it
// has none; or a new enabled "Default" coder agent with that model. An agent named "Default"
// gets the default tools when it has no grant at all. Store errors come back as they are.
core::Result<db::Agent> ensure_default_agent(db::Pool& pool, std::string_view seed_model_id);

// Makes a model with its capability verdicts (one store transaction, see db::create_model), then
// makes sure an agent works with it (ensure_default_agent with the new model as the seed).
core::Result<db::Model> add_model(db::Pool& pool, const db::NewModel& input,
                                  const std::vector<db::CapabilityVerdict>& verdicts);

// Grants the default tools when the agent has no grant; gives whether it granted.
core::Result<bool> grant_default_agent_tools(db::Pool& pool, std::string_view agent_id);

}  // namespace kestrune::agent
