/*
 * Stores agents, the tools granted to them, the routes between them and the id of the default
 * model. Functions that take a Pool borrow a connection for their statement, or join the
 * transaction() open on this thread; the helper that takes a Conn runs inside a write its caller
 * has already begun. Model ids and a new route's agent ids are brought to canonical form before
 * they are bound, while ids used to look up, change or delete a row are bound as given. Rows come
 * back through the two row decoders, and an insert reads its row again so the caller gets the
 * stored record. The default model lives in the app settings, not in the agent tables.
 */
#include "db/repository/agent.hpp"

#include <nlohmann/json.hpp>

#include "core/record_impl.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/app_setting.hpp"
#include "db/row_columns.hpp"

namespace kestrune::db {

namespace agent_repo {

constexpr std::string_view kSelectAgentSql = "SELECT * FROM agents WHERE id = ?";
constexpr std::string_view kSelectAgentsSql = "SELECT * FROM agents ORDER BY created_at_ms";
// Nine values are bound, in column order; the rest is fixed here: a new agent has no description,
// budget or config, is not an orchestrator and is enabled.
constexpr std::string_view kInsertAgentSql =
    "INSERT INTO agents (id, name, role, description, default_model_id, system_prompt, is_orchestrator, "
    "max_parallelism, max_turns, token_budget, enabled, config_json, created_at_ms, updated_at_ms) "
    "VALUES (?, ?, ?, NULL, ?, ?, 0, ?, ?, NULL, 1, NULL, ?, ?)";
// Writes the whole record except id and created_at_ms, so a caller must supply the current value
// of every column it does not mean to change.
constexpr std::string_view kUpdateAgentSql =
    "UPDATE agents SET name = ?, role = ?, description = ?, default_model_id = ?, system_prompt = ?, "
    "is_orchestrator = ?, max_parallelism = ?, max_turns = ?, token_budget = ?, enabled = ?, config_json = ?, "
    "updated_at_ms = ? WHERE id = ?";
constexpr std::string_view kDeleteAgentSql = "DELETE FROM agents WHERE id = ?";
// Granting a tool twice succeeds and keeps the first granted_at_ms.
constexpr std::string_view kGrantToolSql =
    "INSERT INTO agent_tool_grants (agent_id, tool_name, granted_at_ms) VALUES (?, ?, ?) "
    "ON CONFLICT(agent_id, tool_name) DO NOTHING";
constexpr std::string_view kRevokeToolSql = "DELETE FROM agent_tool_grants WHERE agent_id = ? AND tool_name = ?";
constexpr std::string_view kListGrantsSql =
    "SELECT tool_name FROM agent_tool_grants WHERE agent_id = ? ORDER BY tool_name";
constexpr std::string_view kSelectRouteSql = "SELECT * FROM agent_routes WHERE id = ?";
constexpr std::string_view kInsertRouteSql =
    "INSERT INTO agent_routes (id, source_agent_id, capability, target_agent_id, priority, condition_json, "
    "fallback_policy, max_attempts, timeout_ms, enabled, created_at_ms, updated_at_ms) "
    "VALUES (?, ?, ?, ?, ?, NULL, ?, ?, ?, 1, ?, ?)";
constexpr std::string_view kDeleteRouteSql = "DELETE FROM agent_routes WHERE id = ?";
// A route with a NULL source serves every agent, so it is listed beside the agent's own. Lower
// priority numbers come first, and disabled routes are included.
constexpr std::string_view kListRoutesForSourceSql =
    "SELECT * FROM agent_routes WHERE source_agent_id = ? OR source_agent_id IS NULL ORDER BY priority";
constexpr std::string_view kListAllRoutesSql = "SELECT * FROM agent_routes ORDER BY priority";

// Takes the Conn because both callers already hold a connection, and a second acquire() on the
// same thread is refused. The updated time stored is `now`, not the one in the record.
core::Status write_agent_row(Conn& conn, const Agent& a, int64_t now) {
    auto model = TRY(canonical_opt_uuid(a.default_model_id));
    // An absent budget stays empty here and is bound as NULL.
    std::optional<int64_t> budget;
    if (a.token_budget) budget = static_cast<int64_t>(*a.token_budget);
    TRY(conn.execute(kUpdateAgentSql,
                     {a.name, domain::as_str(a.role), a.description, model, a.system_prompt, a.is_orchestrator,
                      a.max_parallelism, a.max_turns, budget, a.enabled, a.config_json, now, a.id}));
    return core::ok();
}

// Lays the patch over the record in the order its keys are checked.
core::Status apply_agent_patch(Agent& agent, const AgentPatch& patch) {
    if (patch.name) agent.name = *patch.name;
    // A role that does not parse ends the patch with name already replaced in `agent`; that does
    // no harm because the caller patches a local copy and returns before writing it.
    if (patch.role) {
        auto role = domain::parse_agent_role(*patch.role);
        if (!role) return core::fail(std::string(kInvalidAgentRoleText));
        agent.role = *role;
    }
    if (patch.description) agent.description = *patch.description;
    // A malformed model id fails here, before the UPDATE runs.
    if (patch.default_model_id) agent.default_model_id = TRY(canonical_uuid(*patch.default_model_id));
    if (patch.system_prompt) agent.system_prompt = *patch.system_prompt;
    if (patch.is_orchestrator) agent.is_orchestrator = *patch.is_orchestrator;
    if (patch.max_parallelism) agent.max_parallelism = *patch.max_parallelism;
    if (patch.max_turns) agent.max_turns = *patch.max_turns;
    if (patch.token_budget) agent.token_budget = *patch.token_budget;
    if (patch.enabled) agent.enabled = *patch.enabled;
    return core::ok();
}

}  // namespace agent_repo

KESTRUNE_ROW_DECODER(decode_agent_row, Agent, (id, kId), name, (role, kStrict, kInvalidAgentRoleText), description,
                     (default_model_id, kId), system_prompt, is_orchestrator, max_parallelism, max_turns, token_budget,
                     enabled, config_json, created_at_ms, updated_at_ms)

// A stored timeout is kept as the low 32 bits of the integer, as the route's limit is written.
KESTRUNE_ROW_DECODER(decode_agent_route_row, AgentRoute, (id, kId), (source_agent_id, kId), capability,
                     (target_agent_id, kId), priority, condition_json,
                     (fallback_policy, kStrict, kInvalidFallbackPolicyText), max_attempts, timeout_ms, enabled,
                     created_at_ms, updated_at_ms)

KESTRUNE_RECORD_FIELDS(Agent, id, name, role, description, default_model_id, system_prompt, is_orchestrator,
                       max_parallelism, max_turns, token_budget, enabled, config_json, created_at_ms, updated_at_ms)
KESTRUNE_RECORD_FIELDS(AgentRoute, id, source_agent_id, capability, target_agent_id, priority, condition_json,
                       fallback_policy, max_attempts, timeout_ms, enabled, created_at_ms, updated_at_ms)

core::Result<std::string> decode_tool_name_row(const Row& row) {
    return row.text("tool_name");
}

nlohmann::ordered_json serialize_agent(const Agent& agent) {
    return core::json::to_ordered(agent);
}

nlohmann::ordered_json serialize_agent_route(const AgentRoute& route) {
    return core::json::to_ordered(route);
}

// ---- agents

core::Result<std::optional<Agent>> get_agent(Pool& pool, std::string_view id) {
    return pool.query_opt(agent_repo::kSelectAgentSql, {id}, decode_agent_row);
}

core::Result<std::vector<Agent>> select_agents(Pool& pool) {
    return pool.query_all(agent_repo::kSelectAgentsSql, {}, decode_agent_row);
}

// The model id is checked first, so a bad one fails before an id is drawn or a row written.
// Created and updated times share one clock reading and start out equal.
core::Result<Agent> insert_agent(Pool& pool, std::string_view name, domain::AgentRole role,
                                 const std::optional<std::string>& default_model_id,
                                 const std::optional<std::string>& system_prompt, const StoreEnv& env) {
    auto model = TRY(canonical_opt_uuid(default_model_id));
    const std::string id = env.next_id();
    const int64_t now = env.now_ms();
    TRY(pool.execute(agent_repo::kInsertAgentSql, {id, name, domain::as_str(role), model, system_prompt,
                                                   kDefaultAgentMaxParallelism, kDefaultAgentMaxTurns, now, now}));
    // The insert and this read are separate statements, so outside a transaction() the row could
    // be deleted in between; that case has its own error text.
    return read_back(get_agent(pool, id), kAgentNotFoundAfterInsertText);
}

core::Status update_agent_row(Pool& pool, const Agent& a, const StoreEnv& env) {
    // One UPDATE is the only write, so write_one joins an open transaction() without a savepoint.
    // The clock is read inside the callback, after any wait for the writer's turn.
    return pool.write_one([&](Conn& c) { return agent_repo::write_agent_row(c, a, env.now_ms()); });
}

// Reads, patches and writes back in one write transaction, so no other writer can change the row
// between the read and the full-row UPDATE. For example, with max_turns stored as 20 and a patch
// holding just a name, 20 is read and written back unchanged.
core::Result<Agent> update_agent_fields(Pool& pool, std::string_view id, const AgentPatch& patch, const StoreEnv& env) {
    return pool.write([&](Conn& c) -> core::Result<Agent> {
        auto stored = TRY(c.query_opt(agent_repo::kSelectAgentSql, {id}, decode_agent_row));
        if (!stored) return core::fail(std::string(kAgentNotFoundText));
        Agent agent = std::move(*stored);
        TRY(agent_repo::apply_agent_patch(agent, patch));
        // Set on the record as well as passed to the UPDATE, so the returned agent carries the
        // stored time without a second read.
        agent.updated_at_ms = env.now_ms();
        TRY(agent_repo::write_agent_row(c, agent, agent.updated_at_ms));
        return agent;
    });
}

// Deleting an id that matches no row also succeeds, since the count of changed rows is dropped.
core::Status delete_agent(Pool& pool, std::string_view id) {
    TRY(pool.execute(agent_repo::kDeleteAgentSql, {id}));
    return core::ok();
}

// ---- tool grants

core::Status grant_agent_tool(Pool& pool, std::string_view agent_id, std::string_view tool_name, const StoreEnv& env) {
    TRY(pool.execute(agent_repo::kGrantToolSql, {agent_id, tool_name, env.now_ms()}));
    return core::ok();
}

core::Status revoke_agent_tool(Pool& pool, std::string_view agent_id, std::string_view tool_name) {
    TRY(pool.execute(agent_repo::kRevokeToolSql, {agent_id, tool_name}));
    return core::ok();
}

core::Result<std::vector<std::string>> list_agent_tool_grants(Pool& pool, std::string_view agent_id) {
    return pool.query_all(agent_repo::kListGrantsSql, {agent_id}, decode_tool_name_row);
}

// ---- routes

core::Result<AgentRoute> insert_agent_route(Pool& pool, const NewAgentRoute& input, const StoreEnv& env) {
    // Without a source the route is stored with NULL and so applies to every agent; a target is
    // required. Both are checked before anything is written.
    auto source = TRY(canonical_opt_uuid(input.source_agent_id));
    auto target = TRY(canonical_uuid(input.target_agent_id));
    const std::string id = env.next_id();
    const int64_t now = env.now_ms();
    TRY(pool.execute(agent_repo::kInsertRouteSql,
                     {id, source, input.capability, target, input.priority, domain::as_str(input.fallback_policy),
                      input.max_attempts, input.timeout_ms, now, now}));
    return read_back(pool.query_opt(agent_repo::kSelectRouteSql, {id}, decode_agent_route_row),
                     kAgentRouteNotFoundAfterInsertText);
}

core::Status delete_agent_route(Pool& pool, std::string_view id) {
    TRY(pool.execute(agent_repo::kDeleteRouteSql, {id}));
    return core::ok();
}

core::Result<std::vector<AgentRoute>> list_agent_routes(Pool& pool, const std::optional<std::string>& source_agent_id) {
    // The source is compared as given, while insert_agent_route stores it in canonical form, so
    // pass the canonical spelling. With routes from A at priority 10, from no source at 5 and from
    // B at 1, asking for A gives 5 then 10; asking without a source gives 1, 5, 10.
    if (source_agent_id) {
        return pool.query_all(agent_repo::kListRoutesForSourceSql, {*source_agent_id}, decode_agent_route_row);
    }
    return pool.query_all(agent_repo::kListAllRoutesSql, {}, decode_agent_route_row);
}

// ---- default model

core::Result<std::optional<std::string>> get_default_model_id(Pool& pool) {
    auto setting = TRY(get_app_setting(pool, kDefaultModelSettingKey));
    // A missing setting and an empty value both mean that no default is chosen.
    if (!setting || setting->value.empty()) return std::optional<std::string>{};
    // A stored value that is not a UUID is returned as an error rather than treated as no default.
    return std::optional<std::string>(TRY(core::parse_uuid(setting->value)));
}

// Checks the form of the id before storing it, but does not look up whether such a model exists.
core::Status set_default_model_id(Pool& pool, std::string_view model_id, const StoreEnv& env) {
    auto id = TRY(canonical_uuid(model_id));
    return upsert_app_setting(pool, kDefaultModelSettingKey, id, env);
}

}  // namespace kestrune::db
