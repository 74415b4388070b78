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
#include "db/repository/planner.hpp"
#include "db/store_env.hpp"

namespace kestrune::agent {

inline constexpr std::string_view kPlanTaskIdPrefix = "task-plan-";
inline constexpr std::string_view kPlanTasksCancelledText = "one or more collaboration tasks were cancelled";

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

}  // namespace kestrune::agent
