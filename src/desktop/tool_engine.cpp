#include "desktop/tool_engine.hpp"

#include <memory>
#include <utility>

#include "agent/agent_provider.hpp"
#include "agent/subagent.hpp"
#include "agent/tool_calls.hpp"
#include "desktop/state.hpp"

namespace kestrune::desktop {

agent::ToolCallRunner shared_tool_call_runner(AppState& state, const agent::ApprovalWaitOptions& approval_wait) {
    auto engine = state.tool_engine.with([&](std::shared_ptr<agent::ToolCallEngine>& engine) {
        if (!engine) {
            engine = std::make_shared<agent::ToolCallEngine>();
            engine->file_claims = state.file_claims;
            engine->approval_wait = approval_wait;
            engine->delegate = agent::make_delegate_handler(agent::make_store_delegation_resolver(state.pool));
        }
        return engine;
    });
    return agent::make_tool_call_runner(std::move(engine));
}

}  // namespace kestrune::desktop
