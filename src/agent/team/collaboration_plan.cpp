/*
 * Turns a stored execution plan into durable team tasks, and carries the state of those tasks back
 * into the plan's status. A plan's nodes are converted to tasks, sorted so dependencies come
 * first, added to the runtime under its mutex, and then the plan row is bound and marked running.
 * The link between a task and its plan is the task id, which starts with the plan id; running
 * again, cancelling and refreshing all find their tasks through that prefix. Running and
 * cancelling work on the runtime's tasks, while refreshing reads the stored task rows and derives
 * the plan's status from them.
 */
#include "agent/team/collaboration_plan.hpp"

#include <fmt/format.h>

#include <functional>
#include <unordered_map>

#include "agent/team/task_control.hpp"
#include "agent/team/task_plans.hpp"
#include "core/ignore_error.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/collaboration.hpp"
#include "db/repository/session.hpp"
#include "db/repository/task.hpp"

namespace kestrune::agent {
namespace {

constexpr std::size_t kUuidTextLength = 36;
constexpr std::string_view kRunningStatus = "running";
constexpr std::string_view kFailedStatus = "failed";
constexpr std::string_view kCancelledStatus = "cancelled";
constexpr std::string_view kCompletedStatus = "completed";

// These are stored status texts. One that is neither here, nor failed, cancelled or completed,
// does not keep a plan in progress, and it also stops refresh_plan from settling the plan as
// completed.
bool may_still_run(std::string_view status) { return status == "running" || status == "pending" || status == "queued"; }
bool ended_badly(std::string_view status) { return status == kFailedStatus || status == kCancelledStatus; }

// Without a policy the budget vectors stay empty, so the bounds test is what turns an absent
// policy into no limit for every node.
std::optional<uint64_t> entry(const std::vector<std::optional<uint64_t>>& budgets, std::size_t index) {
    return index < budgets.size() ? budgets[index] : std::nullopt;
}

// Whether some task of the plan may still start or finish: a running task, or a waiting one none
// of whose dependencies in the plan failed, was cancelled or is itself blocked.
bool plan_in_progress(const std::vector<db::AgentTaskRow>& tasks) {
    // The keys are views into the rows and the values point at them, so the vector must stay
    // unchanged while the map is in use.
    std::unordered_map<std::string_view, const db::AgentTaskRow*> by_id;
    for (const auto& task : tasks) by_id.emplace(task.id, &task);
    // 0 unknown, 1 being visited, 2 blocked, 3 not blocked. A task met again while it is being
    // visited sits on a cycle, which never starts either.
    std::unordered_map<std::string_view, int> state;
    std::function<bool(const db::AgentTaskRow&)> blocked = [&](const db::AgentTaskRow& task) -> bool {
        auto& mark = state[task.id];
        // Mark 1 answers blocked as well as mark 2, which ends the recursion on a cycle: if A
        // waits for B and B for A, visiting A reaches B, which meets A again and reports both
        // blocked.
        if (mark != 0) return mark != 3;
        mark = 1;
        bool out = false;
        for (const auto& dependency : task.dependencies) {
            auto it = by_id.find(dependency);
            // A dependency outside the plan's rows is ignored and cannot block the task.
            if (it == by_id.end()) continue;
            const auto& other = *it->second;
            // A completed dependency matches neither half and blocks nothing. One that may still
            // run is followed recursively, so with A failed, B waiting on A and C waiting on B, C
            // is blocked through B.
            if (ended_badly(other.status) || (may_still_run(other.status) && blocked(other))) {
                out = true;
                break;
            }
        }
        state[task.id] = out ? 2 : 3;
        return out;
    };
    for (const auto& task : tasks) {
        // A running task settles the question at once, whatever its dependencies look like; only
        // pending and queued tasks need the blocked test.
        if (task.status == kRunningStatus) return true;
        if (may_still_run(task.status) && !blocked(task)) return true;
    }
    return false;
}

constexpr const char* kCollaborationTarget = "kestrune_agent::collaboration";

// The runtime's counterpart to the stored texts above. Cancelling a plan passes over tasks in
// these states, so their outcome is not overwritten.
bool plan_task_ended(AgentTaskStatus status) {
    return status == AgentTaskStatus::Completed || status == AgentTaskStatus::Failed ||
           status == AgentTaskStatus::Cancelled || status == AgentTaskStatus::Skipped;
}

// The plan's token and cost totals: input plus output tokens (whichever are set), and the cost.
std::optional<uint64_t> token_total(const db::CollaborationPolicy& policy) {
    // One side set alone still gives a limit, with the other counted as 0: an input limit of 1000
    // and no output limit give 1000. The operands are widened first, so the sum is formed in 64
    // bits.
    if (!policy.max_input_tokens && !policy.max_output_tokens) return std::nullopt;
    return uint64_t{policy.max_input_tokens.value_or(0)} + uint64_t{policy.max_output_tokens.value_or(0)};
}

std::optional<uint64_t> non_negative_limit(const std::optional<int64_t>& value) {
    // A negative stored value means no limit. Cast directly, -1 would become 18446744073709551615.
    if (!value || *value < 0) return std::nullopt;
    return static_cast<uint64_t>(*value);
}

core::Result<std::vector<AgentTask>> tasks_of_plan(const db::ExecutionPlan& plan, std::string_view session_id,
                                                   std::string_view thread_id, db::Pool& pool, const db::StoreEnv& env) {
    std::optional<db::CollaborationPolicy> policy;
    if (plan.pool_id) policy = TRY(db::get_collaboration_policy(pool, *plan.pool_id));
    std::unordered_map<std::string, std::string> task_ids;
    // The map must be complete before any node is converted, because a node may depend on one that
    // stands later in the list.
    for (const auto& node : plan.nodes) task_ids.emplace(node.node_id, plan_task_id(plan.id, node.node_id));
    // The inputs hold references to the plan's nodes and to this map, so both must outlive the
    // conversion below.
    PlanTaskInputs in{plan.nodes, 0, task_ids};
    in.session_id = std::string(session_id);
    in.creator_thread_id = std::string(thread_id);
    in.plan_id = plan.id;
    in.pool_id = plan.pool_id;
    if (policy) {
        in.token_budgets = split_plan_limit(token_total(*policy), plan.nodes.size());
        in.cost_budgets = split_plan_limit(non_negative_limit(policy->max_cost_micros), plan.nodes.size());
        // The timeout is not shared out like the budgets: each task gets the policy's full value.
        in.timeout_ms = non_negative_limit(policy->timeout_ms);
    }
    in.now_ms = env.now_ms();
    return plan_nodes_to_tasks(in);
}

// A failed plan run again: its failed and cancelled tasks are queued again, the completed ones
// keep their results. None when the runtime holds no task of the plan any more.
core::Result<std::optional<std::vector<AgentTask>>> rerun_failed_plan(TeamRuntime& team, const db::ExecutionPlan& plan) {
    // An empty node id gives the common start of the plan's task ids, including the hyphen after
    // the plan id.
    const auto prefix = plan_task_id(plan.id, "");
    std::vector<AgentTask> held;
    for (auto& task : team.team_snapshot_builder()) {
        if (task.id.starts_with(prefix)) held.push_back(std::move(task));
    }
    // An empty optional tells the caller to build the tasks anew from the plan's nodes, which
    // differs from an error.
    if (held.empty()) return std::optional<std::vector<AgentTask>>();
    std::vector<AgentTask> out;
    for (const auto& task : held) {
        if (task.status == AgentTaskStatus::Failed || task.status == AgentTaskStatus::Cancelled)
            TRY(retry_team_task(team, task.id));
        // The task is read back after the retry so the result shows its new state; the earlier
        // copy serves only when the runtime no longer finds it.
        out.push_back(team.find_task(task.id).value_or(task));
    }
    return std::optional<std::vector<AgentTask>>(std::move(out));
}

}  // namespace

std::string plan_not_executable_text(std::string_view status) {
    return fmt::format("execution plan is not executable in status {}", status);
}

core::Result<std::vector<AgentTask>> order_plan_tasks(std::vector<AgentTask> tasks) {
    std::unordered_map<std::string_view, bool> ordered;
    for (const auto& task : tasks) ordered.emplace(task.id, false);
    std::vector<AgentTask> out;
    out.reserve(tasks.size());
    while (out.size() < tasks.size()) {
        bool progressed = false;
        for (auto& task : tasks) {
            // The scan starts again from the front after each pick, which keeps node order among
            // ready tasks. With A waiting for C, then B and C, the passes pick B, then C, then A.
            if (ordered[task.id]) continue;
            bool ready = true;
            for (const auto& dependency : task.dependencies) {
                auto it = ordered.find(dependency);
                // A dependency that is not among these tasks does not hold the task back.
                if (it != ordered.end() && !it->second) ready = false;
            }
            if (!ready) continue;
            ordered[task.id] = true;
            // Copied, not moved: the map's keys are views into the ids held by the source tasks,
            // and moving a task out could invalidate its key.
            out.push_back(task);
            progressed = true;
            break;
        }
        // A whole pass without a pick means each remaining task waits for another remaining one,
        // so more passes would not help.
        if (!progressed) return core::fail(std::string(kExecutionPlanCycleText));
    }
    return out;
}

core::Result<std::vector<AgentTask>> execute_collaboration_plan(TeamRuntime& team, db::Pool& pool,
                                                                std::string_view plan_id_text,
                                                                std::string_view session_id_text,
                                                                std::string_view thread_id_text,
                                                                const db::StoreEnv& env) {
    const auto plan_id = TRY(core::parse_uuid(plan_id_text));
    const auto session_id = TRY(core::parse_uuid(session_id_text));
    const auto thread_id = TRY(core::parse_uuid(thread_id_text));
    if (!TRY(db::get_session(pool, session_id))) return core::fail(std::string(kTaskPlanSessionNotFoundText));
    if (!TRY(db::get_thread(pool, thread_id))) return core::fail(std::string(kCreatorThreadNotFoundText));
    auto found = TRY(db::get_execution_plan(pool, plan_id));
    if (!found) return core::fail(std::string(kExecutionPlanNotFoundText));
    const auto& plan = *found;
    if (plan.status != "planned" && plan.status != kFailedStatus) return core::fail(plan_not_executable_text(plan.status));

    if (plan.status == kFailedStatus) {
        // The lock covers finding the tasks and queueing them again, and is released before the
        // plan row is written. If the runtime holds none of the plan's tasks, control falls
        // through and the failed plan is built like a planned one.
        std::unique_lock runtime_lock(team.mutex());
        auto rerun = TRY(rerun_failed_plan(team, plan));
        runtime_lock.unlock();
        if (rerun) {
            TRY(db::update_execution_plan_status(pool, plan.id, kRunningStatus, std::nullopt, env));
            return std::move(*rerun);
        }
    }

    // Tasks carry the ids in their canonical form, as the plan row is bound, so a session's
    // tasks are found by its id whatever form the caller wrote it in.
    auto tasks = TRY(tasks_of_plan(plan, session_id, thread_id, pool, env));
    // Ordering comes before the first add, so a cycle is refused with the runtime untouched, and
    // each task's dependencies within the plan are added ahead of it.
    auto ordered = TRY(order_plan_tasks(tasks));
    {
        std::lock_guard runtime_lock(team.mutex());
        // Ids added so far, kept so that a later failure can undo exactly these.
        std::vector<std::string> added;
        for (const auto& task : ordered) {
            auto add = team.add_durable_task(task);
            if (!add) {
                // A failure to take the tasks back is only logged; the caller gets the add error
                // that started it.
                if (auto back = team.take_back_tasks(added); !back)
                    core::log::warn(kCollaborationTarget, "taking back a plan's tasks failed",
                                    {{"error", back.error().full_text()}});
                return core::fail(std::move(add).error());
            }
            added.push_back(task.id);
        }
    }
    TRY(db::bind_execution_plan(pool, plan.id, session_id, thread_id, env));
    TRY(db::update_execution_plan_status(pool, plan.id, kRunningStatus, std::nullopt, env));
    // Given in node order as built, not in the dependency order used for adding.
    return tasks;
}

core::Result<std::optional<db::ExecutionPlan>> read_execution_plan(db::Pool& pool, std::string_view plan_id_text) {
    const auto plan_id = TRY(core::parse_uuid(plan_id_text));
    return db::get_execution_plan(pool, plan_id);
}

core::Result<std::size_t> cancel_collaboration_plan(TeamRuntime& team, db::Pool& pool, std::string_view plan_id_text,
                                                    const db::StoreEnv& env) {
    const auto plan_id = TRY(core::parse_uuid(plan_id_text));
    // Checked first so an unknown plan is an error and not a successful cancel of 0 tasks.
    if (!TRY(db::get_execution_plan(pool, plan_id))) return core::fail(std::string(kExecutionPlanNotFoundText));
    const auto prefix = plan_task_id(plan_id, "");
    std::size_t cancelled = 0;
    {
        // One lock spans the snapshot and the cancels, so other holders of this mutex cannot
        // change a task between the status test and its cancel.
        std::lock_guard runtime_lock(team.mutex());
        for (const auto& task : team.team_snapshot_builder()) {
            if (!task.id.starts_with(prefix) || plan_task_ended(task.status)) continue;
            TRY(cancel_team_task(team, task.id));
            ++cancelled;
        }
    }
    // Reached only after each cancel succeeded, and also when there was nothing to cancel, so a
    // plan that has not been executed yet can be cancelled too.
    TRY(db::update_execution_plan_status(pool, plan_id, kCancelledStatus, std::nullopt, env));
    return cancelled;
}

std::string plan_task_id(std::string_view plan_id, std::string_view node_id) {
    return fmt::format("{}{}-{}", kPlanTaskIdPrefix, plan_id, node_id);
}

std::optional<std::string> plan_id_of_task(std::string_view task_id) {
    // The prefix has 10 characters, so an id shorter than 46 cannot hold a full plan id and is
    // refused before the cut.
    if (!task_id.starts_with(kPlanTaskIdPrefix) || task_id.size() < kPlanTaskIdPrefix.size() + kUuidTextLength)
        return std::nullopt;
    // The plan id is cut by length because a UUID contains hyphens itself, so the next hyphen
    // would not mark its end.
    auto plan = core::parse_uuid(task_id.substr(kPlanTaskIdPrefix.size(), kUuidTextLength));
    if (!plan) return std::nullopt;
    return std::move(*plan);
}

std::vector<std::string> collect_plan_node_ids(const std::vector<db::DurablePlanNode>& nodes) {
    std::vector<std::string> out;
    out.reserve(nodes.size());
    for (const auto& node : nodes) out.push_back(node.node_id);
    return out;
}

std::vector<std::optional<uint64_t>> split_plan_limit(std::optional<uint64_t> limit, std::size_t count) {
    std::vector<std::optional<uint64_t>> out(count);
    // The zero test also guards the division below.
    if (!limit || count == 0) return out;
    const uint64_t share = *limit / count;
    const uint64_t remainder = *limit % count;
    // A limit of 10 over 3 nodes gives 4, 3 and 3. A limit smaller than the count leaves real
    // zeros, not absent limits: 2 over 3 gives 1, 1 and 0.
    for (std::size_t i = 0; i < count; ++i) out[i] = share + (i < remainder ? 1 : 0);
    return out;
}

std::vector<AgentTask> plan_nodes_to_tasks(const PlanTaskInputs& in) {
    std::vector<AgentTask> out;
    out.reserve(in.nodes.size());
    for (std::size_t position = 0; position < in.nodes.size(); ++position) {
        const auto& node = in.nodes[position];
        // The offset shifts both the priority and the budget lookup: with first_index 2, the
        // second node here gets priority 3 and the budgets at index 3.
        const std::size_t index = in.first_index + position;
        AgentTask task;
        if (auto it = in.task_ids.find(node.node_id); it != in.task_ids.end()) task.id = it->second;
        task.session_id = in.session_id;
        task.creator_thread_id = in.creator_thread_id;
        // An id that parses as a UUID is stored in its parsed form; other text is kept as given
        // instead of failing the plan. The pool id is treated the same way.
        task.assignee_agent_id = core::parse_uuid(node.target_agent_id).value_or(node.target_agent_id);
        if (in.pool_id) task.pool_id = core::parse_uuid(*in.pool_id).value_or(*in.pool_id);
        task.title = fmt::format("Collaboration {}", node.capability);
        task.description = fmt::format(
            "Execute collaboration plan {} for capability {}. Preserve structured evidence in the result.", in.plan_id,
            node.capability);
        task.required_capability = node.capability;
        task.status = AgentTaskStatus::Pending;
        task.priority = static_cast<int32_t>(index);
        for (const auto& dependency : node.depends_on) {
            if (auto it = in.task_ids.find(dependency); it != in.task_ids.end()) task.dependencies.push_back(it->second);
        }
        task.created_at_ms = in.now_ms;
        task.budget.max_tokens = entry(in.token_budgets, index);
        task.budget.max_cost_micros = entry(in.cost_budgets, index);
        task.budget.timeout_ms = in.timeout_ms;
        out.push_back(std::move(task));
    }
    return out;
}

namespace {

// The plan's status from its tasks' stored states: reopened while any runs, else failed (with the
// first failed task's error), cancelled, or completed when every task completed.
core::Status refresh_plan(db::Pool& pool, const std::string& plan_id, const db::StoreEnv& env) {
    auto tasks = TRY(db::list_agent_tasks_with_prefix(pool, plan_task_id(plan_id, "")));
    // With no stored tasks there is nothing to judge by, so the plan keeps its status.
    if (tasks.empty()) return core::ok();
    if (plan_in_progress(tasks)) return db::reopen_execution_plan(pool, plan_id, env);
    std::optional<std::string_view> status;
    std::optional<std::string> error;
    // Failure outranks cancellation: one failed task among several cancelled ones makes the plan
    // failed. The first failed row in the order listed supplies the error.
    for (const auto& task : tasks) {
        if (task.status != kFailedStatus) continue;
        status = kFailedStatus;
        error = agent_task_from_row(task).error;
        break;
    }
    if (!status) {
        for (const auto& task : tasks) {
            if (task.status != kCancelledStatus) continue;
            status = kCancelledStatus;
            error = std::string(kPlanTasksCancelledText);
            break;
        }
    }
    if (!status) {
        bool all_completed = true;
        for (const auto& task : tasks) all_completed = all_completed && task.status == kCompletedStatus;
        // Some task ended in another way or has a status not handled here, so the plan's status is
        // left alone.
        if (!all_completed) return core::ok();
        status = kCompletedStatus;
    }
    return db::settle_execution_plan(pool, plan_id, *status, error, env);
}

}  // namespace

void refresh_collaboration_plan_status(db::Pool& pool, std::string_view task_id, const db::StoreEnv& env) {
    const auto plan_id = plan_id_of_task(task_id);
    if (!plan_id) return;
    // Tasks of one plan settle on their own threads. Reading the tasks and writing the plan's
    // status are one write transaction, so a refresh that saw a task still running cannot reopen
    // the plan after another task's refresh settled it.
    auto refreshed = pool.transaction([&](db::Conn&) { return refresh_plan(pool, *plan_id, env); });
    core::ignore_error(refreshed, "refreshing a collaboration plan's status");
}

}  // namespace kestrune::agent
