// Stored plans. An execution plan (`execution_plans`) is the graph of nodes a collaboration pool
// runs for a request: which agent, in which role and for which capability, runs each node, and
// which nodes must finish first. A planner plan (`planner_plans`) is a task decomposition a
// planner produced, kept with the request it answers.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "core/result.hpp"
#include "db/connection.hpp"
#include "db/repository/collaboration.hpp"
#include "db/repository/session.hpp"
#include "domain/provider.hpp"

namespace kestrune::db {

class Pool;

inline constexpr std::string_view kInvalidExecutionPlanModeText = "invalid execution plan mode";
inline constexpr std::string_view kPlannerPlanNotFoundAfterInsertText = "planner plan not found after insert";
// Bounds of a planner plan list.
inline constexpr uint32_t kMinPlannerPlanLimit = 1;
inline constexpr uint32_t kMaxPlannerPlanLimit = 1000;

// One node of an execution plan. Its JSON form is an object with the keys "node_id",
// "capability", "target_agent_id", "role", "depends_on" in that order; the reader also takes the
// five values as an array in that order. Ids must be UUID strings, the role one of the five
// member roles.
struct DurablePlanNode {
    std::string node_id;
    std::string capability;
    // The agent that runs the node.
    std::string target_agent_id;
    PoolMemberRole role = PoolMemberRole::Worker;
    // The node_id of every node that must finish first.
    std::vector<std::string> depends_on;

    bool operator==(const DurablePlanNode&) const = default;
};
KESTRUNE_RECORD(DurablePlanNode)

struct ExecutionPlan {
    std::string id;
    std::optional<std::string> pool_id;
    std::optional<std::string> session_id;
    std::optional<std::string> creator_thread_id;
    // Column required_capabilities_json.
    std::vector<std::string> required_capabilities;
    // Column nodes_json.
    std::vector<DurablePlanNode> nodes;
    std::string merge_strategy;
    domain::CollaborationMode mode = domain::CollaborationMode::Pipeline;
    // The stored text ("planned", "running", "completed", "failed", "cancelled").
    std::string status;
    std::optional<std::string> error;
    int64_t created_at_ms = 0;
    int64_t updated_at_ms = 0;

    bool operator==(const ExecutionPlan&) const = default;
};
KESTRUNE_RECORD(ExecutionPlan)

struct PlannerPlan {
    std::string id;
    std::optional<std::string> session_id;
    std::optional<std::string> creator_thread_id;
    // Any JSON value (column request_json); never null after a read.
    std::shared_ptr<const nlohmann::json> request;
    // Any JSON value (column plan_json); never null after a read.
    std::shared_ptr<const nlohmann::json> plan;
    std::string status;
    std::optional<std::string> error;
    int64_t created_at_ms = 0;
    int64_t updated_at_ms = 0;
};

// The column texts: compact arrays, node objects with their keys in declaration order.
std::string required_capabilities_text(const std::vector<std::string>& capabilities);
std::string plan_nodes_text(const std::vector<DurablePlanNode>& nodes);
// Strict reading of nodes_json: the reader's texts with " at line L column C" in the column's
// text; nothing but white space may follow the array.
core::Result<std::vector<DurablePlanNode>> parse_plan_nodes(std::string_view text);

// Row decoders (in the order of their columns' checks; the first failure ends the read).
core::Result<ExecutionPlan> decode_execution_plan_row(const Row& row);
core::Result<PlannerPlan> decode_planner_plan_row(const Row& row);

// JSON objects for the interface, absent optionals null. An execution plan keeps the record's
// declaration order (node objects included, as nodes_json holds them; a reply carries it through
// ordered_reply()); a planner plan sorts its keys at every level, "request" and "plan" included.
nlohmann::ordered_json serialize_execution_plan(const ExecutionPlan& plan);
nlohmann::json serialize_planner_plan(const PlannerPlan& plan);

// ---- execution plans

// Inserts every field as the record holds it (ids checked as UUIDs and written lower-case).
core::Status insert_execution_plan(Pool& pool, const ExecutionPlan& plan);
core::Result<std::optional<ExecutionPlan>> get_execution_plan(Pool& pool, std::string_view id);
// Sets status, error (NULL when absent) and updated_at_ms = now. An unknown id is no error.
core::Status update_execution_plan_status(Pool& pool, std::string_view id, std::string_view status,
                                          const std::optional<std::string>& error, const StoreEnv& env = {});
// The status a plan's ended tasks settle it to (error NULL when absent), updated_at_ms = now; a
// plan the user cancelled (stored "cancelled" without an error) is left as it is, in the same
// statement, so a settlement racing the cancel cannot undo it. An unknown id is no error.
core::Status settle_execution_plan(Pool& pool, std::string_view id, std::string_view status,
                                   const std::optional<std::string>& error, const StoreEnv& env = {});
// A plan settled "failed", or "cancelled" with an error, by its tasks goes back to "running"
// (error NULL) once one of them runs again; any other plan is left as it is.
core::Status reopen_execution_plan(Pool& pool, std::string_view id, const StoreEnv& env = {});
// Attaches the session and creator thread; updated_at_ms = now. An unknown id is no error.
core::Status bind_execution_plan(Pool& pool, std::string_view id, std::string_view session_id,
                                 std::string_view creator_thread_id, const StoreEnv& env = {});

// ---- planner plans

// Stores a new plan (new id, error NULL, both times now) and reads it back.
core::Result<PlannerPlan> insert_planner_plan(Pool& pool, const std::optional<std::string>& session_id,
                                              const std::optional<std::string>& creator_thread_id,
                                              const nlohmann::json& request, const nlohmann::json& plan,
                                              std::string_view status, const StoreEnv& env = {});
core::Result<std::optional<PlannerPlan>> get_planner_plan(Pool& pool, std::string_view id);
// The session's plans newest first; the limit is clamped to 1..1000.
core::Result<std::vector<PlannerPlan>> list_planner_plans(Pool& pool, std::string_view session_id, uint32_t limit);

}  // namespace kestrune::db
