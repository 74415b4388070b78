// Approvals of risky tool calls: the runtime's approval cache (tool name or MCP server wildcard →
// decision scope), the one-line summary shown to the user, and the decision for one call: write
// the pending approvals row, wait for the user's decision by polling the row, keep consents that
// cover the turn, session or workspace.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "agent/turn_request.hpp"
#include "core/cancel.hpp"
#include "core/result.hpp"
#include "db/repository/run.hpp"
#include "db/store_env.hpp"
#include "tools/mcp/mcp_names.hpp"
#include "tools/mcp/mcp_tools.hpp"
#include "tools/tool.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

inline constexpr std::string_view kToolCallRejectedText = "tool call rejected by user";

// Approval requests show MCP tools as "server / tool" and one approval may cover a whole server.
using tools::mcp_server_wildcard;
using tools::mcp_tool_display_name;

// Whom a call is made for, and so which consents cover it.
struct ApprovalOwner {
    TurnIds ids;
    // The folder of the workspace the session is bound to; none: a workspace consent covers the
    // session only.
    std::optional<std::string> workspace;
};

// The consents given while the application runs, shared by every turn of every session; the lock
// is held only for one map read or update. A consent is kept under what it covers: "turn" the rest
// of that turn, "session" every later call of the session (each message, thread and subagent of
// it), "workspace" every session bound to the same workspace. "once" is never kept. An entry is a
// tool name, or a server-wide key ("mcp__server__*") together with the id of the server it was
// given for: sanitised server names may share a key, so a server-wide consent covers only the
// tools of that one server.
class ApprovalCache {
public:
    // True when a consent of the owner's turn, session or workspace covers the key (a server-wide
    // key only together with the server id it was given for).
    bool allows(const ApprovalOwner& owner, std::string_view key, std::string_view server_id = {}) const;
    // Keeps a consent of that scope ("once" is ignored; "workspace" without a workspace is kept
    // for the session). A "turn" consent drops those of the thread's earlier turns, which have ended.
    void grant(const ApprovalOwner& owner, domain::DecisionScope scope, std::string key, std::string server_id = {});

private:
    // (scope, whom it covers: turn, session or workspace, key, server id) -> the thread of a turn consent.
    using Entry = std::tuple<domain::DecisionScope, std::string, std::string, std::string>;
    mutable std::mutex mutex_;
    std::map<Entry, std::string, std::less<>> entries_;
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

// One call to decide on.
struct ApprovalCall {
    ApprovalOwner owner;
    const ToolCallRecord& call;
    tools::RiskLevel risk = tools::RiskLevel::Medium;
    // The MCP tool called, when it is one: only then does a server-wide consent apply, and only
    // one given for its server.
    const tools::McpToolAdapter* mcp_tool = nullptr;
    // Every call asks, whatever its risk, the consents and the whitelist (a session in the home
    // folder: a consent given elsewhere must not open it), and nothing is remembered.
    bool ask_always = false;
};

// The decision for one call. Read-only and low risk run without asking; a kept consent or the
// workspace's stored whitelist (the tool's name, or for an MCP tool the pattern of its own server)
// runs; otherwise a pending row is written and polled until decided, cancelled or timed out. An
// approval for the turn, session or workspace is kept; one for the workspace is also added to
// the workspace's whitelist, which then holds it across restarts until the user removes it. An
// error (writing the request) ends the turn.
core::Result<ApprovalVerdict> decide_tool_approval(db::Pool& pool, const db::StoreEnv& env, ApprovalCache& cache,
                                                   const ApprovalCall& request, const core::CancellationToken& cancel,
                                                   const ApprovalWaitOptions& wait = {});

}  // namespace kestrune::agent
