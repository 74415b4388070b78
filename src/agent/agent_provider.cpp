#include "agent/agent_provider.hpp"

#include <fmt/format.h>

#include "db/pool.hpp"

namespace kestrune::agent {

core::Result<ResolvedTarget> resolve_agent_provider(db::Pool& pool, std::string_view agent_id) {
    auto agent = TRY(db::get_agent(pool, agent_id));
    if (!agent) return core::fail(fmt::format("agent {} not found", agent_id));
    if (!agent->enabled) return core::fail(fmt::format("agent {} is disabled", agent->id));
    if (!agent->default_model_id) return core::fail(fmt::format("agent {} has no default model", agent->id));
    auto model = TRY(db::get_model(pool, *agent->default_model_id));
    if (!model) return core::fail(fmt::format("model {} not found", *agent->default_model_id));
    // The missing provider is reported before a disabled model.
    auto call = TRY(resolve_model_call(pool, *agent, *model, kDelegationCallTexts));

    ResolvedTarget out;
    out.provider_client = std::move(call.client);
    auto grants = db::list_agent_tool_grants(pool, agent->id);
    if (grants) out.tool_grants = std::move(*grants);
    out.settings = std::move(call.settings);
    out.api_key = std::move(call.api_key);
    out.model_key = model->model_key;
    out.system_prompt = std::move(agent->system_prompt);
    return out;
}

DelegationResolver make_store_delegation_resolver(std::shared_ptr<db::Pool> pool) {
    return [pool = std::move(pool)](std::string_view target_agent_id) {
        return resolve_agent_provider(*pool, target_agent_id);
    };
}

}  // namespace kestrune::agent
