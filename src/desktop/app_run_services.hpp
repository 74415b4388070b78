// What every agent run the application starts (a sent message, a delegated task, a team task)
// takes from it in the same way.
#pragma once

#include <optional>

#include "agent/approvals.hpp"
#include "agent/run_services.hpp"
#include "core/cancel.hpp"

namespace kestrune::desktop {

struct AppState;

// The store, the concurrency gates, the artifact folder, the shared tool-call engine, the MCP
// servers and the data folders no tool may touch; `app_exit` fires only when the application
// quits.
agent::RunServices app_run_services(AppState& state, std::optional<core::CancellationToken> app_exit,
                                    const agent::ApprovalWaitOptions& approval_wait = {});

}  // namespace kestrune::desktop
