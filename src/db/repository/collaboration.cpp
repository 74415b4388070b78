/*
 * Reads and writes the three tables behind a collaboration pool (the pool, its members, its
 * policy) and turns their records into JSON with a fixed key order. The SQL texts are constants
 * whose marks must match, in order, the values bound where they are used; the row decoders lead
 * back from columns to records. A new pool gets its id and times here from StoreEnv, while members
 * and policies are upserted from the caller's records once their ids have passed canonical_uuid.
 * Each store function runs a single statement, so a pool, its members and its policy are separate
 * writes.
 */
#include "db/repository/collaboration.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "core/record_impl.hpp"
#include "db/constraint_text.hpp"
#include "db/pool.hpp"
#include "db/row_columns.hpp"

namespace kestrune::db {

namespace collaboration_repo {

// enabled is the literal 1, so seven columns take six bound values. insert_collaboration_pool sets
// enabled to true in its result to agree with this text.
constexpr std::string_view kInsertPoolSql =
    "INSERT INTO collaboration_pools (id,name,description,mode,enabled,created_at_ms,updated_at_ms) "
    "VALUES (?,?,?,?,1,?,?)";
constexpr std::string_view kSelectPoolSql = "SELECT * FROM collaboration_pools WHERE id = ?";
constexpr std::string_view kListPoolsSql = "SELECT * FROM collaboration_pools ORDER BY name";
// The role is part of the conflict key, so one agent can be both worker and reviewer of a pool, as
// two rows. Upserting an agent with another role adds a row and leaves the earlier one in place.
constexpr std::string_view kUpsertMemberSql =
    "INSERT INTO collaboration_pool_members (pool_id, agent_id, role, capability, priority, cost_weight, enabled) "
    "VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(pool_id, agent_id, role) DO UPDATE SET capability = excluded.capability, "
    "priority = excluded.priority, cost_weight = excluded.cost_weight, enabled = excluded.enabled";
// Roles sort by their stored text, not in enum order: at equal priority a merger comes before a
// planner, although Planner is declared first.
constexpr std::string_view kListMembersSql =
    "SELECT * FROM collaboration_pool_members WHERE pool_id = ? ORDER BY priority, role";
// requests_per_second is last here, unlike in CollaborationPolicy, and upsert_collaboration_policy
// binds it last to match.
constexpr std::string_view kUpsertPolicySql =
    "INSERT INTO collaboration_policies (pool_id, max_depth, max_parallel_tasks, max_input_tokens, "
    "max_output_tokens, max_cost_micros, timeout_ms, review_threshold, fallback_policy, requests_per_second) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(pool_id) DO UPDATE SET max_depth = excluded.max_depth, "
    "max_parallel_tasks = excluded.max_parallel_tasks, max_input_tokens = excluded.max_input_tokens, "
    "max_output_tokens = excluded.max_output_tokens, max_cost_micros = excluded.max_cost_micros, "
    "timeout_ms = excluded.timeout_ms, review_threshold = excluded.review_threshold, "
    "fallback_policy = excluded.fallback_policy, requests_per_second = excluded.requests_per_second";
constexpr std::string_view kSelectPolicySql = "SELECT * FROM collaboration_policies WHERE pool_id = ?";

nlohmann::json float_json(double value) {
    // JSON has no NaN or infinity, so both become null. A float argument arrives widened: 0.6f is
    // written as 0.6000000238418579.
    if (!std::isfinite(value)) return nullptr;
    return value;
}

template <class T>
nlohmann::json optional_json(const std::optional<T>& value) {
    // Null keeps "no limit given" apart from a limit of zero: an absent max_input_tokens gives
    // null, a stored 0 gives 0.
    if (!value) return nullptr;
    return *value;
}

double stored_requests_per_second(double value) {
    // NaN needs its own test because any ordering comparison with it is false, so it would slip
    // past the minimum. NaN, -1 and 0.05 all become 0.1, while 25 is kept; there is no upper
    // limit.
    if (std::isnan(value) || value < kMinPolicyRequestsPerSecond) return kMinPolicyRequestsPerSecond;
    return value;
}

}  // namespace collaboration_repo

// A mode outside the known texts fails its row, and in list_collaboration_pool_rows one such row
// fails the whole list.
KESTRUNE_ROW_DECODER(decode_collaboration_pool_row, CollaborationPool, (id, kId), name, description,
                     (mode, kStrict, kInvalidCollaborationModeText), enabled, created_at_ms, updated_at_ms)

KESTRUNE_ROW_DECODER(decode_pool_member_row, PoolMember, (pool_id, kId), (agent_id, kId),
                     (role, kStrict, kInvalidPoolMemberRoleText), capability, priority, cost_weight, enabled)

// The policy limits are written from 32-bit values; a wider stored integer keeps its low bits.
KESTRUNE_ROW_DECODER(decode_collaboration_policy_row, CollaborationPolicy, (pool_id, kId), (max_depth, kLowBits),
                     (max_parallel_tasks, kLowBits), max_input_tokens, max_output_tokens, max_cost_micros, timeout_ms,
                     (requests_per_second, kLenient), review_threshold, fallback_policy)

KESTRUNE_RECORD_FIELDS(CollaborationPool, id, name, description, mode, enabled, created_at_ms, updated_at_ms)

nlohmann::ordered_json serialize_collaboration_pool(const CollaborationPool& pool) {
    // The keys and their order come from the KESTRUNE_RECORD_FIELDS list above, so a new field of
    // the pool reaches the JSON only once it is added there.
    return core::json::to_ordered(pool);
}

nlohmann::ordered_json serialize_pool_member(const PoolMember& m) {
    // ordered_json keeps keys in the order of insertion, so the order of these assignments is the
    // order of the output.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["pool_id"] = m.pool_id;
    out["agent_id"] = m.agent_id;
    out["role"] = as_str(m.role);
    out["capability"] = collaboration_repo::optional_json(m.capability);
    out["priority"] = m.priority;
    out["cost_weight"] = collaboration_repo::float_json(m.cost_weight);
    out["enabled"] = m.enabled;
    return out;
}

nlohmann::ordered_json serialize_collaboration_policy(const CollaborationPolicy& p) {
    using collaboration_repo::optional_json;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["pool_id"] = p.pool_id;
    out["max_depth"] = p.max_depth;
    out["max_parallel_tasks"] = p.max_parallel_tasks;
    out["max_input_tokens"] = optional_json(p.max_input_tokens);
    out["max_output_tokens"] = optional_json(p.max_output_tokens);
    out["max_cost_micros"] = optional_json(p.max_cost_micros);
    out["timeout_ms"] = optional_json(p.timeout_ms);
    // The keys follow the record here, with the rate before the review threshold, and not the
    // column order of the upsert.
    out["requests_per_second"] = collaboration_repo::float_json(p.requests_per_second);
    out["review_threshold"] = collaboration_repo::float_json(p.review_threshold);
    out["fallback_policy"] = p.fallback_policy;
    return out;
}

// ---- pools

core::Result<CollaborationPool> insert_collaboration_pool(Pool& pool, std::string_view name,
                                                          const std::optional<std::string>& description,
                                                          domain::CollaborationMode mode, const StoreEnv& env) {
    CollaborationPool out;
    out.id = env.next_id();
    out.name = std::string(name);
    out.description = description;
    out.mode = mode;
    out.enabled = true;
    // The clock is read once, so a new pool has equal creation and update times; two reads could
    // differ.
    out.created_at_ms = out.updated_at_ms = env.now_ms();
    // The name goes along so that the error for a name already in use can quote it. On failure TRY
    // returns that error and the filled record is dropped.
    TRY(explain_constraint(
        pool.execute(collaboration_repo::kInsertPoolSql,
                     {out.id, out.name, out.description, domain::as_str(mode), out.created_at_ms, out.updated_at_ms}),
        name));
    return out;
}

core::Result<std::optional<CollaborationPool>> get_collaboration_pool(Pool& pool, std::string_view id) {
    return pool.query_opt(collaboration_repo::kSelectPoolSql, {id}, decode_collaboration_pool_row);
}

core::Result<std::vector<CollaborationPool>> list_collaboration_pool_rows(Pool& pool) {
    return pool.query_all(collaboration_repo::kListPoolsSql, {}, decode_collaboration_pool_row);
}

// ---- members

core::Status upsert_pool_member(Pool& pool, const PoolMember& m) {
    // Both ids are converted before the statement, so a malformed one fails without a write. Two
    // spellings of one id, bound as they came, would miss the conflict key and leave two member
    // rows.
    auto pool_id = TRY(canonical_uuid(m.pool_id));
    auto agent_id = TRY(canonical_uuid(m.agent_id));
    TRY(pool.execute(collaboration_repo::kUpsertMemberSql,
                     {pool_id, agent_id, as_str(m.role), m.capability, m.priority, m.cost_weight, m.enabled}));
    return core::ok();
}

core::Result<std::vector<PoolMember>> list_pool_members(Pool& pool, std::string_view pool_id) {
    // The pool table is not consulted, so an unknown pool gives an empty list, just like a pool
    // without members.
    return pool.query_all(collaboration_repo::kListMembersSql, {pool_id}, decode_pool_member_row);
}

// ---- policies

core::Status upsert_collaboration_policy(Pool& pool, const CollaborationPolicy& p) {
    auto pool_id = TRY(canonical_uuid(p.pool_id));
    // An absent optional overwrites too: a policy passed without timeout_ms removes a timeout
    // stored earlier. The minimum rate is applied only to the bound value, so the caller's record
    // may still say 0.05 when the row holds 0.1.
    TRY(pool.execute(collaboration_repo::kUpsertPolicySql,
                     {pool_id, p.max_depth, p.max_parallel_tasks, p.max_input_tokens, p.max_output_tokens,
                      p.max_cost_micros, p.timeout_ms, p.review_threshold, p.fallback_policy,
                      collaboration_repo::stored_requests_per_second(p.requests_per_second)}));
    return core::ok();
}

core::Result<std::optional<CollaborationPolicy>> get_collaboration_policy(Pool& pool, std::string_view pool_id) {
    // insert_collaboration_pool writes no policy row, so a new pool gives no value here until
    // upsert_collaboration_policy has run for it.
    return pool.query_opt(collaboration_repo::kSelectPolicySql, {pool_id}, decode_collaboration_policy_row);
}

}  // namespace kestrune::db
