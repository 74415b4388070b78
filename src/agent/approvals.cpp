#include "agent/approvals.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "core/ignore_error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "db/repository/app_setting.hpp"
#include "db/repository/session.hpp"

namespace kestrune::agent {
namespace approvals_detail {

std::string compact(const nlohmann::json& value) {
    return core::json::dump(value);
}

}  // namespace approvals_detail

bool ApprovalCache::allows(const ApprovalOwner& owner, std::string_view key, std::string_view server_id) const {
    const auto covers = [&](domain::DecisionScope scope, const std::string& whom) {
        return entries_.contains(Entry{scope, whom, std::string(key), std::string(server_id)});
    };
    std::lock_guard lock(mutex_);
    return covers(domain::DecisionScope::Turn, owner.ids.turn_id) ||
           covers(domain::DecisionScope::Session, owner.ids.session_id) ||
           (owner.workspace && covers(domain::DecisionScope::Workspace, *owner.workspace));
}

void ApprovalCache::grant(const ApprovalOwner& owner, domain::DecisionScope scope, std::string key,
                          std::string server_id) {
    std::string whom;
    switch (scope) {
        case domain::DecisionScope::Once:
            return;
        case domain::DecisionScope::Turn:
            whom = owner.ids.turn_id;
            break;
        case domain::DecisionScope::Session:
            whom = owner.ids.session_id;
            break;
        case domain::DecisionScope::Workspace:
            if (owner.workspace) {
                whom = *owner.workspace;
            } else {
                scope = domain::DecisionScope::Session;
                whom = owner.ids.session_id;
            }
            break;
    }
    std::lock_guard lock(mutex_);
    if (scope == domain::DecisionScope::Turn) {
        // A thread runs one turn at a time: its earlier turns have ended.
        std::erase_if(entries_, [&](const auto& entry) {
            return std::get<0>(entry.first) == domain::DecisionScope::Turn && entry.second == owner.ids.thread_id &&
                   std::get<1>(entry.first) != whom;
        });
    }
    entries_[Entry{scope, std::move(whom), std::move(key), std::move(server_id)}] =
        scope == domain::DecisionScope::Turn ? owner.ids.thread_id : std::string();
}

namespace approvals_detail {

// The stored whitelist of the owner's workspace names the tool, or the MCP tool's own server.
bool whitelisted(db::Pool& pool, const ApprovalCall& request) {
    if (!request.owner.workspace) return false;
    auto listed = db::get_tool_whitelist(pool, *request.owner.workspace);
    if (!listed) {
        core::log::warn("kestrune_agent::runtime", "failed to read the tool whitelist; the call asks",
                        {{"error", listed.error().message()}});
        return false;
    }
    const std::string* pattern =
        request.mcp_tool && !request.mcp_tool->server_pattern().empty() ? &request.mcp_tool->server_pattern() : nullptr;
    return std::ranges::any_of(*listed, [&](const std::string& name) {
        return name == request.call.name || (pattern && name == *pattern);
    });
}

// Keeps an approval by its scope; a workspace one goes to the workspace's whitelist, which then
// holds it (so removing it there withdraws it), and is kept in memory only when that write fails.
void keep_consent(db::Pool& pool, const db::StoreEnv& env, ApprovalCache& cache, const ApprovalCall& request,
                  const db::Approval& decided, const std::optional<std::string>& wildcard) {
    const bool server_wide = decided.server_wide && wildcard;
    if (decided.decision_scope == domain::DecisionScope::Workspace && request.owner.workspace) {
        const std::string listed =
            server_wide && !request.mcp_tool->server_pattern().empty() ? request.mcp_tool->server_pattern()
                                                                        : request.call.name;
        auto added = db::add_to_tool_whitelist(pool, *request.owner.workspace, listed, env);
        if (added) return;
        core::log::warn("kestrune_agent::runtime",
                        "failed to add the approved tool to the workspace whitelist; it is allowed until exit",
                        {{"tool", listed}, {"error", added.error().message()}});
    }
    if (server_wide) {
        cache.grant(request.owner, decided.decision_scope, *wildcard, request.mcp_tool->server_id());
    } else {
        cache.grant(request.owner, decided.decision_scope, request.call.name);
    }
}

}  // namespace approvals_detail

std::string approval_summary(std::string_view tool_name, const nlohmann::json& arguments) {
    if (auto display = mcp_tool_display_name(tool_name)) {
        return fmt::format("{}: {}", *display,
                           std::string(core::unicode::truncate_chars(approvals_detail::compact(arguments), 200)));
    }
    if (tool_name == "file.write" || tool_name == "file.patch") {
        return fmt::format("{}: {}", tool_name, core::json::string_member(arguments, "path").value_or("?"));
    }
    if (tool_name == "shell.exec") {
        std::string command = "?";
        if (arguments.is_object()) {
            auto it = arguments.find("command");
            if (it != arguments.end() && it->is_string()) {
                command = std::string(core::unicode::truncate_bytes(it->get_ref<const std::string&>(), 200));
            }
        }
        return fmt::format("shell: {}", command);
    }
    return fmt::format("{}: {}", tool_name, approvals_detail::compact(arguments));
}

std::string approval_request_json(std::string_view tool_name, const nlohmann::json& arguments) {
    nlohmann::json request = nlohmann::json::object();
    request["arguments"] = arguments;
    request["summary"] = approval_summary(tool_name, arguments);
    request["tool_name"] = std::string(tool_name);
    return approvals_detail::compact(request);
}

core::Result<ApprovalVerdict> decide_tool_approval(db::Pool& pool, const db::StoreEnv& env, ApprovalCache& cache,
                                                   const ApprovalCall& request, const core::CancellationToken& cancel,
                                                   const ApprovalWaitOptions& wait) {
    const ToolCallRecord& call = request.call;
    const TurnIds& ids = request.owner.ids;
    // Only a tool of a known server can be covered server-wide.
    const auto wildcard = request.mcp_tool ? mcp_server_wildcard(call.name) : std::nullopt;
    if (!request.ask_always) {
        if (request.risk == tools::RiskLevel::ReadOnly || request.risk == tools::RiskLevel::Low) {
            return ApprovalVerdict::Run;
        }
        if (cache.allows(request.owner, call.name)) return ApprovalVerdict::Run;
        if (wildcard && cache.allows(request.owner, *wildcard, request.mcp_tool->server_id())) {
            return ApprovalVerdict::Run;
        }
        if (approvals_detail::whitelisted(pool, request)) return ApprovalVerdict::Run;
    }

    // The provider's call id ("call_abc") is not a UUID, so the row's tool_call_id stays NULL;
    // the request JSON names the tool and its arguments.
    db::NewApproval asked{ids.session_id, ids.thread_id, ids.turn_id, std::nullopt, request.risk,
                          approval_request_json(call.name, *call.arguments)};
    auto inserted = db::insert_approval(pool, asked, env);
    if (!inserted) return std::unexpected(std::move(inserted).error());
    auto reread = db::get_approval(pool, inserted->id);
    if (!reread) return std::unexpected(std::move(reread).error());
    if (!*reread) return core::fail(std::string(db::kApprovalNotFoundAfterInsertText));
    const std::string approval_id = (*reread)->id;

    core::ignore_error(db::update_thread_status(pool, ids.thread_id, db::ThreadStatus::WaitingApproval, env),
                       "thread status not saved; the approval wait goes on");

    std::optional<db::Approval> decided;
    const auto deadline = std::chrono::steady_clock::now() + wait.limit;
    for (;;) {
        if (cancel.is_cancelled()) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        auto row = db::get_approval(pool, approval_id);
        if (!row) {
            core::log::warn("kestrune_agent::runtime", "failed to read approval",
                            {{"approval_id", approval_id}, {"error", row.error().message()}});
            break;
        }
        if (*row && (*row)->status != db::ApprovalStatus::Pending) {
            decided = std::move(**row);
            break;
        }
        // The token's sleep ends early on cancellation, so a cancelled turn stops waiting at once.
        if (cancel.sleep_for(wait.poll_interval)) break;
    }

    core::ignore_error(db::update_thread_status(pool, ids.thread_id, db::ThreadStatus::Running, env),
                       "thread status not saved; the approval decision stands");

    if (!decided || decided->status != db::ApprovalStatus::Approved) return ApprovalVerdict::Refuse;
    if (!request.ask_always) approvals_detail::keep_consent(pool, env, cache, request, *decided, wildcard);
    return ApprovalVerdict::Run;
}

}  // namespace kestrune::agent
