/*
 * Plans collaboration work for a pool: it picks pool members for the required capabilities, links
 * them into a graph of nodes shaped by the pool's mode, checks that graph against the pool's
 * policy and stores it as a planned execution plan. No task is created or started here. The plan
 * row is inserted only after member selection and limit checks have passed, so a refused request
 * stores no plan. The remaining functions render pools and finished plannings as JSON.
 */
#include "agent/team/collaboration_planning.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/uuid.hpp"

namespace kestrune::agent {
namespace {

// The first member `fits` accepts, replaced by any later one with a strictly lower priority:
// ties keep the earlier member.
template <class Fits>
const db::PoolMember* choose_member(const std::vector<db::PoolMember>& members, Fits&& fits) {
    // Points into the caller's vector, so it is valid only as long as that vector is unchanged;
    // null when no member fits. Priorities 5, 2, 2 choose the second member.
    const db::PoolMember* chosen = nullptr;
    for (const auto& member : members) {
        if (!fits(member)) continue;
        if (!chosen || member.priority < chosen->priority) chosen = &member;
    }
    return chosen;
}

// The capability must match exactly, including case.
bool is_worker_for(const db::PoolMember& member, std::string_view capability) {
    return member.enabled && member.role == db::PoolMemberRole::Worker && member.capability == capability;
}

// Gives the node a fresh id and leaves its dependencies empty; the callers add those according to
// the mode.
db::DurablePlanNode node_for(const db::PoolMember& member, std::string capability, const db::StoreEnv& env) {
    db::DurablePlanNode node;
    node.node_id = env.next_id();
    node.capability = std::move(capability);
    node.target_agent_id = member.agent_id;
    node.role = member.role;
    return node;
}

core::Result<db::DurablePlanNode> worker_node(const std::vector<db::PoolMember>& members, const std::string& capability,
                                              const db::StoreEnv& env) {
    const auto* worker = choose_member(members, [&](const db::PoolMember& m) { return is_worker_for(m, capability); });
    if (!worker) return core::fail(no_worker_text(capability));
    return node_for(*worker, capability, env);
}

core::Result<std::vector<db::DurablePlanNode>> debate_nodes(const std::vector<db::PoolMember>& members,
                                                            const std::string& capability, const db::StoreEnv& env) {
    std::vector<db::DurablePlanNode> nodes;
    // A debate takes every matching worker, where the other modes take only the best one by
    // priority.
    for (const auto& member : members) {
        if (is_worker_for(member, capability)) nodes.push_back(node_for(member, capability, env));
    }
    if (nodes.size() < 2) return core::fail(std::string(kDebateTwoWorkersText));
    // The merger is chosen by role and priority alone; its own capability is not compared.
    const auto* merger = choose_member(
        members, [](const db::PoolMember& m) { return m.enabled && m.role == db::PoolMemberRole::Merger; });
    if (!merger) return core::fail(std::string(kDebateMergerText));
    auto merge = node_for(*merger, std::string(kMergeEvidenceCapability), env);
    // The merge node waits for all workers, so it comes last. The links are made before it joins
    // the list, otherwise it would depend on itself.
    for (const auto& node : nodes) merge.depends_on.push_back(node.node_id);
    nodes.push_back(std::move(merge));
    return nodes;
}

// The depth of a node: 1, plus one for each step along the first dependency, counted until a
// dependency names no node. Saturates, so a looping stored graph still ends.
uint32_t node_depth(const std::vector<db::DurablePlanNode>& nodes, const db::DurablePlanNode& node) {
    uint32_t depth = 1;
    const std::vector<std::string>* current = &node.depends_on;
    while (!current->empty()) {
        if (depth == std::numeric_limits<uint32_t>::max()) break;
        // Counted before the lookup, so a dependency that names no node still adds a level. The
        // last node of a four-step pipeline has depth 4, and a debate's merge node has depth 2.
        ++depth;
        const auto& first = current->front();
        auto it = std::find_if(nodes.begin(), nodes.end(), [&](const db::DurablePlanNode& n) { return n.node_id == first; });
        if (it == nodes.end()) break;
        // Only the first dependency is followed. That suffices for graphs built here: a pipeline
        // node has just one, and a merge node's dependencies are all workers without dependencies.
        current = &it->depends_on;
    }
    return depth;
}

}  // namespace

std::string no_worker_text(std::string_view capability) {
    return fmt::format("no enabled worker for capability {}", capability);
}

core::Result<std::vector<db::DurablePlanNode>> build_plan_nodes(domain::CollaborationMode mode,
                                                                const std::vector<db::PoolMember>& members,
                                                                const std::vector<std::string>& required,
                                                                const db::StoreEnv& env) {
    using Mode = domain::CollaborationMode;
    std::vector<db::DurablePlanNode> nodes;
    switch (mode) {
    case Mode::Single:
        if (required.size() != 1) return core::fail(std::string(kSingleModeText));
        nodes.push_back(TRY(worker_node(members, required.front(), env)));
        break;
    case Mode::Parallel:
    case Mode::Pipeline:
        // Each entry gets its own node, so a capability listed twice gives two nodes, both for the
        // same chosen member.
        for (const auto& capability : required) {
            auto node = TRY(worker_node(members, capability, env));
            // Each step waits for the one before it; the first has none to wait for. Parallel
            // nodes get no links and can start together.
            if (mode == Mode::Pipeline && !nodes.empty()) node.depends_on.push_back(nodes.back().node_id);
            nodes.push_back(std::move(node));
        }
        break;
    case Mode::Debate:
        if (required.size() != 1) return core::fail(std::string(kDebateOneCapabilityText));
        nodes = TRY(debate_nodes(members, required.front(), env));
        break;
    }
    return nodes;
}

core::Status check_plan_limits(const std::vector<db::DurablePlanNode>& nodes, const db::CollaborationPolicy& policy) {
    // Nodes without dependencies are those that can start at once: 3 for a parallel plan of three
    // capabilities, 1 for a pipeline, and the number of workers for a debate.
    const auto roots = std::count_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.depends_on.empty(); });
    if (static_cast<uint64_t>(roots) > policy.max_parallel_tasks) return core::fail(std::string(kExceedsParallelText));
    uint32_t depth = 0;
    for (const auto& node : nodes) depth = std::max(depth, node_depth(nodes, node));
    // A maximum depth of 0 is treated as 1, since a single node already has depth 1 and would
    // otherwise be refused.
    if (depth > std::max<uint32_t>(policy.max_depth, 1)) return core::fail(std::string(kExceedsDepthText));
    return core::ok();
}

core::Result<CollaborationPlanning> plan_collaboration(db::Pool& pool, std::string_view pool_id_text,
                                                       const std::vector<std::string>& required,
                                                       const db::StoreEnv& env) {
    const auto pool_id = TRY(core::parse_uuid(pool_id_text));
    const auto found = TRY(db::get_collaboration_pool(pool, pool_id));
    if (!found) return core::fail(std::string(kPoolNotFoundText));
    const auto members = TRY(db::list_pool_members(pool, pool_id));
    auto policy = TRY(db::get_collaboration_policy(pool, pool_id));
    // Tested after the pool is read, so an unknown pool is reported ahead of an empty capability
    // list.
    if (required.empty()) return core::fail(std::string(kNoCapabilitiesText));
    const int64_t now = env.now_ms();
    auto nodes = TRY(build_plan_nodes(found->mode, members, required, env));
    // A pool without a policy has no limits to check.
    if (policy && !nodes.empty()) TRY(check_plan_limits(nodes, *policy));

    db::ExecutionPlan plan;
    plan.id = env.next_id();
    plan.pool_id = found->id;
    plan.required_capabilities = required;
    plan.nodes = std::move(nodes);
    plan.merge_strategy = found->mode == domain::CollaborationMode::Debate ? kDebateMergeStrategy : kOrderedMergeStrategy;
    plan.mode = found->mode;
    plan.status = "planned";
    plan.created_at_ms = plan.updated_at_ms = now;
    // Stored before the plan is moved into the result; when the insert fails, the caller gets the
    // error and no plan.
    TRY(db::insert_execution_plan(pool, plan));
    return CollaborationPlanning{std::move(plan), std::move(policy)};
}

core::Result<nlohmann::ordered_json> collaboration_pools_json(db::Pool& pool) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // Members and policy are read separately for each pool, and one failed read fails the whole
    // list instead of leaving a pool out.
    for (const auto& found : TRY(db::list_collaboration_pool_rows(pool))) {
        nlohmann::ordered_json members = nlohmann::ordered_json::array();
        for (const auto& member : TRY(db::list_pool_members(pool, found.id)))
            members.push_back(db::serialize_pool_member(member));
        const auto policy = TRY(db::get_collaboration_policy(pool, found.id));
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["pool"] = db::serialize_collaboration_pool(found);
        entry["members"] = std::move(members);
        // A default-constructed JSON value is null, so the key is present even when the pool has
        // no policy.
        entry["policy"] = policy ? db::serialize_collaboration_policy(*policy) : nlohmann::ordered_json();
        out.push_back(std::move(entry));
    }
    return out;
}

nlohmann::ordered_json collaboration_planning_json(const CollaborationPlanning& planning) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["pool_id"] = planning.plan.pool_id ? nlohmann::ordered_json(*planning.plan.pool_id) : nlohmann::ordered_json();
    out["plan"] = db::serialize_execution_plan(planning.plan);
    out["policy"] = planning.policy ? db::serialize_collaboration_policy(*planning.policy) : nlohmann::ordered_json();
    // A constant, because plan_collaboration gives a planning only once its checks have passed; a
    // refused plan comes back as an error instead.
    out["valid"] = true;
    return out;
}

}  // namespace kestrune::agent
