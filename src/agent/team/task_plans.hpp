// Stored task plans: a task decomposition the interface composed, checked and kept as a record in
// the store with the request it answers. A stored plan is never run; its status stays "planned".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "agent/team/decomposition.hpp"
#include "core/result.hpp"
#include "db/repository/planner.hpp"
#include "db/store_env.hpp"

namespace kestrune::agent {

inline constexpr std::string_view kTaskPlanSessionNotFoundText = "session not found";
inline constexpr std::string_view kCreatorThreadNotFoundText = "creator thread not found";
inline constexpr std::string_view kPlannedStatus = "planned";

// Decodes a plan as the interface sends it (the reader's text names a missing key or bad value)
// and runs validate_task_decomposition on it.
core::Result<TaskDecompositionPlan> read_task_plan(const nlohmann::json& value);

struct SavedTaskPlan {
    TaskDecompositionPlan plan;
    db::PlannerPlan stored;
};

// Reads and checks `plan`, then the given session (a deleted one is not found) and creator thread,
// and stores the plan as received next to its request {"creator_thread_id", "plan_id",
// "schema_version", "session_id"} taken from the plan. Ids are parsed before the store is read;
// nothing is written when a check fails.
core::Result<SavedTaskPlan> save_task_plan(db::Pool& pool, const nlohmann::json& plan,
                                           const std::optional<std::string>& session_id,
                                           const std::optional<std::string>& creator_thread_id,
                                           const db::StoreEnv& env = {});

// The save reply: the stored id, status and creation time with the plan's version, id and size.
nlohmann::json saved_task_plan_json(const SavedTaskPlan& saved);
// A plan summary of a list: the full form without the session, thread and request.
nlohmann::json task_plan_summary_json(const db::PlannerPlan& plan);

}  // namespace kestrune::agent
