/*
 * Turns a task decomposition received as JSON into a stored planner record, and shapes such
 * records for replies. save_task_plan decodes and validates first, then parses the ids, looks up
 * what they name, and only then inserts, so a refused plan leaves no row. The typed plan serves
 * the checks and the request fields, while the plan column gets the JSON value as it came in.
 */
#include "agent/team/task_plans.hpp"

#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "core/uuid.hpp"
#include "db/repository/session.hpp"

namespace kestrune::agent {
namespace {

// Absent text is a success holding no id, so the caller can tell "none given" from an id that does
// not parse.
core::Result<std::optional<std::string>> parse_optional_uuid(const std::optional<std::string>& text) {
    if (!text) return std::optional<std::string>();
    return std::optional<std::string>(TRY(core::parse_uuid(*text)));
}

}  // namespace

core::Result<TaskDecompositionPlan> read_task_plan(const nlohmann::json& value) {
    auto plan = TRY(core::json::from_value<TaskDecompositionPlan>(value));
    TRY(validate_task_decomposition(plan));
    return plan;
}

core::Result<SavedTaskPlan> save_task_plan(db::Pool& pool, const nlohmann::json& plan_value,
                                           const std::optional<std::string>& session_id,
                                           const std::optional<std::string>& creator_thread_id,
                                           const db::StoreEnv& env) {
    auto plan = TRY(read_task_plan(plan_value));
    const auto session = TRY(parse_optional_uuid(session_id));
    const auto thread = TRY(parse_optional_uuid(creator_thread_id));
    // The lookups use the ids passed as arguments; those inside the plan go into the request
    // below. An absent id skips its lookup.
    if (session && !TRY(db::get_session(pool, *session))) return core::fail(std::string(kTaskPlanSessionNotFoundText));
    if (thread && !TRY(db::get_thread(pool, *thread))) return core::fail(std::string(kCreatorThreadNotFoundText));
    const nlohmann::json request{{"creator_thread_id", plan.creator_thread_id},
                                 {"plan_id", plan.plan_id},
                                 {"schema_version", plan.schema_version},
                                 {"session_id", plan.session_id}};
    auto stored = TRY(db::insert_planner_plan(pool, session, thread, request, plan_value, kPlannedStatus, env));
    // The plan is moved only here, after the request has copied its fields.
    return SavedTaskPlan{std::move(plan), std::move(stored)};
}

nlohmann::json saved_task_plan_json(const SavedTaskPlan& saved) {
    return nlohmann::json{{"id", saved.stored.id},
                          {"status", saved.stored.status},
                          {"schema_version", saved.plan.schema_version},
                          {"plan_id", saved.plan.plan_id},
                          {"task_count", saved.plan.tasks.size()},
                          {"created_at_ms", saved.stored.created_at_ms}};
}

nlohmann::json task_plan_summary_json(const db::PlannerPlan& plan) {
    auto full = db::serialize_planner_plan(plan);
    // Erasing a key the object does not hold changes nothing.
    for (const char* key : {"session_id", "creator_thread_id", "request"}) full.erase(key);
    return full;
}

}  // namespace kestrune::agent
