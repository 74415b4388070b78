/*
 * Turns one JSON command into a small graph of dependent tasks and stores it in the team runtime.
 * Both commands run through build_team, which reads the two id texts and the template, has a plan
 * builder make the graph in memory, validates it, renders the reply and only then adds the tasks.
 * A refusal before that last step therefore leaves the runtime untouched. The plan builders take
 * the time and the id source as arguments and never touch the runtime.
 */
#include "agent/team/team_templates.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <mutex>

#include "agent/team/decomposition.hpp"
#include "core/clock.hpp"
#include "core/ignore_error.hpp"
#include "core/record_impl.hpp"
#include "core/unicode.hpp"

namespace kestrune::agent {

KESTRUNE_RECORD_FIELDS(CrossValidationTemplate, candidate_agent_ids, reviewer_agent_id, task_description)
KESTRUNE_RECORD_FIELDS(PlannerWorkerReviewerTemplate, planner_agent_id, worker_agent_ids, reviewer_agent_id,
                       task_description)

namespace {

// The fields every template task shares.
struct TaskShape {
    // These views own nothing, so a shape must not outlive the texts given to the builder. Each
    // task gets its own copies of them.
    std::string_view session_id;
    std::string_view creator_thread_id;
    int64_t created_at_ms = 0;

    // Id, title, description and assignee are all plain strings, so two swapped arguments still
    // compile; keep to this order at the calls.
    AgentTask task(std::string id, std::string title, std::string description, std::string assignee, int32_t priority,
                   std::vector<std::string> dependencies) const {
        AgentTask t;
        t.id = std::move(id);
        t.session_id = std::string(session_id);
        t.creator_thread_id = std::string(creator_thread_id);
        t.assignee_agent_id = std::move(assignee);
        t.title = std::move(title);
        t.description = std::move(description);
        t.required_capability = std::string(kTemplateCapability);
        t.status = AgentTaskStatus::Pending;
        t.priority = priority;
        t.dependencies = std::move(dependencies);
        t.created_at_ms = created_at_ms;
        return t;
    }
};

}  // namespace

TaskGraph build_cross_validation_plan(const CrossValidationTemplate& spec, std::string_view session_id,
                                      std::string_view creator_thread_id, int64_t created_at_ms,
                                      core::IdGenerator& ids) {
    const TaskShape shape{session_id, creator_thread_id, created_at_ms};
    TaskGraph graph;
    std::vector<std::string> candidates;
    for (std::size_t i = 0; i < spec.candidate_agent_ids.size(); ++i) {
        // The id counts from 0 and the title from 1: the first candidate is "task-candidate-0-..."
        // titled "Candidate 1". An agent listed twice gets two separate tasks.
        auto task = shape.task(fmt::format("task-candidate-{}-{}", i, ids.next_id()), fmt::format("Candidate {}", i + 1),
                               spec.task_description, spec.candidate_agent_ids[i], 0, {});
        candidates.push_back(task.id);
        add_task_dependents(graph, task);
    }
    // Built last because it takes over the collected candidate ids as its dependencies. With no
    // candidates it is the only task and depends on nothing.
    add_task_dependents(graph, shape.task(fmt::format("task-crossval-review-{}", ids.next_id()),
                                          std::string(kCrossValidateTitle), "Compare candidates and select best answer",
                                          spec.reviewer_agent_id, 1, std::move(candidates)));
    return graph;
}

TaskGraph build_planner_worker_reviewer_plan(const PlannerWorkerReviewerTemplate& spec, std::string_view session_id,
                                             std::string_view creator_thread_id, int64_t created_at_ms,
                                             core::IdGenerator& ids) {
    const TaskShape shape{session_id, creator_thread_id, created_at_ms};
    TaskGraph graph;
    // Kept in a variable because each worker below names this id as its dependency.
    const auto planner = shape.task(fmt::format("task-planner-{}", ids.next_id()), "Plan task", spec.task_description,
                                    spec.planner_agent_id, 0, {});
    add_task_dependents(graph, planner);
    std::vector<std::string> workers;
    for (std::size_t j = 0; j < spec.worker_agent_ids.size(); ++j) {
        auto task = shape.task(fmt::format("task-worker-{}-{}", j, ids.next_id()), fmt::format("Execute subtask {}", j + 1),
                               spec.task_description, spec.worker_agent_ids[j], 1, {planner.id});
        workers.push_back(task.id);
        add_task_dependents(graph, task);
    }
    // The reviewer waits for the planner only through the workers: with two workers the order is
    // planner, both workers in either order, reviewer.
    add_task_dependents(graph, shape.task(fmt::format("task-reviewer-{}", ids.next_id()), "Review results",
                                          "Review and synthesize worker outputs", spec.reviewer_agent_id, 2,
                                          std::move(workers)));
    return graph;
}

nlohmann::json collect_task_json(const TaskGraph& graph) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [id, task] : graph.tasks) out.push_back(db::serialize_agent_task(task));
    return out;
}

namespace {

// Every way to fail gives the same refusal text. The string test must come before get_ref, which
// throws on another type. A text of spaces alone is refused, while " s1 " comes back with its
// spaces.
core::Result<std::string> required_text(const nlohmann::json& value, const char* key, std::string_view refusal) {
    if (!value.is_object()) return core::fail(std::string(refusal));
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string() || core::unicode::is_blank(it->get_ref<const std::string&>()))
        return core::fail(std::string(refusal));
    return it->get<std::string>();
}

// Adds the graph's tasks, each after its dependencies, as one step for everyone else holding the
// runtime lock.
core::Status add_team_tasks(TeamRuntime& team, const TaskGraph& graph) {
    std::lock_guard runtime_lock(team.mutex());
    std::vector<std::string> added;
    for (const auto& id : topological_task_order(graph)) {
        auto stored = team.add_durable_task(graph.tasks.at(id));
        if (!stored) {
            // Only tasks already accepted are in the list: if A and B went in and C is refused, A
            // and B are taken back. A failure of the taking back is set aside so that the caller
            // gets the error that refused C.
            core::ignore_error(team.take_back_tasks(added),
                               "tasks of a refused team stay stored; they can be cancelled one by one");
            return stored;
        }
        added.push_back(id);
    }
    return core::ok();
}

template <class Template>
core::Result<nlohmann::json> build_team(TeamRuntime& team, const nlohmann::json& value,
                                        TaskGraph (*builder)(const Template&, std::string_view, std::string_view,
                                                             int64_t, core::IdGenerator&)) {
    // Checked in this order, so a value that lacks both texts is refused for the session.
    const std::string session_id = TRY(required_text(value, "session_id", kTeamSessionRequiredText));
    const std::string creator_thread_id = TRY(required_text(value, "creator_thread_id", kTeamCreatorRequiredText));
    const Template spec = TRY(core::json::from_value<Template>(value));
    const TaskGraph graph = builder(spec, session_id, creator_thread_id, core::now_ms(), core::default_ids());
    TRY(validate_task_decomposition(build_decomposition_plan(graph, session_id, creator_thread_id)));
    // Rendered before the tasks are added, so the reply shows them as built, still pending. Once
    // the runtime lock is released a worker may claim one at any moment.
    nlohmann::json reply = collect_task_json(graph);
    TRY(add_team_tasks(team, graph));
    return reply;
}

}  // namespace

core::Result<nlohmann::json> build_cross_validation_team(TeamRuntime& team, const nlohmann::json& value) {
    return build_team<CrossValidationTemplate>(team, value, build_cross_validation_plan);
}

core::Result<nlohmann::json> build_planner_worker_reviewer_team(TeamRuntime& team, const nlohmann::json& value) {
    return build_team<PlannerWorkerReviewerTemplate>(team, value, build_planner_worker_reviewer_plan);
}

}  // namespace kestrune::agent
