#include "agent/team/collaboration_plan.hpp"

#include <fmt/format.h>

#include <functional>
#include <unordered_map>

#include "core/ignore_error.hpp"
#include "core/uuid.hpp"
#include "db/repository/task.hpp"

namespace kestrune::agent {
namespace {

constexpr std::size_t kUuidTextLength = 36;
constexpr std::string_view kRunningStatus = "running";
constexpr std::string_view kFailedStatus = "failed";
constexpr std::string_view kCancelledStatus = "cancelled";
constexpr std::string_view kCompletedStatus = "completed";

bool may_still_run(std::string_view status) { return status == "running" || status == "pending" || status == "queued"; }
bool ended_badly(std::string_view status) { return status == kFailedStatus || status == kCancelledStatus; }

std::optional<uint64_t> entry(const std::vector<std::optional<uint64_t>>& budgets, std::size_t index) {
    return index < budgets.size() ? budgets[index] : std::nullopt;
}

// Whether some task of the plan may still start or finish: a running task, or a waiting one none
// of whose dependencies in the plan failed, was cancelled or is itself blocked.
bool plan_in_progress(const std::vector<db::AgentTaskRow>& tasks) {
    std::unordered_map<std::string_view, const db::AgentTaskRow*> by_id;
    for (const auto& task : tasks) by_id.emplace(task.id, &task);
    // 0 unknown, 1 being visited, 2 blocked, 3 not blocked. A task met again while it is being
    // visited sits on a cycle, which never starts either.
    std::unordered_map<std::string_view, int> state;
    std::function<bool(const db::AgentTaskRow&)> blocked = [&](const db::AgentTaskRow& task) -> bool {
        auto& mark = state[task.id];
        if (mark != 0) return mark != 3;
        mark = 1;
        bool out = false;
        for (const auto& dependency : task.dependencies) {
            auto it = by_id.find(dependency);
            if (it == by_id.end()) continue;
            const auto& other = *it->second;
            if (ended_badly(other.status) || (may_still_run(other.status) && blocked(other))) {
                out = true;
                break;
            }
        }
        state[task.id] = out ? 2 : 3;
        return out;
    };
    for (const auto& task : tasks) {
        if (task.status == kRunningStatus) return true;
        if (may_still_run(task.status) && !blocked(task)) return true;
    }
    return false;
}

}  // namespace

std::string plan_task_id(std::string_view plan_id, std::string_view node_id) {
    return fmt::format("{}{}-{}", kPlanTaskIdPrefix, plan_id, node_id);
}

std::optional<std::string> plan_id_of_task(std::string_view task_id) {
    if (!task_id.starts_with(kPlanTaskIdPrefix) || task_id.size() < kPlanTaskIdPrefix.size() + kUuidTextLength)
        return std::nullopt;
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
    if (!limit || count == 0) return out;
    const uint64_t share = *limit / count;
    const uint64_t remainder = *limit % count;
    for (std::size_t i = 0; i < count; ++i) out[i] = share + (i < remainder ? 1 : 0);
    return out;
}

std::vector<AgentTask> plan_nodes_to_tasks(const PlanTaskInputs& in) {
    std::vector<AgentTask> out;
    out.reserve(in.nodes.size());
    for (std::size_t position = 0; position < in.nodes.size(); ++position) {
        const auto& node = in.nodes[position];
        const std::size_t index = in.first_index + position;
        AgentTask task;
        if (auto it = in.task_ids.find(node.node_id); it != in.task_ids.end()) task.id = it->second;
        task.session_id = in.session_id;
        task.creator_thread_id = in.creator_thread_id;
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

void refresh_collaboration_plan_status(db::Pool& pool, std::string_view task_id, const db::StoreEnv& env) {
    const auto plan_id = plan_id_of_task(task_id);
    if (!plan_id) return;
    auto tasks = db::list_agent_tasks_with_prefix(pool, plan_task_id(*plan_id, ""));
    core::ignore_error(tasks, "reading a collaboration plan's tasks");
    if (!tasks || tasks->empty()) return;
    if (plan_in_progress(*tasks)) {
        core::ignore_error(db::reopen_execution_plan(pool, *plan_id, env), "a settled plan whose task runs again");
        return;
    }
    std::optional<std::string_view> status;
    std::optional<std::string> error;
    for (const auto& task : *tasks) {
        if (task.status != kFailedStatus) continue;
        status = kFailedStatus;
        error = agent_task_from_row(task).error;
        break;
    }
    if (!status) {
        for (const auto& task : *tasks) {
            if (task.status != kCancelledStatus) continue;
            status = kCancelledStatus;
            error = std::string(kPlanTasksCancelledText);
            break;
        }
    }
    if (!status) {
        bool all_completed = true;
        for (const auto& task : *tasks) all_completed = all_completed && task.status == kCompletedStatus;
        if (!all_completed) return;
        status = kCompletedStatus;
    }
    core::ignore_error(db::settle_execution_plan(pool, *plan_id, *status, error, env), "settling a collaboration plan");
}

}  // namespace kestrune::agent
