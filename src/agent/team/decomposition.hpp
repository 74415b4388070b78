// Task decomposition plans: one piece of team work broken into tasks that depend on one another,
// as the interface submits it and as the templates describe what they create. Validation is the
// one check every user of a plan runs; a plan can also be built from the team's task graph.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/team/task_graph.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "protocol/task_usage.hpp"

namespace kestrune::agent {

// Every key is required on input.
struct TaskDecompositionNode {
    std::string task_id;
    std::string title;
    std::string description;
    std::string assignee_agent_id;
    std::string required_capability;
    std::vector<std::string> dependencies;
    protocol::TaskBudget budget;

    bool operator==(const TaskDecompositionNode&) const = default;
};
KESTRUNE_RECORD(TaskDecompositionNode)

struct TaskDecompositionPlan {
    uint32_t schema_version = 1;
    std::string plan_id;
    std::string session_id;
    std::string creator_thread_id;
    std::string merge_strategy;
    std::vector<TaskDecompositionNode> tasks;

    bool operator==(const TaskDecompositionPlan&) const = default;
};
KESTRUNE_RECORD(TaskDecompositionPlan)

inline constexpr uint32_t kTaskDecompositionSchemaVersion = 1;
inline constexpr std::string_view kOrderedDependenciesMerge = "ordered_dependencies";

// Checks a plan without changing it; the first failed check gives its text (version, blank plan
// fields, no tasks, duplicate ids, blank task fields, self and unknown dependencies, cycles).
core::Status validate_task_decomposition(const TaskDecompositionPlan& plan);

// A plan describing every task of the graph, nodes sorted by task id (byte order), with a new
// time-ordered plan id and the "ordered_dependencies" merge strategy.
TaskDecompositionPlan build_decomposition_plan(const TaskGraph& graph, std::string_view session_id,
                                               std::string_view creator_thread_id,
                                               core::IdGenerator& ids = core::default_ids());

}  // namespace kestrune::agent
