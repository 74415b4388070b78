// Resolving an agent to what a background or delegated run of it needs to call its model: the
// default model, its provider, the stored API key, a fresh provider client, the agent's grants,
// its system prompt and the per-run settings (through the shared model-call resolution of a
// turn plan, with the delegation's texts). Reads only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime.hpp"
#include "agent/subagent.hpp"
#include "agent/turn_plan.hpp"
#include "core/result.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/provider.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

// The agent's resolution; errors carry the texts "agent {} not found", "agent {} is disabled",
// "agent {} has no default model", "model {} not found", "provider {} not found", "model {} is
// disabled", "provider {} is disabled", "no credential configured for provider {}", "credential
// {} not found", kApiKeyMissingText, or a store or credential-store failure unchanged. The
// grants are in ascending order of name.
core::Result<ResolvedTarget> resolve_agent_provider(db::Pool& pool, std::string_view agent_id);

// The delegation resolver of a run backed by the store.
DelegationResolver make_store_delegation_resolver(std::shared_ptr<db::Pool> pool);

}  // namespace kestrune::agent
