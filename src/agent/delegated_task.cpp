#include "agent/delegated_task.hpp"

#include <utility>

#include "agent/run_services.hpp"
#include "agent/subagent.hpp"
#include "agent/turn_plan.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/provider.hpp"
#include "db/repository/session.hpp"
#include "db/repository/workspace.hpp"
#include "security/redact.hpp"
#include "tools/mcp/mcp_tools.hpp"

namespace kestrune::agent {

namespace delegated_task_detail {

// A delegation's own texts: the provider and credential failures name no id.
constexpr ModelCallTexts kTexts{kProviderNotFoundText, kTargetModelDisabledText, kTargetProviderDisabledText,
                                kNoCredentialText, kCredentialNotFoundText};

// The agent's default model, else the oldest model of the store, disabled or not.
core::Result<db::Model> subagent_model(db::Pool& pool, const db::Agent& agent) {
    std::optional<db::Model> model;
    if (agent.default_model_id) {
        model = TRY(db::get_model(pool, *agent.default_model_id));
    } else {
        auto models = TRY(db::select_models(pool, std::nullopt));
        if (!models.empty()) model = std::move(models.front());
    }
    if (!model) return core::fail(std::string(kNoSubagentModelText));
    if (!model->enabled) return core::fail(std::string(kTargetModelDisabledText));
    return std::move(*model);
}

// The folder the run's tools work in: the child's working folder, else the session's workspace;
// either is checked again, and a refused one fails the run with its sentence.
core::Result<std::optional<tools::WorkspaceRoot>> run_root(db::Pool& pool, const std::string& session_id,
                                                           const std::optional<std::string>& cwd,
                                                           const tools::RefusedPlaces& places) {
    using Root = std::optional<tools::WorkspaceRoot>;
    // The session was bound already: a home folder there is the home fallback, under its guard.
    if (cwd) return Root(TRY(stored_run_root(*cwd, places, true)));
    auto session = TRY(db::get_session(pool, session_id));
    if (session && session->workspace_id) {
        if (auto root = TRY(db::get_workspace_root(pool, *session->workspace_id)))
            return Root(TRY(stored_run_root(*root, places, true)));
    }
    return Root{};
}

}  // namespace delegated_task_detail

core::Result<std::string> run_delegated_task(const DelegatedTaskServices& services,
                                             const DelegatedTaskRequest& request) {
    namespace d = delegated_task_detail;
    const std::string session_id = TRY(core::parse_uuid(request.session_id));
    const std::string parent_thread_id = TRY(core::parse_uuid(request.parent_thread_id));
    const std::string parent_turn_id = TRY(core::parse_uuid(request.parent_turn_id));
    const std::string target_agent_id = TRY(core::parse_uuid(request.target_agent_id));
    db::Pool& pool = *services.pool;

    std::optional<std::string> cwd;
    if (auto parent = TRY(db::get_thread(pool, parent_thread_id))) cwd = parent->cwd;
    auto agent = TRY(db::get_agent(pool, target_agent_id));
    if (!agent) return core::fail(std::string(kTargetAgentNotFoundText));
    if (!agent->enabled) return core::fail(std::string(kTargetAgentDisabledText));
    const db::Model model = TRY(d::subagent_model(pool, *agent));
    ModelCall call = TRY(resolve_model_call(pool, *agent, model, d::kTexts));
    // A grant list that cannot be read gives the run none.
    auto grants = db::list_agent_tool_grants(pool, agent->id);

    AgentRuntime runtime = runtime_from_services(services);
    runtime.settings = call.settings;
    runtime.workspace_root = TRY(d::run_root(pool, session_id, cwd, run_refused_places(services.protected_folders)));

    const TurnLimits limits = turn_limits_for(agent->max_turns, agent->token_budget, kDelegatedTaskTimeoutMs);
    SubagentRequest sub;
    sub.settings = std::move(call.settings);
    sub.runtime = &runtime;
    sub.task_content = request.task_content;
    sub.provider_client = std::move(call.client);
    sub.api_key = std::move(call.api_key);
    sub.model_key = model.model_key;
    if (grants) sub.tool_grants = std::move(*grants);
    sub.cancellation = services.cancel;
    sub.session_id = session_id;
    sub.parent_thread_id = parent_thread_id;
    sub.parent_turn_id = parent_turn_id;
    sub.target_agent_id = target_agent_id;
    sub.system_prompt = std::move(agent->system_prompt);
    sub.cwd = std::move(cwd);
    apply_turn_limits(sub, limits);
    auto answered = run_subagent(std::move(sub));
    if (!answered) return core::fail(security::redact_text(answered.error().full_text()));
    return std::move(answered->text);
}

}  // namespace kestrune::agent
