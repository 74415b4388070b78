#include "agent/approvals.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/ignore_error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "db/repository/session.hpp"

namespace kestrune::agent {
namespace approvals_detail {

bool is_utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string cut_bytes_at_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t end = max_bytes;
    while (end > 0 && is_utf8_continuation(static_cast<unsigned char>(text[end]))) --end;
    return std::string(text.substr(0, end));
}

// The first `max_chars` characters (UTF-8 code points) of the text.
std::string first_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_utf8_continuation(static_cast<unsigned char>(text[i]))) continue;
        if (chars == max_chars) return std::string(text.substr(0, i));
        ++chars;
    }
    return std::string(text);
}

std::string compact(const nlohmann::json& value) {
    return core::json::dump(value);
}

}  // namespace approvals_detail

bool ApprovalCache::allows(std::string_view key, std::string_view server_id) const {
    const auto scope = get(key, server_id);
    return scope && *scope != domain::DecisionScope::Once;
}

void ApprovalCache::set(std::string key, domain::DecisionScope scope, std::string server_id) {
    std::lock_guard lock(mutex_);
    entries_[{std::move(key), std::move(server_id)}] = scope;
}

std::optional<domain::DecisionScope> ApprovalCache::get(std::string_view key, std::string_view server_id) const {
    const std::pair<std::string, std::string> wanted{std::string(key), std::string(server_id)};
    std::lock_guard lock(mutex_);
    auto it = entries_.find(wanted);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void ApprovalCache::clean() {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [](const auto& entry) {
        return entry.second == domain::DecisionScope::Once || entry.second == domain::DecisionScope::Turn;
    });
}

std::string approval_summary(std::string_view tool_name, const nlohmann::json& arguments) {
    if (auto display = mcp_tool_display_name(tool_name)) {
        return fmt::format("{}: {}", *display,
                           approvals_detail::first_chars(approvals_detail::compact(arguments), 200));
    }
    if (tool_name == "file.write" || tool_name == "file.patch") {
        std::string path = "?";
        if (arguments.is_object()) {
            auto it = arguments.find("path");
            if (it != arguments.end() && it->is_string()) path = it->get<std::string>();
        }
        return fmt::format("{}: {}", tool_name, path);
    }
    if (tool_name == "shell.exec") {
        std::string command = "?";
        if (arguments.is_object()) {
            auto it = arguments.find("command");
            if (it != arguments.end() && it->is_string()) {
                command = approvals_detail::cut_bytes_at_boundary(it->get_ref<const std::string&>(), 200);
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
                                                   const TurnIds& ids, const ToolCallRecord& call,
                                                   tools::RiskLevel risk, const core::CancellationToken& cancel,
                                                   const ApprovalWaitOptions& wait, bool ask_always,
                                                   std::string_view mcp_server_id) {
    // Only a tool of a known server can be covered server-wide.
    const auto wildcard = mcp_server_id.empty() ? std::nullopt : mcp_server_wildcard(call.name);
    if (!ask_always) {
        if (risk == tools::RiskLevel::ReadOnly || risk == tools::RiskLevel::Low) return ApprovalVerdict::Run;
        if (cache.allows(call.name)) return ApprovalVerdict::Run;
        if (wildcard && cache.allows(*wildcard, mcp_server_id)) return ApprovalVerdict::Run;
    }

    // The provider's call id ("call_abc") is not a UUID, so the row's tool_call_id stays NULL;
    // the request JSON names the tool and its arguments.
    db::NewApproval request{ids.session_id, ids.thread_id, ids.turn_id, std::nullopt, risk,
                            approval_request_json(call.name, *call.arguments)};
    auto inserted = db::insert_approval(pool, request, env);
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
    if (ask_always) return ApprovalVerdict::Run;  // one call only: the next asks again
    if (decided->decision_scope == domain::DecisionScope::Session ||
        decided->decision_scope == domain::DecisionScope::Workspace) {
        if (decided->server_wide && wildcard) {
            cache.set(*wildcard, decided->decision_scope, std::string(mcp_server_id));
        } else {
            cache.set(call.name, decided->decision_scope);
        }
    }
    return ApprovalVerdict::Run;
}

}  // namespace kestrune::agent
