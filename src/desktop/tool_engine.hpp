// The application's one tool-call engine, shared by every agent run it starts.
#pragma once

#include "agent/approvals.hpp"
#include "agent/runtime.hpp"

namespace kestrune::desktop {

struct AppState;

// The tool-call runner every agent run of the application installs: sent messages and team task
// runs share one engine (file claims and pending approvals span turns). The first caller's
// approval wait is the engine's.
agent::ToolCallRunner shared_tool_call_runner(AppState& state, const agent::ApprovalWaitOptions& approval_wait = {});

}  // namespace kestrune::desktop
