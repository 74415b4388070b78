// Team templates: one task description turned into a small team of durable tasks in one step.
// Cross-validation: every candidate agent answers the same task, then a reviewer compares the
// answers. Planner/worker/reviewer: a planner plans, every worker carries out the whole task with
// the plan as its dependency's output, and a reviewer synthesises the workers' outputs. The tasks
// are built in a private graph and checked as a decomposition plan before anything is stored.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/team/task_graph.hpp"
#include "agent/team/team_runtime.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"

namespace kestrune::agent {

// Every key required; other keys of the object are ignored.
struct CrossValidationTemplate {
    std::vector<std::string> candidate_agent_ids;
    std::string reviewer_agent_id;
    std::string task_description;
};
KESTRUNE_RECORD(CrossValidationTemplate)

struct PlannerWorkerReviewerTemplate {
    std::string planner_agent_id;
    std::vector<std::string> worker_agent_ids;
    std::string reviewer_agent_id;
    std::string task_description;
};
KESTRUNE_RECORD(PlannerWorkerReviewerTemplate)

inline constexpr std::string_view kTeamSessionRequiredText = "session_id is required for a durable team task";
inline constexpr std::string_view kTeamCreatorRequiredText = "creator_thread_id is required for a durable team task";
inline constexpr std::string_view kCrossValidateTitle = "Cross-validate candidates";
inline constexpr std::string_view kTemplateCapability = "text.generate";

// "Candidate {i+1}" per candidate (id "task-candidate-{i}-{uuid}", priority 0, no dependencies,
// the task description), then "Cross-validate candidates" ("task-crossval-review-{uuid}",
// priority 1) depending on every candidate in order. All pending, created at `created_at_ms`.
TaskGraph build_cross_validation_plan(const CrossValidationTemplate& spec, std::string_view session_id,
                                      std::string_view creator_thread_id, int64_t created_at_ms,
                                      core::IdGenerator& ids = core::default_ids());

// "Plan task" ("task-planner-{uuid}", priority 0), "Execute subtask {j+1}" per worker
// ("task-worker-{j}-{uuid}", priority 1, depending on the planner), then "Review results"
// ("task-reviewer-{uuid}", priority 2) depending on every worker in position order.
TaskGraph build_planner_worker_reviewer_plan(const PlannerWorkerReviewerTemplate& spec, std::string_view session_id,
                                             std::string_view creator_thread_id, int64_t created_at_ms,
                                             core::IdGenerator& ids = core::default_ids());

// Every task of the graph as its JSON object (the graph's order).
nlohmann::json collect_task_json(const TaskGraph& graph);

// The whole command: checks the session and creator thread texts of `value` (present, strings,
// not blank; kept as written), reads the template from it, builds and validates the tasks, then
// adds them under the runtime lock, every task after its dependencies. When the store refuses a
// task, the tasks added before it are taken back (still under the lock, so the worker never
// claims one) and the store's error is returned: a refused team leaves no task. Gives the
// created tasks as a JSON array.
core::Result<nlohmann::json> build_cross_validation_team(TeamRuntime& team, const nlohmann::json& value);
core::Result<nlohmann::json> build_planner_worker_reviewer_team(TeamRuntime& team, const nlohmann::json& value);

}  // namespace kestrune::agent
