// The tool phase of a turn: the calls of one round run one after another (limit, offered-tools
// check, approval, file claims, execution or delegation), each stored as items, announced as a
// tool_result event and answered to the model with one tool message.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/approvals.hpp"
#include "agent/runtime.hpp"
#include "tools/file_claims.hpp"
#include "tools/tool.hpp"

namespace kestrune::agent {

inline constexpr std::string_view kToolCallLimitText = "tool call limit reached";
inline constexpr std::string_view kFileConflictText = "file ownership conflict; patch blocked";

// Runs one agent.delegate call (arguments as the model sent them) and gives its result.
using DelegateHandler = std::function<tools::ToolOutput(AgentRuntime&, const TurnRequest&, const TurnIds&,
                                                        const nlohmann::json& arguments)>;

// What the tool phase shares across turns.
struct ToolCallEngine {
    // The consents kept so far (each covers only its turn, session or workspace).
    std::shared_ptr<ApprovalCache> approvals = std::make_shared<ApprovalCache>();
    std::shared_ptr<tools::FileClaims> file_claims;  // null: writes are not guarded
    ApprovalWaitOptions approval_wait;               // tests shorten the polling
    DelegateHandler delegate;                        // null: agent.delegate refused as unavailable
};

// "tool not found: {}"
std::string tool_not_found_text(std::string_view name);

// The runner to install as AgentRuntime::tool_runner.
ToolCallRunner make_tool_call_runner(std::shared_ptr<ToolCallEngine> engine);

}  // namespace kestrune::agent
