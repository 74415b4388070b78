/*
 * Makes sure there is an enabled agent with a model to run on. Adding a model leads into the agent
 * check with that model as the seed, and the agent check leads into the tool grants. Store errors
 * end the chain at the step where they occur.
 */
#include "agent/default_agent.hpp"

#include <optional>
#include <string>

#include "core/log.hpp"
#include "db/pool.hpp"

namespace kestrune::agent {

core::Result<bool> grant_default_agent_tools(db::Pool& pool, std::string_view agent_id) {
    auto grants = db::list_agent_tool_grants(pool, agent_id);
    if (!grants) return std::unexpected(std::move(grants).error());
    // A single existing grant is enough to leave the agent's tool set as it is, so repeated calls
    // do not widen a set that was narrowed.
    if (!grants->empty()) return false;
    for (std::string_view tool : kDefaultAgentTools) {
        if (auto granted = db::grant_agent_tool(pool, agent_id, tool); !granted) {
            return std::unexpected(std::move(granted).error());
        }
    }
    core::log::info("kestrune_desktop_lib::commands", "granted default tool set to the Default agent (was empty)",
                    {{"agent_id", std::string(agent_id)}});
    return true;
}

core::Result<db::Agent> ensure_default_agent(db::Pool& pool, std::string_view seed_model_id) {
    auto agents = db::select_agents(pool);
    if (!agents) return std::unexpected(std::move(agents).error());
    for (auto& agent : *agents) {
        // Disabled agents are passed over, and the first enabled one ends the loop, so later
        // agents are never changed.
        if (!agent.enabled) continue;
        if (!agent.default_model_id) {
            agent.default_model_id = std::string(seed_model_id);
            if (auto written = db::update_agent_row(pool, agent); !written) {
                return std::unexpected(std::move(written).error());
            }
        }
        if (agent.name == kDefaultAgentName) TRY(grant_default_agent_tools(pool, agent.id));
        return std::move(agent);
    }
    // Reached when the store has no agents or all of them are disabled.
    auto created =
        db::insert_agent(pool, kDefaultAgentName, domain::AgentRole::Coder, std::string(seed_model_id), std::nullopt);
    if (!created) return std::unexpected(std::move(created).error());
    TRY(grant_default_agent_tools(pool, created->id));
    return std::move(*created);
}

core::Result<db::Model> add_model(db::Pool& pool, const db::NewModel& input,
                                  const std::vector<db::CapabilityVerdict>& verdicts) {
    db::Model made = TRY(db::create_model(pool, input, verdicts));
    TRY(ensure_default_agent(pool, made.id));
    return made;
}

}  // namespace kestrune::agent
