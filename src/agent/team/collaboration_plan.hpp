// Collaboration plans as team work: the durable tasks an execution plan's nodes become (one per
// node, tied to the plan by their ids), the even split of a plan-wide limit over the nodes, and
// the settlement of a plan's status once its tasks have ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/team/task_record.hpp"
#include "agent/team/team_runtime.hpp"
#include "core/result.hpp"
#include "db/repository/planner.hpp"
#include "db/store_env.hpp"

namespace kestrune::agent {

inline constexpr std::string_view kPlanTaskIdPrefix = "task-plan-";
inline constexpr std::string_view kPlanTasksCancelledText = "one or more collaboration tasks were cancelled";
inline constexpr std::string_view kExecutionPlanNotFoundText = "execution plan not found";
inline constexpr std::string_view kExecutionPlanCycleText = "execution plan contains a dependency cycle";

// "execution plan is not executable in status {}"
std::string plan_not_executable_text(std::string_view status);

// "task-plan-{plan}-{node}", both ids as given (the caller passes hyphenated lower-case UUIDs).
std::string plan_task_id(std::string_view plan_id, std::string_view node_id);
// The plan a task id belongs to: the 36 characters after "task-plan-" parsed as a UUID (given
// hyphenated lower-case); none for any other id.
std::optional<std::string> plan_id_of_task(std::string_view task_id);

// The node ids in order (a debate's merge node waits for every node planned before it).
std::vector<std::string> collect_plan_node_ids(const std::vector<db::DurablePlanNode>& nodes);

// A plan-wide limit split evenly over `count` nodes: floor(limit / count) each, the first
// (limit mod count) nodes one more. No limit gives no limit for every node.
std::vector<std::optional<uint64_t>> split_plan_limit(std::optional<uint64_t> limit, std::size_t count);

struct PlanTaskInputs {
    const std::vector<db::DurablePlanNode>& nodes;
    std::size_t first_index = 0;
    // Node id to task id, one entry for every node of the plan.
    const std::unordered_map<std::string, std::string>& task_ids;
    std::string session_id;
    std::string creator_thread_id;
    std::string plan_id;
    std::optional<std::string> pool_id;
    // One entry per node, by node index; a missing entry is no limit.
    std::vector<std::optional<uint64_t>> token_budgets;
    std::vector<std::optional<uint64_t>> cost_budgets;
    std::optional<uint64_t> timeout_ms;
    int64_t now_ms = 0;
};

// One pending task per node, in node order: priority is the node's index, dependencies are the
// task ids of the nodes it waits for (a node the map does not know is left out).
std::vector<AgentTask> plan_nodes_to_tasks(const PlanTaskInputs& in);

// Settles the plan of a task that has just completed or failed, from the stored statuses of
// every task of that plan: nothing while one of them may still run; then "failed" (the first
// failed task's error), "cancelled", or "completed". A task waiting on a failed or cancelled task
// of the plan (directly or through others) can never start and counts as ended. A plan the user
// cancelled keeps that status; a plan settled failed or cancelled here goes back to "running"
// when one of its tasks runs again. Silent: a task of no plan, a read or a write error end it.
void refresh_collaboration_plan_status(db::Pool& pool, std::string_view task_id, const db::StoreEnv& env = {});

// Orders a plan's tasks so every task comes after the tasks of the plan it waits for (node order
// among the ready ones); a loop fails with "execution plan contains a dependency cycle".
core::Result<std::vector<AgentTask>> order_plan_tasks(std::vector<AgentTask> tasks);

// Runs a stored plan as team work: the ids are parsed (plan, session, thread), the session and
// the creator thread must exist, the plan must be "planned" or "failed". A planned plan's nodes
// become tasks (budgets shared out of the pool's policy) added under the runtime lock; when one
// add fails the tasks added before it are taken back and the plan is left as it was. The plan is
// then bound to the session and thread and set "running". A failed plan that still has its tasks
// gets its failed and cancelled tasks queued again (the completed ones keep their results) and
// stays bound where its tasks belong. Gives the created (or re-queued plan's) tasks; nothing is
// started here: the worker claims them.
core::Result<std::vector<AgentTask>> execute_collaboration_plan(TeamRuntime& team, db::Pool& pool,
                                                                std::string_view plan_id, std::string_view session_id,
                                                                std::string_view creator_thread_id,
                                                                const db::StoreEnv& env = {});

// The stored plan (its id parsed first), or none.
core::Result<std::optional<db::ExecutionPlan>> read_execution_plan(db::Pool& pool, std::string_view plan_id);

// Cancels every task of the plan that has not ended (pending, queued, waiting, running, paused;
// completed, failed, cancelled and skipped tasks keep their outcome) under the runtime lock, then
// sets the plan "cancelled" with no error. Gives how many tasks were cancelled. A store error
// while cancelling stops there (the plan keeps its status) and is returned.
core::Result<std::size_t> cancel_collaboration_plan(TeamRuntime& team, db::Pool& pool, std::string_view plan_id,
                                                    const db::StoreEnv& env = {});

}  // namespace kestrune::agent
