/*
 * Checks a task plan and builds one from a task graph. The checks run from cheap field tests to
 * the graph search, and the order matters: the cycle search gives a meaningful answer only once
 * ids are known to be unique and each dependency names a task of the plan. Building does not run
 * the checks, so a graph's dependencies are carried over as they stand.
 */
#include "agent/team/decomposition.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "core/record_impl.hpp"
#include "core/unicode.hpp"

namespace kestrune::agent {

KESTRUNE_RECORD_FIELDS(TaskDecompositionNode, task_id, title, description, assignee_agent_id, required_capability,
                       dependencies, budget)
KESTRUNE_RECORD_FIELDS(TaskDecompositionPlan, schema_version, plan_id, session_id, creator_thread_id, merge_strategy,
                       tasks)

namespace {

// Removes tasks that wait for nothing, one by one, and releases those that waited for them; tasks
// on a cycle, or behind one, are never released. With A free, B waiting for A and C, and C waiting
// for B, the counts are 0, 2, 1. Taking A lowers B to 1, nothing else becomes ready, and 1
// processed of 3 means a cycle. An id outside the plan would never be released either and would
// look like a cycle.
bool plan_has_cycle(const TaskDecompositionPlan& plan) {
    const std::size_t n = plan.tasks.size();
    std::vector<std::size_t> in_degree(n, 0);
    // Who waits for an id: the indices of the tasks whose dependencies name it (once per task).
    std::unordered_map<std::string_view, std::vector<std::size_t>> waiting;
    for (std::size_t i = 0; i < n; ++i) {
        // Repeats are dropped so that the count matches the entries in `waiting`. With ["a", "a"]
        // counted as 2 but released once, the task would never become ready.
        std::unordered_set<std::string_view> distinct(plan.tasks[i].dependencies.begin(),
                                                      plan.tasks[i].dependencies.end());
        in_degree[i] = distinct.size();
        for (auto dependency : distinct) waiting[dependency].push_back(i);
    }
    std::deque<std::size_t> ready;
    for (std::size_t i = 0; i < n; ++i) {
        if (in_degree[i] == 0) ready.push_back(i);
    }
    std::size_t processed = 0;
    while (!ready.empty()) {
        const std::size_t taken = ready.front();
        ready.pop_front();
        ++processed;
        // Tasks that nobody waits for have no entry; they still count as processed.
        auto it = waiting.find(plan.tasks[taken].task_id);
        if (it == waiting.end()) continue;
        for (std::size_t dependent : it->second) {
            // The count is unsigned, so the first test keeps it from wrapping below zero. A task
            // is queued at the moment its count reaches zero, hence once.
            if (in_degree[dependent] > 0 && --in_degree[dependent] == 0) ready.push_back(dependent);
        }
    }
    return processed < n;
}

}  // namespace

core::Status validate_task_decomposition(const TaskDecompositionPlan& plan) {
    using core::unicode::is_blank;
    if (plan.schema_version != kTaskDecompositionSchemaVersion)
        return core::fail(fmt::format("unsupported task decomposition schema version: {}", plan.schema_version));
    const std::pair<const char*, const std::string*> plan_fields[] = {
        {"plan_id", &plan.plan_id},
        {"session_id", &plan.session_id},
        {"creator_thread_id", &plan.creator_thread_id},
        {"merge_strategy", &plan.merge_strategy},
    };
    for (const auto& [name, value] : plan_fields) {
        if (is_blank(*value)) return core::fail(fmt::format("task decomposition {} must not be empty", name));
    }
    if (plan.tasks.empty()) return core::fail("task decomposition must contain at least one task");

    // The set holds views into the plan's own strings, which outlive it. Repeated ids collapse, so
    // a set smaller than the task list reveals a duplicate; the same set then answers the
    // dependency lookups.
    std::unordered_set<std::string_view> ids;
    for (const auto& task : plan.tasks) ids.insert(task.task_id);
    if (ids.size() < plan.tasks.size()) return core::fail("task decomposition contains duplicate task_id");

    for (const auto& task : plan.tasks) {
        const std::pair<const char*, const std::string*> task_fields[] = {
            {"title", &task.title},
            {"description", &task.description},
            {"assignee_agent_id", &task.assignee_agent_id},
            {"required_capability", &task.required_capability},
        };
        for (const auto& [name, value] : task_fields) {
            if (is_blank(*value)) return core::fail(fmt::format("task {} {} must not be empty", task.task_id, name));
        }
        // Tested before the lookup because a task's own id is in `ids` and would pass as known; it
        // would then surface only as a cycle, without naming the task.
        if (std::ranges::find(task.dependencies, task.task_id) != task.dependencies.end())
            return core::fail(fmt::format("task {} cannot depend on itself", task.task_id));
        for (const auto& dependency : task.dependencies) {
            if (!ids.contains(dependency))
                return core::fail(fmt::format("task {} has an unknown dependency", task.task_id));
        }
    }
    // Comes last, since the search relies on the unique ids and known dependencies established
    // above.
    if (plan_has_cycle(plan)) return core::fail("task decomposition contains a dependency cycle");
    return core::ok();
}

TaskDecompositionPlan build_decomposition_plan(const TaskGraph& graph, std::string_view session_id,
                                               std::string_view creator_thread_id, core::IdGenerator& ids) {
    TaskDecompositionPlan plan;
    plan.schema_version = kTaskDecompositionSchemaVersion;
    // Drawn anew on each call, so two plans built from the same graph differ in their id.
    plan.plan_id = ids.next_id();
    plan.session_id = std::string(session_id);
    plan.creator_thread_id = std::string(creator_thread_id);
    plan.merge_strategy = std::string(kOrderedDependenciesMerge);
    plan.tasks.reserve(graph.tasks.size());
    for (const auto& [id, task] : graph.tasks) {
        // The values are matched to fields by position. Most are strings, so swapping two would
        // still compile; keep this list in step with the struct's declaration.
        plan.tasks.push_back(TaskDecompositionNode{id, task.title, task.description, task.assignee_agent_id,
                                                   task.required_capability, task.dependencies, task.budget});
    }
    // Makes the task order independent of the order in which the graph yields its entries.
    std::ranges::sort(plan.tasks, {}, &TaskDecompositionNode::task_id);
    return plan;
}

}  // namespace kestrune::agent
