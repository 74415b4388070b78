// Collaboration pools: named groups of agents that work on a request together in one mode
// (`collaboration_pools`), the agents of each pool with their role, capability, priority and
// cost weight (`collaboration_pool_members`), and each pool's limits and review policy
// (`collaboration_policies`).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enum_text.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "db/connection.hpp"
#include "db/repository/session.hpp"
#include "domain/provider.hpp"

namespace kestrune::db {

class Pool;

inline constexpr std::string_view kInvalidCollaborationModeText = "invalid collaboration mode";
inline constexpr std::string_view kInvalidPoolMemberRoleText = "invalid role";

// Values a policy row falls back to, and the smallest request rate stored.
inline constexpr double kDefaultPolicyRequestsPerSecond = 10.0;
inline constexpr double kMinPolicyRequestsPerSecond = 0.1;

// The part an agent plays in a pool.
enum class PoolMemberRole { Planner, Worker, Reviewer, Merger, Custom };
KESTRUNE_ENUM_TEXTS(PoolMemberRole, kPoolMemberRoles, parse_pool_member_role, "planner", "worker", "reviewer", "merger",
                    "custom")
// Records write it as its text; any other text is an unknown variant naming them all.

struct CollaborationPool {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    domain::CollaborationMode mode = domain::CollaborationMode::Pipeline;
    bool enabled = true;
    int64_t created_at_ms = 0;
    int64_t updated_at_ms = 0;

    bool operator==(const CollaborationPool&) const = default;
};
KESTRUNE_RECORD(CollaborationPool)

struct PoolMember {
    std::string pool_id;
    std::string agent_id;
    PoolMemberRole role = PoolMemberRole::Worker;
    std::optional<std::string> capability;
    int32_t priority = 0;
    float cost_weight = 1.0f;
    bool enabled = true;

    bool operator==(const PoolMember&) const = default;
};

struct CollaborationPolicy {
    std::string pool_id;
    uint32_t max_depth = 3;
    uint32_t max_parallel_tasks = 4;
    std::optional<uint32_t> max_input_tokens;
    std::optional<uint32_t> max_output_tokens;
    std::optional<int64_t> max_cost_micros;
    std::optional<int64_t> timeout_ms;
    double requests_per_second = kDefaultPolicyRequestsPerSecond;
    float review_threshold = 0.6f;
    // The stored text ("next_route", "ask_user", "fail"), not converted.
    std::string fallback_policy = "next_route";

    bool operator==(const CollaborationPolicy&) const = default;
};

// Row decoders. Pools: "invalid collaboration mode" for a mode outside the list. Members:
// cost_weight narrowed to single precision. Policies: integer limits narrowed to 32 bits,
// review_threshold to single precision, requests_per_second read leniently (10.0).
core::Result<CollaborationPool> decode_collaboration_pool_row(const Row& row);
core::Result<PoolMember> decode_pool_member_row(const Row& row);
core::Result<CollaborationPolicy> decode_collaboration_policy_row(const Row& row);

// JSON objects for the interface: every field, keys in the records' declaration order; absent
// optionals and floats that are not finite as null; floats widened as stored. A reply carries
// them through ordered_reply() so the order reaches the page.
nlohmann::ordered_json serialize_collaboration_pool(const CollaborationPool& pool);
nlohmann::ordered_json serialize_pool_member(const PoolMember& member);
nlohmann::ordered_json serialize_collaboration_policy(const CollaborationPolicy& policy);

// ---- pools

// Inserts an enabled pool with a new id; returns it as inserted (not read back). A second pool
// with the same name (byte for byte) fails on the unique constraint ("A collaboration pool named
// \"X\" already exists").
core::Result<CollaborationPool> insert_collaboration_pool(Pool& pool, std::string_view name,
                                                          const std::optional<std::string>& description,
                                                          domain::CollaborationMode mode, const StoreEnv& env = {});
core::Result<std::optional<CollaborationPool>> get_collaboration_pool(Pool& pool, std::string_view id);
// Every pool by name (binary order).
core::Result<std::vector<CollaborationPool>> list_collaboration_pool_rows(Pool& pool);

// ---- members

// Inserts the member or, for an existing (pool, agent, role), replaces its capability,
// priority, cost weight and enabled flag.
core::Status upsert_pool_member(Pool& pool, const PoolMember& member);
// The pool's members by priority, then role text; disabled ones included.
core::Result<std::vector<PoolMember>> list_pool_members(Pool& pool, std::string_view pool_id);

// ---- policies

// Inserts or replaces the pool's policy; requests_per_second is stored as at least 0.1 (NaN as
// 0.1).
core::Status upsert_collaboration_policy(Pool& pool, const CollaborationPolicy& policy);
// The pool's policy, or nothing when it has none (callers apply their defaults).
core::Result<std::optional<CollaborationPolicy>> get_collaboration_policy(Pool& pool, std::string_view pool_id);

}  // namespace kestrune::db
