// Planning a collaboration: a pool and the capabilities a request needs become an execution plan,
// a small graph of nodes (one unit of work for one agent of the pool each) shaped by the pool's
// mode and bounded by its policy. The plan is stored "planned" and bound to no session; nothing
// runs until it is executed.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/repository/collaboration.hpp"
#include "db/repository/planner.hpp"
#include "db/store_env.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

inline constexpr std::string_view kPoolNotFoundText = "collaboration pool not found";
inline constexpr std::string_view kNoCapabilitiesText = "required_capabilities cannot be empty";
inline constexpr std::string_view kSingleModeText = "single mode requires exactly one capability";
inline constexpr std::string_view kDebateOneCapabilityText = "debate mode currently requires one debated capability";
inline constexpr std::string_view kDebateTwoWorkersText = "debate mode requires at least two enabled workers";
inline constexpr std::string_view kDebateMergerText = "debate mode requires an enabled merger";
inline constexpr std::string_view kExceedsParallelText = "collaboration plan exceeds max_parallel_tasks";
inline constexpr std::string_view kExceedsDepthText = "collaboration plan exceeds max_depth";
// The capability of a debate's merger node.
inline constexpr std::string_view kMergeEvidenceCapability = "merge.evidence";
inline constexpr std::string_view kDebateMergeStrategy = "review_threshold_and_evidence";
inline constexpr std::string_view kOrderedMergeStrategy = "ordered_evidence";

struct CollaborationPlanning {
    db::ExecutionPlan plan;
    // The pool's policy, when it has one.
    std::optional<db::CollaborationPolicy> policy;
};

// "no enabled worker for capability {}"
std::string no_worker_text(std::string_view capability);

// The nodes of a plan for `members` (in their stored order: priority, then role) under `mode`,
// each node id from `env`. Fails with the mode's rule or a missing worker or merger.
core::Result<std::vector<db::DurablePlanNode>> build_plan_nodes(domain::CollaborationMode mode,
                                                                const std::vector<db::PoolMember>& members,
                                                                const std::vector<std::string>& required,
                                                                const db::StoreEnv& env = {});
// The policy's bounds: roots against max_parallel_tasks, the depth (along each node's first
// dependency) against max_depth (0 counted as 1).
core::Status check_plan_limits(const std::vector<db::DurablePlanNode>& nodes, const db::CollaborationPolicy& policy);

// Reads the pool (its id parsed first), its members and its policy, builds and checks the nodes,
// and stores the plan. The first failure ends it and nothing is stored.
core::Result<CollaborationPlanning> plan_collaboration(db::Pool& pool, std::string_view pool_id,
                                                       const std::vector<std::string>& required,
                                                       const db::StoreEnv& env = {});

// Every pool by name, each as {"pool", "members" (by priority, then role text), "policy" (or
// null)}. A store failure fails the whole list.
core::Result<nlohmann::ordered_json> collaboration_pools_json(db::Pool& pool);

// {"pool_id", "plan", "policy" (or null), "valid": true}, the records in declaration order.
nlohmann::ordered_json collaboration_planning_json(const CollaborationPlanning& planning);

}  // namespace kestrune::agent
