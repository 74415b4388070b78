// Resolving an agent to what a background or delegated run of it needs to call its model: the
// default model, its provider, the stored API key, a fresh provider client, the agent's grants,
// its system prompt and the per-run settings. Reads only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime.hpp"
#include "agent/subagent.hpp"
#include "core/result.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/provider.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

inline constexpr std::string_view kApiKeyMissingText =
    "API key is missing from local credential storage — open the model configuration and save the key again";

struct ResolvedAgentProvider {
    TurnSettings settings;
    std::string api_key;
    std::string model_key;
    std::vector<std::string> tool_grants;  // ascending by name
    std::optional<std::string> system_prompt;
    provider::ProviderClientPtr client;
};

// The per-run settings of (agent, model, provider): rates, parallelism, endpoint, the reasoning
// effort given, request overrides and headers (absent when the column does not parse), the three
// ids and an ancestor chain holding only the agent. Pool values stay empty.
TurnSettings run_settings_for(const db::Agent& agent, const db::Model& model, const db::Provider& provider,
                              std::optional<std::string> reasoning_effort);

// A new client for the provider row: Anthropic for protocol "anthropic", else OpenAI-compatible.
provider::ProviderClientPtr provider_client_for(const db::Provider& provider);

// The agent's resolution; errors carry the texts "agent {} not found", "agent {} is disabled",
// "agent {} has no default model", "model {} not found", "provider {} not found", "model {} is
// disabled", "provider {} is disabled", "no credential configured for provider {}", "credential
// {} not found", kApiKeyMissingText, or a store or credential-store failure unchanged.
core::Result<ResolvedAgentProvider> resolve_agent_provider(db::Pool& pool, std::string_view agent_id);

// The delegation resolver of a run backed by the store.
DelegationResolver make_store_delegation_resolver(std::shared_ptr<db::Pool> pool);

}  // namespace kestrune::agent
