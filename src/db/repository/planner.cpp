#include "db/repository/planner.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>

#include "core/json.hpp"
#include "core/record_impl.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/row_columns.hpp"

namespace kestrune::db {

namespace planner_repo {

// A UUID member of a node: a string holding a UUID, kept in its hyphenated lower-case form.
struct NodeUuid {
    std::string text;
};

core::Status kestrune_json_decode(core::json::Node node, NodeUuid& out) {
    return core::json::decode_uuid(node, out.text);
}

const core::json::TypeShape& kestrune_json_shape(const NodeUuid*) {
    return core::json::type_shape<std::string>();
}

// What the reader fills for one node, before it becomes a DurablePlanNode.
struct NodeWire {
    NodeUuid node_id;
    std::string capability;
    NodeUuid target_agent_id;
    PoolMemberRole role = PoolMemberRole::Worker;
    std::vector<NodeUuid> depends_on;
};

const auto& node_wire_fields() {
    namespace d = core::json::detail;
    static const auto fields = std::make_tuple(
        d::make_field(&NodeWire::node_id, "node_id"), d::make_field(&NodeWire::capability, "capability"),
        d::make_field(&NodeWire::target_agent_id, "target_agent_id"), d::make_field(&NodeWire::role, "role"),
        d::make_field(&NodeWire::depends_on, "depends_on"));
    return fields;
}

constexpr std::string_view kInsertExecutionPlanSql =
    "INSERT INTO execution_plans (id, pool_id, session_id, creator_thread_id, required_capabilities_json, "
    "nodes_json, merge_strategy, mode, status, error, created_at_ms, updated_at_ms) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kSelectExecutionPlanSql = "SELECT * FROM execution_plans WHERE id = ?";
constexpr std::string_view kUpdateExecutionPlanStatusSql =
    "UPDATE execution_plans SET status=?, error=?, updated_at_ms=? WHERE id=?";
// A plan the user cancelled (stored "cancelled" without an error) keeps that status.
constexpr std::string_view kSettleExecutionPlanSql =
    "UPDATE execution_plans SET status=?, error=?, updated_at_ms=? "
    "WHERE id=? AND NOT (status='cancelled' AND error IS NULL)";
constexpr std::string_view kReopenExecutionPlanSql =
    "UPDATE execution_plans SET status='running', error=NULL, updated_at_ms=? "
    "WHERE id=? AND (status='failed' OR (status='cancelled' AND error IS NOT NULL))";
constexpr std::string_view kBindExecutionPlanSql =
    "UPDATE execution_plans SET session_id=?, creator_thread_id=?, updated_at_ms=? WHERE id=?";
constexpr std::string_view kInsertPlannerPlanSql =
    "INSERT INTO planner_plans (id, session_id, creator_thread_id, request_json, plan_json, status, error, "
    "created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, NULL, ?, ?)";
constexpr std::string_view kSelectPlannerPlanSql = "SELECT * FROM planner_plans WHERE id = ?";
constexpr std::string_view kListPlannerPlansSql =
    "SELECT * FROM planner_plans WHERE session_id = ? ORDER BY created_at_ms DESC LIMIT ?";

nlohmann::json optional_json(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    return *value;
}

nlohmann::json shared_json(const std::shared_ptr<const nlohmann::json>& value) {
    if (!value) return nullptr;
    return *value;
}

}  // namespace planner_repo

// ---- node records

core::Status kestrune_json_decode(core::json::Node node, DurablePlanNode& out) {
    planner_repo::NodeWire wire;
    TRY(core::json::detail::decode_record(node, wire, "DurablePlanNode", planner_repo::node_wire_fields()));
    out.node_id = std::move(wire.node_id.text);
    out.capability = std::move(wire.capability);
    out.target_agent_id = std::move(wire.target_agent_id.text);
    out.role = wire.role;
    out.depends_on.clear();
    for (auto& id : wire.depends_on) out.depends_on.push_back(std::move(id.text));
    return core::ok();
}

void kestrune_json_encode(const DurablePlanNode& node, core::json::Ordered& out) {
    out = core::json::Ordered::object();
    out["node_id"] = node.node_id;
    out["capability"] = node.capability;
    out["target_agent_id"] = node.target_agent_id;
    out["role"] = std::string(as_str(node.role));
    core::json::kestrune_json_encode(node.depends_on, out["depends_on"]);
}

std::string kestrune_json_text(const DurablePlanNode& node, int indent) {
    core::json::Ordered out;
    kestrune_json_encode(node, out);
    return core::json::dump(out, indent);
}

// Written with the members its reader reads.
const core::json::TypeShape& kestrune_json_shape(const DurablePlanNode*) {
    static const core::json::RecordTypeShape shape(core::json::detail::record_shape_of<planner_repo::NodeWire>(
        "DurablePlanNode", planner_repo::node_wire_fields()));
    return shape.type();
}

std::string required_capabilities_text(const std::vector<std::string>& capabilities) {
    return core::json::dump(nlohmann::json(capabilities));
}

std::string plan_nodes_text(const std::vector<DurablePlanNode>& nodes) {
    return core::json::to_text(nodes);
}

core::Result<std::vector<DurablePlanNode>> parse_plan_nodes(std::string_view text) {
    return core::json::from_text<std::vector<DurablePlanNode>>(text);
}

// ---- rows

// The two JSON columns are checked first.
KESTRUNE_ROW_DECODER(decode_execution_plan_row, ExecutionPlan,
                     (required_capabilities, kStrict, {}, "required_capabilities_json"),
                     (nodes, kStrict, {}, "nodes_json"), (id, kId), (pool_id, kId), (session_id, kId),
                     (creator_thread_id, kId), merge_strategy, (mode, kStrict, kInvalidExecutionPlanModeText), status,
                     error, created_at_ms, updated_at_ms)

KESTRUNE_ROW_DECODER(decode_planner_plan_row, PlannerPlan, (id, kId), (session_id, kId), (creator_thread_id, kId),
                     (request, kStrict, {}, "request_json"), (plan, kStrict, {}, "plan_json"), status, error,
                     created_at_ms, updated_at_ms)

// Node objects keep their stored key order, as nodes_json holds them.
KESTRUNE_RECORD_FIELDS(ExecutionPlan, id, pool_id, session_id, creator_thread_id, required_capabilities, nodes,
                       merge_strategy, mode, status, error, created_at_ms, updated_at_ms)

nlohmann::ordered_json serialize_execution_plan(const ExecutionPlan& plan) {
    return core::json::to_ordered(plan);
}

nlohmann::json serialize_planner_plan(const PlannerPlan& p) {
    nlohmann::json out = nlohmann::json::object();
    out["id"] = p.id;
    out["session_id"] = planner_repo::optional_json(p.session_id);
    out["creator_thread_id"] = planner_repo::optional_json(p.creator_thread_id);
    out["request"] = planner_repo::shared_json(p.request);
    out["plan"] = planner_repo::shared_json(p.plan);
    out["status"] = p.status;
    out["error"] = planner_repo::optional_json(p.error);
    out["created_at_ms"] = p.created_at_ms;
    out["updated_at_ms"] = p.updated_at_ms;
    return out;
}

// ---- execution plans

core::Status insert_execution_plan(Pool& pool, const ExecutionPlan& plan) {
    // Every id the reader checks is checked here too, so a stored plan always reads back.
    auto id = TRY(canonical_uuid(plan.id));
    auto pool_id = TRY(canonical_opt_uuid(plan.pool_id));
    auto session_id = TRY(canonical_opt_uuid(plan.session_id));
    auto thread_id = TRY(canonical_opt_uuid(plan.creator_thread_id));
    std::vector<DurablePlanNode> nodes = plan.nodes;
    for (auto& node : nodes) {
        node.node_id = TRY(canonical_uuid(node.node_id));
        node.target_agent_id = TRY(canonical_uuid(node.target_agent_id));
        for (auto& dep : node.depends_on) dep = TRY(canonical_uuid(dep));
    }
    TRY(pool.execute(planner_repo::kInsertExecutionPlanSql,
                     {id, pool_id, session_id, thread_id, required_capabilities_text(plan.required_capabilities),
                      plan_nodes_text(nodes), plan.merge_strategy, domain::as_str(plan.mode), plan.status, plan.error,
                      plan.created_at_ms, plan.updated_at_ms}));
    return core::ok();
}

core::Result<std::optional<ExecutionPlan>> get_execution_plan(Pool& pool, std::string_view id) {
    return pool.query_opt(planner_repo::kSelectExecutionPlanSql, {id}, decode_execution_plan_row);
}

core::Status update_execution_plan_status(Pool& pool, std::string_view id, std::string_view status,
                                          const std::optional<std::string>& error, const StoreEnv& env) {
    TRY(pool.execute(planner_repo::kUpdateExecutionPlanStatusSql, {status, error, env.now_ms(), id}));
    return core::ok();
}

core::Status settle_execution_plan(Pool& pool, std::string_view id, std::string_view status,
                                   const std::optional<std::string>& error, const StoreEnv& env) {
    TRY(pool.execute(planner_repo::kSettleExecutionPlanSql, {status, error, env.now_ms(), id}));
    return core::ok();
}

core::Status reopen_execution_plan(Pool& pool, std::string_view id, const StoreEnv& env) {
    TRY(pool.execute(planner_repo::kReopenExecutionPlanSql, {env.now_ms(), id}));
    return core::ok();
}

core::Status bind_execution_plan(Pool& pool, std::string_view id, std::string_view session_id,
                                 std::string_view creator_thread_id, const StoreEnv& env) {
    auto session = TRY(canonical_uuid(session_id));
    auto thread = TRY(canonical_uuid(creator_thread_id));
    TRY(pool.execute(planner_repo::kBindExecutionPlanSql, {session, thread, env.now_ms(), id}));
    return core::ok();
}

// ---- planner plans

core::Result<PlannerPlan> insert_planner_plan(Pool& pool, const std::optional<std::string>& session_id,
                                              const std::optional<std::string>& creator_thread_id,
                                              const nlohmann::json& request, const nlohmann::json& plan,
                                              std::string_view status, const StoreEnv& env) {
    auto session = TRY(canonical_opt_uuid(session_id));
    auto thread = TRY(canonical_opt_uuid(creator_thread_id));
    const std::string id = env.next_id();
    const int64_t now = env.now_ms();
    TRY(pool.execute(planner_repo::kInsertPlannerPlanSql,
                     {id, session, thread, core::json::dump(request), core::json::dump(plan), status, now, now}));
    return read_back(get_planner_plan(pool, id), kPlannerPlanNotFoundAfterInsertText);
}

core::Result<std::optional<PlannerPlan>> get_planner_plan(Pool& pool, std::string_view id) {
    return pool.query_opt(planner_repo::kSelectPlannerPlanSql, {id}, decode_planner_plan_row);
}

core::Result<std::vector<PlannerPlan>> list_planner_plans(Pool& pool, std::string_view session_id, uint32_t limit) {
    const uint32_t clamped = std::clamp(limit, kMinPlannerPlanLimit, kMaxPlannerPlanLimit);
    return pool.query_all(planner_repo::kListPlannerPlansSql, {session_id, clamped}, decode_planner_plan_row);
}

}  // namespace kestrune::db
