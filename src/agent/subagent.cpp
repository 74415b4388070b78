#include "agent/subagent.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/ignore_error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "db/repository/item.hpp"
#include "db/repository/session.hpp"
#include "protocol/delegation.hpp"
#include "security/redact.hpp"

namespace kestrune::agent {
namespace subagent_detail {

std::string compact_json(const nlohmann::json& value) {
    return core::json::dump(value);
}

void write_report(AgentRuntime& rt, const SubagentRequest& req, const std::string& child_thread, bool ok,
                  const std::string& text) {
    nlohmann::json content = nlohmann::json::object();
    if (ok) {
        content["text"] = text;
    } else {
        content["error"] = security::redact_text(text);
    }
    content["source_agent_id"] = req.target_agent_id;
    content["source_thread_id"] = child_thread;
    db::NewItem item{req.session_id,        req.parent_thread_id,
                     req.parent_turn_id,    db::ItemKind::AgentMessage,
                     db::ItemRole::Agent,   db::ItemPhase::Final,
                     ok ? db::ItemStatus::Completed : db::ItemStatus::Failed,
                     compact_json(content)};
    auto stored = db::append_item(*rt.pool, item, rt.env);
    if (!stored) {
        core::log::warn(kRuntimeLogTarget, "failed to write subagent report item",
                        {{"error", stored.error().message()}});
    }
}

tools::ToolOutput refusal(std::string error) {
    return tools::ToolOutput::failure_without_output(std::move(error));
}

tools::ToolOutput handle_delegate(const DelegationResolver& resolver, AgentRuntime& rt, const TurnRequest& req,
                                  const TurnIds& ids, const nlohmann::json& arguments) {
    if (!arguments.is_object()) return refusal("agent.delegate arguments must be an object");
    auto target_it = arguments.find("target_agent_id");
    if (target_it == arguments.end() || !target_it->is_string()) return refusal("target_agent_id must be a UUID");
    auto target = core::parse_uuid(target_it->get_ref<const std::string&>());
    if (!target) return refusal("target_agent_id must be a UUID");
    auto task_it = arguments.find("task_content");
    const std::string task_refusal = "task_content is required and limited to 20,000 characters";
    if (task_it == arguments.end() || !task_it->is_string()) return refusal(task_refusal);
    const std::string& task = task_it->get_ref<const std::string&>();
    if (core::unicode::is_blank(task) || core::unicode::char_count(task) > kMaxTaskContentChars) {
        return refusal(task_refusal);
    }

    const TurnSettings& parent = req.settings;
    if (parent.delegation_depth >= kMaxDelegationDepth) return refusal("delegation max_depth exceeded");
    const bool in_chain =
        std::find(parent.ancestor_chain.begin(), parent.ancestor_chain.end(), *target) != parent.ancestor_chain.end();
    if (in_chain || (rt.settings.agent_id && *rt.settings.agent_id == *target)) {
        return refusal("delegation cycle detected");
    }
    if (req.cancel_token.is_cancelled()) return refusal("cancelled");

    protocol::DelegationEnvelope envelope;
    envelope.schema_version = 1;
    envelope.capability = "agent.delegate";
    envelope.instruction = task;
    envelope.ancestor_chain = parent.ancestor_chain;
    envelope.max_depth = kMaxDelegationDepth;
    envelope.max_tokens = 50000;
    envelope.timeout_ms = 120000;
    if (auto invalid = protocol::validate_delegation_envelope(envelope)) return refusal(*invalid);

    if (!resolver) return refusal("delegation resolver unavailable");
    auto resolved = resolver(*target);
    if (!resolved) return refusal(security::redact_text(resolved.error().full_text()));

    SubagentRequest sub = subagent_request_for(std::move(*resolved));
    sub.settings.delegation_depth = parent.delegation_depth == std::numeric_limits<uint32_t>::max()
                                        ? parent.delegation_depth
                                        : parent.delegation_depth + 1;
    std::vector<std::string> chain = parent.ancestor_chain;
    if (parent.agent_id) chain.push_back(*parent.agent_id);
    chain.push_back(*target);
    if (chain.size() > 4) chain.resize(4);
    sub.settings.ancestor_chain = std::move(chain);
    sub.runtime = &rt;
    sub.task_content = task;
    sub.cancellation = req.cancel_token;
    sub.session_id = ids.session_id;
    sub.parent_thread_id = ids.thread_id;
    sub.parent_turn_id = ids.turn_id;
    sub.target_agent_id = *target;
    const uint32_t child_depth = sub.settings.delegation_depth;
    auto run = run_subagent(std::move(sub));
    if (!run) return refusal(security::redact_text(run.error().full_text()));
    return tools::ToolOutput::ok(
        nlohmann::json{{"thread_id", run->thread_id}, {"text", run->text}, {"delegation_depth", child_depth}});
}

}  // namespace subagent_detail

SubagentRequest subagent_request_for(ResolvedTarget target) {
    SubagentRequest request;
    request.settings = std::move(target.settings);
    request.provider_client = std::move(target.provider_client);
    request.api_key = std::move(target.api_key);
    request.model_key = std::move(target.model_key);
    request.tool_grants = std::move(target.tool_grants);
    request.system_prompt = std::move(target.system_prompt);
    return request;
}

void apply_turn_limits(SubagentRequest& request, const TurnLimits& limits) {
    request.token_budget = limits.token_budget;
    request.timeout_ms = limits.timeout_ms;
    request.max_rounds = limits.max_rounds;
    request.max_tool_calls = limits.max_tool_calls;
}

core::Result<SubagentResult> run_subagent(SubagentRequest request) {
    if (!request.runtime || !request.runtime->pool) return core::fail("subagent run has no runtime store");
    AgentRuntime& rt = *request.runtime;
    auto inserted = db::insert_subagent_thread(*rt.pool, request.session_id, request.parent_thread_id,
                                               request.target_agent_id, request.cwd, rt.env);
    if (!inserted) return std::unexpected(std::move(inserted).error());
    auto reread = db::get_thread(*rt.pool, inserted->id);
    if (!reread) return std::unexpected(std::move(reread).error());
    if (!*reread) return core::fail("thread not found after insert");
    const std::string child_thread = (*reread)->id;
    core::log::info(kRuntimeLogTarget, fmt::format("delegated to subagent thread {} (agent={})", child_thread,
                                                   request.target_agent_id));

    TurnRequest child;
    child.settings = request.settings;
    child.user_parts = request.user_parts;
    child.user_text = request.task_content;
    child.provider_client = request.provider_client;
    child.api_key = request.api_key;
    child.model_key = request.model_key;
    child.tool_grants = request.tool_grants;
    child.cancel_token = request.cancellation;
    child.session_id = request.session_id;
    child.thread_id = child_thread;
    child.system_prompt = request.system_prompt;
    child.limits = TurnLimits{request.token_budget, request.timeout_ms, request.max_rounds, request.max_tool_calls};
    child.started_at_ms = rt.env.now_ms();
    auto outcome = run_turn_with_timeout(rt, child);
    if (!outcome) {
        const std::string error = outcome.error().message();
        core::ignore_error(db::update_thread_status(*rt.pool, child_thread, db::ThreadStatus::Failed, rt.env),
                           "subagent thread status not saved; the failure is reported to the caller");
        subagent_detail::write_report(rt, request, child_thread, false, error);
        return core::fail(fmt::format("subagent {} failed: {}", request.target_agent_id, error));
    }
    auto last = db::find_last_completed_item(*rt.pool, child_thread, db::ItemKind::Message, db::ItemRole::Assistant);
    if (!last) return std::unexpected(std::move(last).error());
    std::string answer(kSubagentNoTextOutput);
    if (*last) {
        const auto parsed = nlohmann::json::parse((*last)->content_json, nullptr, false);
        if (auto text = core::json::string_member(parsed, "text")) answer = std::move(*text);
    }
    subagent_detail::write_report(rt, request, child_thread, true, answer);
    core::ignore_error(db::update_thread_status(*rt.pool, child_thread, db::ThreadStatus::Completed, rt.env),
                       "subagent thread status not saved; its answer is reported");
    return SubagentResult{answer, child_thread};
}

DelegateHandler make_delegate_handler(DelegationResolver resolver) {
    return [resolver = std::move(resolver)](AgentRuntime& rt, const TurnRequest& req, const TurnIds& ids,
                                            const nlohmann::json& arguments) {
        return subagent_detail::handle_delegate(resolver, rt, req, ids, arguments);
    };
}

}  // namespace kestrune::agent
