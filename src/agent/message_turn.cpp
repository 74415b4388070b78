#include "agent/message_turn.hpp"

#include <utility>

#include "agent/agent_provider.hpp"
#include "agent/multimodal_delegation.hpp"
#include "agent/route_candidates.hpp"
#include "agent/run_services.hpp"
#include "core/failure.hpp"
#include "db/pool.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/capability.hpp"
#include "tools/mcp/mcp_tools.hpp"

namespace kestrune::agent {

namespace {

std::unexpected<core::Error> session_busy() {
    return core::fail(std::string(kSessionBusyText), core::failure<core::FailureCode::session_busy>());
}

}  // namespace

core::Status run_message_turn(const MessageTurnServices& services, const MessageTurnRequest& request) {
    const std::string& session_id = request.session_id;
    if (services.running.is_busy(session_id)) return session_busy();

    db::Pool& pool = *services.pool;
    TurnPlan plan = TRY(plan_message_turn(pool, request));

    AgentRuntime runtime = runtime_from_services(services);
    runtime.settings = plan.settings;
    runtime.workspace_root = plan.workspace_root;
    runtime.workspace_rules = plan.workspace_rules;
    runtime.sink = services.sink;
    if (plan.session.workspace_id && plan.workspace_root)
        runtime.approval_workspace = plan.workspace_root->path().string();
    runtime.retry_sleeper = services.retry_sleeper;
    runtime.delegation_resolver = make_store_delegation_resolver(services.pool);
    runtime.task_pool = services.pool;

    TurnRequest turn = message_turn_request(plan, request);
    turn.cancel_token = services.cancel;

    if (!services.running.claim(session_id, turn.cancel_token)) return session_busy();
    // From here on the entry goes on every exit.
    struct Release {
        const RunningTurnSlots& running;
        const std::string& session_id;
        ~Release() { running.release(session_id); }
    } release{services.running, session_id};

    // What the routing of a message with media reads; plain messages only require that it loads.
    MultimodalDelegationConfig routing;
    routing.route_candidates = TRY(load_route_candidates(pool));
    if (request.parts.empty()) {
        TRY(run_turn_with_timeout(runtime, turn));
        return core::ok();
    }
    // Unreadable capabilities or routes count as none: the dispatch then refuses or delegates
    // instead of failing the message.
    if (auto rows = db::select_model_capabilities(pool, plan.model.id)) {
        for (const auto& row : *rows) {
            if (row.support_level == domain::SupportLevel::Supported) routing.model_capabilities.push_back(row.capability);
        }
    }
    if (auto routes = db::list_agent_routes(pool, plan.agent.id)) routing.agent_routes = std::move(*routes);
    routing.source_agent_id = plan.agent.id;
    TRY(run_multimodal_turn(runtime, turn, routing));
    return core::ok();
}

}  // namespace kestrune::agent
