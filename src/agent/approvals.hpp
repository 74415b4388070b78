// Approvals of risky tool calls: the runtime's approval cache (tool name or MCP server wildcard →
// decision scope), the one-line summary shown to the user, and the decision for one call: write
// the pending approvals row, wait for the user's decision by polling the row, remember decisions
// that cover the session or workspace.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/turn_persistence.hpp"
#include "core/cancel.hpp"
#include "core/result.hpp"
#include "db/repository/run.hpp"
#include "db/store_env.hpp"
#include "tools/mcp/mcp_names.hpp"
#include "tools/tool.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

inline constexpr std::string_view kToolCallRejectedText = "tool call rejected by user";

// Approval requests show MCP tools as "server / tool" and one approval may cover a whole server.
using tools::mcp_server_wildcard;
using tools::mcp_tool_display_name;

// Shared by the turns of one runtime; the lock is held only for one map read or update. An entry
// is a tool name, or a server-wide key ("mcp__server__*") together with the id of the server it
// was given for: sanitised server names may share a key, so a server-wide consent covers only
// the tools of that one server.
class ApprovalCache {
public:
    // True when the key (with that server id for a server-wide key) holds a scope other than "once".
    bool allows(std::string_view key, std::string_view server_id = {}) const;
    void set(std::string key, domain::DecisionScope scope, std::string server_id = {});
    std::optional<domain::DecisionScope> get(std::string_view key, std::string_view server_id = {}) const;
    // Drops the entries of scope "once" and "turn" (after every round's tool phase).
    void clean();

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, domain::DecisionScope, std::less<>> entries_;
};

// The user-facing summary of a call.
std::string approval_summary(std::string_view tool_name, const nlohmann::json& arguments);
// {"arguments", "summary", "tool_name"} as compact text.
std::string approval_request_json(std::string_view tool_name, const nlohmann::json& arguments);

struct ApprovalWaitOptions {
    std::chrono::milliseconds poll_interval{500};
    std::chrono::milliseconds limit{300'000};
};

enum class ApprovalVerdict { Run, Refuse };

// The decision for one call of the given risk. Read-only and low risk run without asking; a
// cached scope runs; otherwise a pending row is written and polled until decided, cancelled or
// timed out. `mcp_server_id` names the server of an MCP tool: only then does a server-wide consent
// apply, and only one given for that server. With `ask_always` every call asks, whatever its risk and the cache (the cache is
// shared by every session, so a decision made elsewhere must not open the home folder). An error
// (writing the request) ends the turn.
core::Result<ApprovalVerdict> decide_tool_approval(db::Pool& pool, const db::StoreEnv& env, ApprovalCache& cache,
                                                   const TurnIds& ids, const ToolCallRecord& call,
                                                   tools::RiskLevel risk, const core::CancellationToken& cancel,
                                                   const ApprovalWaitOptions& wait = {}, bool ask_always = false,
                                                   std::string_view mcp_server_id = {});

}  // namespace kestrune::agent
