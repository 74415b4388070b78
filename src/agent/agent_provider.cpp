#include "agent/agent_provider.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "db/repository/capability.hpp"
#include "provider_anthropic/anthropic_client.hpp"
#include "provider_openai/openai_client.hpp"
#include "security/credential.hpp"

namespace kestrune::agent {

namespace agent_provider_impl {

std::optional<provider::JsonBox> json_column(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return provider::JsonBox(std::move(parsed));
}

}  // namespace agent_provider_impl

TurnSettings run_settings_for(const db::Agent& agent, const db::Model& model, const db::Provider& provider,
                              std::optional<std::string> reasoning_effort) {
    TurnSettings s;
    s.provider_requests_per_second = provider.requests_per_second;
    s.model_requests_per_second = model.requests_per_second;
    s.ancestor_chain = {agent.id};
    s.provider_name = provider.name;
    s.endpoint_mode = std::string(domain::as_str(model.endpoint_mode));
    s.endpoint_path = model.endpoint_path;
    s.reasoning_effort = std::move(reasoning_effort);
    s.max_output_tokens = model.max_output_tokens;
    s.agent_max_parallelism = agent.max_parallelism;
    s.provider_max_parallelism = provider.max_parallelism;
    s.model_max_parallelism = model.max_parallelism;
    s.request_overrides = agent_provider_impl::json_column(model.request_overrides_json);
    s.request_headers = agent_provider_impl::json_column(model.request_headers_json);
    s.delegation_depth = 0;
    s.provider_id = provider.id;
    s.model_id = model.id;
    s.agent_id = agent.id;
    return s;
}

provider::ProviderClientPtr provider_client_for(const db::Provider& p) {
    std::optional<std::string_view> headers;
    if (p.default_headers_json) headers = *p.default_headers_json;
    if (p.protocol == domain::ProviderProtocol::Anthropic) {
        return provider_anthropic::AnthropicClient::create(p.base_url, p.timeout_ms, p.max_retries, headers);
    }
    return provider_openai::OpenAiClient::create(p.base_url, p.timeout_ms, p.max_retries, headers);
}

core::Result<ResolvedAgentProvider> resolve_agent_provider(db::Pool& pool, std::string_view agent_id) {
    auto agent = TRY(db::get_agent(pool, agent_id));
    if (!agent) return core::fail(fmt::format("agent {} not found", agent_id));
    if (!agent->enabled) return core::fail(fmt::format("agent {} is disabled", agent->id));
    if (!agent->default_model_id) return core::fail(fmt::format("agent {} has no default model", agent->id));
    auto model = TRY(db::get_model(pool, *agent->default_model_id));
    if (!model) return core::fail(fmt::format("model {} not found", *agent->default_model_id));
    auto prov = TRY(db::get_provider(pool, model->provider_id));
    if (!prov) return core::fail(fmt::format("provider {} not found", model->provider_id));
    // The missing provider is reported before a disabled model.
    if (!model->enabled) return core::fail(fmt::format("model {} is disabled", model->id));
    if (!prov->enabled) return core::fail(fmt::format("provider {} is disabled", prov->id));
    if (!prov->credential_id) return core::fail(fmt::format("no credential configured for provider {}", prov->id));
    auto credential = TRY(db::get_provider_credential(pool, *prov->credential_id));
    if (!credential) return core::fail(fmt::format("credential {} not found", *prov->credential_id));
    auto secret = TRY(security::load_credential(credential->keychain_service, credential->keychain_account));
    if (!secret) return core::fail(std::string(kApiKeyMissingText));

    ResolvedAgentProvider out;
    out.client = provider_client_for(*prov);
    auto grants = db::list_agent_tool_grants(pool, agent->id);
    if (grants) out.tool_grants = std::move(*grants);
    out.settings = run_settings_for(*agent, *model, *prov, db::effective_reasoning_effort(pool, *model));
    out.api_key = std::move(*secret);
    out.model_key = model->model_key;
    out.system_prompt = std::move(agent->system_prompt);
    return out;
}

DelegationResolver make_store_delegation_resolver(std::shared_ptr<db::Pool> pool) {
    return [pool = std::move(pool)](std::string_view target_agent_id) -> core::Result<ResolvedTarget> {
        auto resolved = TRY(resolve_agent_provider(*pool, target_agent_id));
        ResolvedTarget target;
        target.settings = std::move(resolved.settings);
        target.provider_client = std::move(resolved.client);
        target.api_key = std::move(resolved.api_key);
        target.model_key = std::move(resolved.model_key);
        target.tool_grants = std::move(resolved.tool_grants);
        target.system_prompt = std::move(resolved.system_prompt);
        return target;
    };
}

}  // namespace kestrune::agent
