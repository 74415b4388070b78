/*
 * Runs one durable team task through its assigned agent and returns the tokens and time it took.
 * The run resolves folder, agent, provider and pool, opens a turn in the creator thread, takes its
 * prompt from the dependency pass, calls the subagent and stores the outcome. From the opening on,
 * OpenTurn sees to the closing, and closing_on_error settles the turn before a store error is
 * returned. The event sink collects the reported usage during the run, and the team's budget is
 * charged last.
 */
#include "agent/run_services.hpp"
#include "agent/team/task_runner.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "agent/agent_provider.hpp"
#include "agent/subagent.hpp"
#include "agent/team/review_passes.hpp"
#include "agent/turn_plan.hpp"
#include "core/clock.hpp"
#include "core/ignore_error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/collaboration.hpp"
#include "db/repository/item.hpp"
#include "db/repository/session.hpp"
#include "db/repository/task.hpp"
#include "db/repository/turn.hpp"
#include "db/repository/workspace.hpp"
#include "security/redact.hpp"
#include "tools/mcp/mcp_tools.hpp"

namespace kestrune::agent {
namespace task_runner_detail {

constexpr std::string_view kTeamTarget = "kestrune_agent::team";

// Writes one agent-message row of the task, then its event; no row, no event.
core::Status record_agent_message(const TeamRunServices& services, const AgentTask& task, std::string_view direction,
                                  const nlohmann::json& content) {
    TRY(db::insert_agent_message(*services.pool, task.id, direction, core::json::dump(content)));
    // Without a receiver the row is still written and the call succeeds.
    if (services.emit) {
        services.emit(event::AgentMessage{task.session_id, task.creator_thread_id, task.id, std::string(direction),
                                          provider::JsonBox(content)});
    }
    return core::ok();
}

// The turn the run opened in the creator thread: closed once, "failed" with the run's error code
// unless the run closes it itself.
class OpenTurn {
public:
    // Keeps a reference to the pool, which must outlive this object because the destructor may
    // still write through it.
    OpenTurn(db::Pool& pool, std::string id) : pool_(pool), id_(std::move(id)) {}
    OpenTurn(const OpenTurn&) = delete;
    OpenTurn& operator=(const OpenTurn&) = delete;
    // The last resort for a path that leaves the scope with the turn open, such as an exception. A
    // destructor cannot return a status, so it goes through close_failed.
    ~OpenTurn() {
        if (!closed_ && !left_) close_failed("team task run ended before its turn was closed");
    }
    const std::string& id() const { return id_; }
    core::Status close_completed() {
        // Set before the write, so the destructor does not close the turn again even if this write
        // fails. The closing_on_error around the call then makes one attempt to record the turn as
        // failed.
        closed_ = true;
        return db::complete_turn(pool_, id_, db::TurnStatus::Completed, std::nullopt, std::nullopt);
    }
    core::Status close_failed_status(const std::string& text) {
        closed_ = true;
        return db::complete_turn(pool_, id_, db::TurnStatus::Failed, std::string(kTeamTaskFailedCode), text);
    }
    void close_failed(const std::string& text) {
        core::ignore_error(close_failed_status(text), "team task turn left running; the next start interrupts it");
    }
    // The application quits: the turn stays as it stands and the next start settles it.
    void leave() { left_ = true; }

private:
    db::Pool& pool_;
    std::string id_;
    bool closed_ = false;
    bool left_ = false;
};

// After the turn was opened, a store failure closes it failed with the failure's text.
template <class T>
core::Result<T> closing_on_error(OpenTurn& turn, core::Result<T> result) {
    // The result passes through unchanged, so the call can sit inside TRY: the turn is closed
    // first, then the error leaves the run.
    if (!result) turn.close_failed(result.error().full_text());
    return result;
}

}  // namespace task_runner_detail

TurnLimits team_task_limits(const protocol::TaskBudget& budget, const db::Agent& agent) {
    TurnLimits limits;
    // The task's own limit can lower the agent's budget but not raise it. With an agent budget of
    // 3000, a task limit of 5000 gives 3000 and one of 2000 gives 2000. Without a task limit the
    // agent's budget applies, and without either the team default.
    uint64_t tokens = budget.max_tokens ? *budget.max_tokens : agent.token_budget.value_or(kTeamTaskTokenBudget);
    if (agent.token_budget) tokens = std::min(tokens, *agent.token_budget);
    limits.token_budget = tokens;
    limits.timeout_ms = budget.timeout_ms.value_or(kTeamTaskTimeoutMs);
    const uint64_t turns = agent.max_turns;
    // Both values are clamped before they are narrowed to 32 bits. A max_turns of 0 gives 1 round
    // and 1 tool call, 10 gives 10 and 20, and 80 gives 50 and 100.
    limits.max_rounds = static_cast<uint32_t>(std::clamp<uint64_t>(turns, 1, 50));
    limits.max_tool_calls = static_cast<uint32_t>(std::clamp<uint64_t>(turns * 2, 1, 100));
    return limits;
}

uint64_t estimated_output_tokens(std::string_view answer) {
    // Four characters count as one token, rounded down: 403 characters give 100. An answer shorter
    // than four still counts as 1.
    return std::max<uint64_t>(1, core::unicode::char_count(answer) / 4);
}

core::Result<protocol::TaskUsage> run_durable_team_task(const TeamRunServices& services, const AgentTask& task,
                                                       const core::CancellationToken& token) {
    namespace d = task_runner_detail;
    // A steady clock, so a change of the system time cannot distort the span, which covers the
    // lookups and passes as well as the subagent.
    const auto started = std::chrono::steady_clock::now();
    const std::string session_id = TRY(core::parse_uuid(task.session_id));
    const std::string thread_id = TRY(core::parse_uuid(task.creator_thread_id));
    const std::string agent_id = TRY(core::parse_uuid(task.assignee_agent_id));
    db::Pool& pool = *services.pool;

    // The session's folder is checked again before the run works in it; a home folder there is the
    // home fallback, under its guard.
    std::optional<tools::WorkspaceRoot> workspace_root;
    // A session without a workspace, or a workspace without a stored root, leaves the root empty
    // and the run goes on. A root that is refused ends the run here.
    if (auto session = TRY(db::get_session(pool, session_id)); session && session->workspace_id) {
        if (auto root = TRY(db::get_workspace_root(pool, *session->workspace_id))) {
            workspace_root = TRY(stored_run_root(*root, run_refused_places(services.protected_folders), true));
        }
    }
    const auto agent = TRY(db::get_agent(pool, agent_id));
    if (!agent) return core::fail(std::string(kAssignedAgentNotFoundText));
    ResolvedTarget resolved = TRY(resolve_agent_provider(pool, agent_id));

    if (task.pool_id) {
        const std::string pool_id = TRY(core::parse_uuid(*task.pool_id));
        resolved.settings.pool_id = pool_id;
        // A pool without a policy still sets the pool id, and the other settings stay as resolved.
        // A stored parallelism of 0 is raised to 1.
        if (auto policy = TRY(db::get_collaboration_policy(pool, pool_id))) {
            resolved.settings.pool_requests_per_second = policy->requests_per_second;
            resolved.settings.pool_max_parallelism = std::max<uint32_t>(policy->max_parallel_tasks, 1);
        }
    }
    protocol::TaskUsage usage;
    usage.provider_key = resolved.settings.provider_id;
    usage.model_key = resolved.settings.model_id ? resolved.settings.model_id : std::optional(resolved.model_key);
    usage.pool_key = task.pool_id;

    // The lookups above come first so that their failures return with no turn to close.
    const db::Turn opened = TRY(db::create_turn(pool, thread_id));
    d::OpenTurn turn(pool, opened.id);

    // The subagent's turn events pass on; the last reported usage of a completed turn is kept.
    auto slot = std::make_shared<std::mutex>();
    // The sink holds its own shares of the mutex and this value, so a copy of it that outlives
    // this call still writes to live memory.
    auto reported = std::make_shared<std::optional<TokenUsage>>();
    AgentRuntime runtime = runtime_from_services(services);
    runtime.settings = resolved.settings;
    runtime.workspace_root = workspace_root;
    runtime.sink = make_session_event_sink([emit = services.emit, slot, reported](const SessionEvent& event) {
        if (const auto* done = std::get_if<event::TurnCompleted>(&event); done && done->usage) {
            std::lock_guard lock(*slot);
            *reported = *done->usage;
        }
        // The lock ended with the block above, so the receiver runs without it.
        if (emit) emit(event);
    });

    const TurnLimits limits = team_task_limits(task.budget, *agent);
    const RecordTaskMessage record = [&](std::string_view direction, const nlohmann::json& content) {
        return d::record_agent_message(services, task, direction, content);
    };
    const DependencyPass pass = TRY(d::closing_on_error(turn, run_dependency_pass(pool, task, record)));
    const std::string& prompt = pass.prompt;
    // Stored before the subagent starts, so a run that fails still shows what was asked.
    TRY(d::closing_on_error(turn, d::record_agent_message(services, task, db::kToSubagent,
                                                          {{"text", prompt}, {"title", task.title}})));

    // The resolved target is spent here; the usage keys and the runtime settings were copied from
    // it earlier.
    SubagentRequest request = subagent_request_for(std::move(resolved));
    // Points at a local, so the request must not be used after this function returns.
    request.runtime = &runtime;
    request.task_content = prompt;
    request.cancellation = token;
    request.session_id = session_id;
    request.parent_thread_id = thread_id;
    request.parent_turn_id = turn.id();
    request.target_agent_id = agent_id;
    apply_turn_limits(request, limits);
    auto answered = run_subagent(std::move(request));

    if (!answered) {
        // Checked before the failure is recorded: on exit the turn stays open and no error message
        // is written. A cancelled task token alone does not take this branch.
        if (services.app_exit && services.app_exit->is_cancelled()) {
            turn.leave();
            return core::fail(std::string(kTurnInterruptedByExitText));
        }
        // The turn, the message and the returned error all carry this redacted text.
        const std::string failure = security::redact_text(answered.error().full_text());
        TRY(d::closing_on_error(turn, turn.close_failed_status(failure)));
        // Needs no closing_on_error, as the turn is already closed as failed.
        TRY(d::record_agent_message(services, task, db::kFromSubagent, {{"error", failure}}));
        return core::fail(failure);
    }

    TRY(d::closing_on_error(turn, db::set_task_assignee_thread(pool, task.id, answered->thread_id)));
    if (pass.reviewer)
        TRY(d::closing_on_error(turn, run_verdict_pass(pool, task, answered->text, record, core::now_ms())));
    // The run's own report in its own turn: another run of the same creator thread writes its
    // report into a turn of its own.
    auto result_item =
        TRY(d::closing_on_error(turn, db::find_last_completed_turn_item(pool, thread_id, turn.id(),
                                                                        db::ItemKind::AgentMessage)));
    // With no report found, the task's result item is not written.
    if (result_item) TRY(d::closing_on_error(turn, db::set_task_result_item(pool, task.id, result_item->id)));
    TRY(d::closing_on_error(turn, d::record_agent_message(services, task, db::kFromSubagent,
                                                          {{"text", answered->text},
                                                           {"thread_id", answered->thread_id}})));
    // Comes after the other store writes, so a failure in one of them still closes the turn as
    // failed.
    TRY(d::closing_on_error(turn, turn.close_completed()));

    const auto elapsed =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                     started)
                                  .count());
    std::optional<TokenUsage> turn_usage;
    {
        std::lock_guard lock(*slot);
        turn_usage = *reported;
    }
    // Reported counts win over the estimate. Without a report only the output is estimated, and
    // the input count keeps its initial value.
    if (turn_usage) {
        usage.input_tokens = turn_usage->input_tokens;
        usage.output_tokens = turn_usage->output_tokens;
        usage.elapsed_ms = turn_usage->latency_ms.value_or(elapsed);
    } else {
        usage.output_tokens = estimated_output_tokens(answered->text);
        usage.elapsed_ms = elapsed;
    }

    // The runtime lock is held only for the charge, not during the subagent call. The task is
    // fetched again because it may have changed or gone meanwhile. An exceeded budget fails the
    // run although its turn is already completed and its answer stored.
    if (services.team) {
        std::lock_guard runtime_lock(services.team->mutex());
        auto current = services.team->get_durable_task(task.id);
        if (!current) return core::fail(fmt::format("task {} not found", task.id));
        if (auto exceeded = services.team->charge_budget(*current, usage)) return core::fail(*exceeded);
    }
    return usage;
}

}  // namespace kestrune::agent
