/*
 * Answers the tool calls of one model round, strictly in order. A call passes the call limit, the
 * offered names, the registry, the approval and the cancel check, and for file changes a claim,
 * before it runs. Whichever step stops it, answer_call stores, announces and words the result, so
 * each call gets one tool message unless the phase itself fails. make_tool_call_runner binds this
 * to an engine that its runners share.
 */
#include "agent/tool_calls.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <set>

#include "agent/tool_definitions.hpp"
#include "agent/turn_persistence.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "tools/mcp/mcp_tools.hpp"

namespace kestrune::agent {
namespace tool_calls_detail {

// A failure with its text alone; refused and cancelled calls build theirs directly in order to add
// a failure code.
tools::ToolOutput turn_failure(std::string error) {
    return tools::ToolOutput::failure_without_output(std::move(error));
}

// The names this turn offered the model; a call of any other name is not run.
std::set<std::string, std::less<>> offered_tool_names(const AgentRuntime& rt, const TurnRequest& req) {
    std::set<std::string, std::less<>> names;
    // Stands in when the runtime has no registry, so the definitions are built the same way. It is
    // static because the reference below must stay valid.
    static const tools::ToolRegistry empty_registry;
    const tools::ToolRegistry& registry = rt.tools ? *rt.tools : empty_registry;
    for (const auto& def : build_tool_definitions(registry, req.tool_grants)) names.insert(def.name);
    return names;
}

// Stores the call and its result, announces the result and gives the model's tool message.
provider::ModelMessage answer_call(AgentRuntime& rt, const TurnIds& ids, const ToolCallRecord& call,
                                   tools::RiskLevel risk, const tools::ToolOutput& result) {
    // Stored before it is announced, so the record is written first. Without a store the event and
    // the message still go out.
    if (rt.pool) persist_tool_items(*rt.pool, ids, call, risk, result, rt.env);
    emit_session_event(rt.sink, event::ToolResult{ids.session_id, ids.thread_id, call.id, result.output,
                                                  !result.success, result.failure});
    provider::ModelMessage message;
    message.role = provider::MessageRole::Tool;
    message.parts.push_back(provider::part::ToolResult{call.id, tools::tool_message_text(result), !result.success});
    return message;
}

// A call without a path gives an empty text here; the claim naming then decides what becomes of
// it.
std::string path_argument(const nlohmann::json& arguments) {
    return core::json::string_member(arguments, "path").value_or(std::string());
}

core::Result<std::vector<provider::ModelMessage>> run_tool_phase(ToolCallEngine& engine, AgentRuntime& rt,
                                                                  const TurnRequest& req, ToolRound& round) {
    std::vector<provider::ModelMessage> answers;
    const auto offered = offered_tool_names(rt, req);
    uint32_t local_counter = 0;
    // Bound by reference, so counting here also raises the caller's total. Without a caller's
    // counter the limit applies to this round alone.
    uint32_t& counter = round.tool_calls ? *round.tool_calls : local_counter;
    bool limit_reached = false;

    for (const ToolCallRecord& call : round.calls) {
        // With a limit of 3 and 2 calls already counted, the next call goes ahead and the one
        // after it is skipped. The flag keeps the warning to one per round, and a limit of 0 skips
        // every call.
        if (!limit_reached && counter >= req.limits.max_tool_calls) {
            core::log::warn(kRuntimeLogTarget, fmt::format("turn reached max_tool_calls ({})", req.limits.max_tool_calls));
            limit_reached = true;
        }
        if (limit_reached) {
            // The assistant message still carries this call: providers reject a request whose
            // tool calls lack answers, so each skipped call gets an error result.
            answers.push_back(answer_call(rt, round.ids, call, tools::RiskLevel::Low,
                                          turn_failure(std::string(kToolCallLimitText))));
            continue;
        }
        // Counted before the checks below, so unknown, refused and cancelled calls use up the
        // limit too.
        ++counter;

        const bool is_delegate = call.name == kDelegateToolName;
        tools::ToolPtr tool;
        // Delegation has no tool object to ask, so it keeps this level.
        tools::RiskLevel risk = tools::RiskLevel::Medium;
        // Tested before the registry, so a registered tool that this turn did not offer gets the
        // same answer as one that does not exist.
        if (!offered.contains(call.name)) {
            answers.push_back(answer_call(rt, round.ids, call, tools::RiskLevel::Low,
                                          turn_failure(tool_not_found_text(call.name))));
            continue;
        }
        if (!is_delegate) {
            // The offered names were gathered before the loop, so this lookup can still come up
            // empty and needs its own answer.
            tool = rt.tools ? rt.tools->get(call.name) : nullptr;
            if (!tool) {
                answers.push_back(answer_call(rt, round.ids, call, tools::RiskLevel::Low,
                                              turn_failure(tool_not_found_text(call.name))));
                continue;
            }
            risk = tool->risk_level();
        }

        // Approval works on the store, so without one the whole phase fails and the answers
        // gathered so far are not returned. Calls stopped by the earlier checks do not need it.
        if (!rt.pool) return core::fail("agent runtime has no store");
        // The cast gives null both for a delegation, which has no tool, and for a tool that is not
        // an MCP adapter.
        const ApprovalCall asked{ApprovalOwner{round.ids, rt.approval_workspace}, call, risk,
                                 dynamic_cast<const tools::McpToolAdapter*>(tool.get()),
                                 rt.workspace_root && rt.workspace_root->is_home_fallback()};
        auto verdict =
            decide_tool_approval(*rt.pool, rt.env, *engine.approvals, asked, req.cancel_token, engine.approval_wait);
        // An error while deciding ends the phase, whereas a refusal is an ordinary answer to the
        // model and the loop goes on.
        if (!verdict) return std::unexpected(std::move(verdict).error());
        if (*verdict == ApprovalVerdict::Refuse) {
            answers.push_back(answer_call(
                rt, round.ids, call, risk,
                tools::ToolOutput::failure_without_output(std::string(kToolCallRejectedText),
                                                          core::failure<core::FailureCode::tool_rejected>())));
            continue;
        }
        // Checked after the approval because the turn may be cancelled while that is awaited; an
        // approved call must then not run, yet still needs its answer.
        if (req.cancel_token.is_cancelled()) {
            answers.push_back(answer_call(rt, round.ids, call, risk,
                                          tools::ToolOutput::failure_without_output(
                                              "cancelled", core::failure<core::FailureCode::tool_cancelled>())));
            continue;
        }

        tools::ToolOutput result;
        if (is_delegate) {
            if (engine.delegate) {
                // Both this path and the tools below dereference the arguments, so a call that
                // gets this far must carry them.
                result = engine.delegate(rt, req, round.ids, *call.arguments);
            } else {
                result = turn_failure("delegation resolver unavailable");
            }
        } else {
            // Only these two tools claim their file, and only when the engine has a claim table.
            if ((call.name == "file.write" || call.name == "file.patch") && engine.file_claims) {
                // The claim names the file relative to the workspace, as the tool would write it; a
                // name that lies outside is refused before anything is claimed or written.
                const std::string target = path_argument(*call.arguments);
                auto name =
                    rt.workspace_root ? tools::claim_name_in(*rt.workspace_root, target) : tools::claim_name(target);
                if (!name) {
                    answers.push_back(answer_call(rt, round.ids, call, risk, turn_failure(name.error().full_text())));
                    continue;
                }
                // Claimed in the thread's name before the write; a conflict means the tool is not
                // run. The loop does not give the claim back afterwards, so it outlasts the call.
                auto conflict = engine.file_claims->claim(*name, round.ids.thread_id);
                if (conflict) {
                    // Filled in by hand because this failure has an output, the conflict as JSON,
                    // as well as an error text.
                    tools::ToolOutput refused;
                    refused.success = false;
                    refused.output = tools::file_conflict_json(*conflict);
                    refused.error = std::string(kFileConflictText);
                    answers.push_back(answer_call(rt, round.ids, call, risk, refused));
                    continue;
                }
            }
            // Carries the turn's cancel token, so a tool can notice a cancellation that comes
            // after the check above.
            tools::ToolContext context{rt.workspace_root, round.ids.session_id, round.ids.thread_id,
                                       rt.protected_folders, req.cancel_token};
            result = tool->execute(*call.arguments, context);
        }
        answers.push_back(answer_call(rt, round.ids, call, risk, result));
    }
    return answers;
}

}  // namespace tool_calls_detail

std::string tool_not_found_text(std::string_view name) { return fmt::format("tool not found: {}", name); }

ToolCallRunner make_tool_call_runner(std::shared_ptr<ToolCallEngine> engine) {
    if (!engine) engine = std::make_shared<ToolCallEngine>();
    // The engine is captured as a shared pointer, so it lives as long as any copy of the runner,
    // and all copies work on the same one.
    return [engine](AgentRuntime& rt, const TurnRequest& req, ToolRound& round) {
        return tool_calls_detail::run_tool_phase(*engine, rt, req, round);
    };
}

}  // namespace kestrune::agent
