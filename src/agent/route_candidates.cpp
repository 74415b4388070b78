#include "agent/route_candidates.hpp"

#include <fmt/format.h>

#include "db/pool.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/capability.hpp"
#include "db/repository/provider.hpp"

namespace kestrune::agent {

std::string route_model_not_found_text(std::string_view agent_name) {
    return fmt::format("model not found for agent {}", agent_name);
}

core::Result<std::vector<domain::Capability>> supported_model_capabilities(db::Pool& pool, std::string_view model_id) {
    auto rows = TRY(db::select_model_capabilities(pool, model_id));
    std::vector<domain::Capability> out;
    for (const auto& row : rows) {
        if (!row.stale && row.support_level == domain::SupportLevel::Supported) out.push_back(row.capability);
    }
    return out;
}

core::Result<std::vector<RouteCandidate>> load_route_candidates(db::Pool& pool) {
    auto agents = TRY(db::select_agents(pool));
    std::vector<RouteCandidate> out;
    out.reserve(agents.size());
    for (auto& agent : agents) {
        RouteCandidate candidate;
        candidate.agent_id = agent.id;
        candidate.agent_name = agent.name;
        candidate.agent_role = agent.role;
        candidate.agent_enabled = agent.enabled;
        if (agent.default_model_id) {
            auto model = TRY(db::get_model(pool, *agent.default_model_id));
            if (!model) return core::fail(route_model_not_found_text(agent.name));
            candidate.capabilities = TRY(supported_model_capabilities(pool, model->id));
            auto health = TRY(db::select_model_health(pool, model->id));
            // A stale health row means nobody knows the model's state any more: not usable.
            const bool healthy = !health || (!health->stale && health->circuit_state != "open");
            candidate.model_id = model->id;
            candidate.model_display_name = model->display_name;
            candidate.model_usable = model->enabled && healthy;
        }
        out.push_back(std::move(candidate));
    }
    return out;
}

}  // namespace kestrune::agent
