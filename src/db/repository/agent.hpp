// Agents defined on top of models (`agents`), the tools each agent may use
// (`agent_tool_grants`), the routes by which one agent hands work needing a capability to
// another (`agent_routes`), and the application-wide default model (the "default_model_id"
// setting).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "core/result.hpp"
#include "db/connection.hpp"
#include "db/repository/session.hpp"
#include "domain/provider.hpp"

namespace kestrune::db {

class Pool;

inline constexpr std::string_view kInvalidAgentRoleText = "invalid role";
inline constexpr std::string_view kInvalidFallbackPolicyText = "invalid fallback_policy";
inline constexpr std::string_view kAgentNotFoundAfterInsertText = "agent not found after insert";
inline constexpr std::string_view kAgentNotFoundText = "agent not found";
inline constexpr std::string_view kAgentRouteNotFoundAfterInsertText = "agent route not found after insert";
// The settings key of the default model.
inline constexpr std::string_view kDefaultModelSettingKey = "default_model_id";

// Defaults of a new agent.
inline constexpr uint32_t kDefaultAgentMaxParallelism = 1;
inline constexpr uint32_t kDefaultAgentMaxTurns = 25;

struct Agent {
    std::string id;
    std::string name;
    domain::AgentRole role = domain::AgentRole::Custom;
    std::optional<std::string> description;
    std::optional<std::string> default_model_id;
    std::optional<std::string> system_prompt;
    bool is_orchestrator = false;
    uint32_t max_parallelism = kDefaultAgentMaxParallelism;
    uint32_t max_turns = kDefaultAgentMaxTurns;
    std::optional<uint64_t> token_budget;
    bool enabled = true;
    std::optional<std::string> config_json;
    int64_t created_at_ms = 0;
    int64_t updated_at_ms = 0;

    bool operator==(const Agent&) const = default;
};
KESTRUNE_RECORD(Agent)

struct AgentRoute {
    std::string id;
    // Absent: the route applies to every source agent.
    std::optional<std::string> source_agent_id;
    // The dotted capability text, kept as stored (not checked).
    std::string capability;
    std::string target_agent_id;
    int32_t priority = 0;
    std::optional<std::string> condition_json;
    domain::FallbackPolicy fallback_policy = domain::FallbackPolicy::Fail;
    uint32_t max_attempts = 1;
    std::optional<uint32_t> timeout_ms;
    bool enabled = true;
    int64_t created_at_ms = 0;
    int64_t updated_at_ms = 0;

    bool operator==(const AgentRoute&) const = default;
};
KESTRUNE_RECORD(AgentRoute)

// Row decoders: ids parsed as UUIDs; "invalid role" / "invalid fallback_policy" for texts outside
// their lists; unsigned 32-bit columns outside their range fail; flags true for any non-zero.
core::Result<Agent> decode_agent_row(const Row& row);
core::Result<AgentRoute> decode_agent_route_row(const Row& row);
// Reads only `tool_name`.
core::Result<std::string> decode_tool_name_row(const Row& row);

// JSON forms: every field in declaration order; enumerations as their stored texts, absent
// optionals as null.
nlohmann::ordered_json serialize_agent(const Agent& agent);
nlohmann::ordered_json serialize_agent_route(const AgentRoute& route);

// ---- agents

core::Result<std::optional<Agent>> get_agent(Pool& pool, std::string_view id);
// Oldest first (created_at_ms).
core::Result<std::vector<Agent>> select_agents(Pool& pool);
// Creates an enabled agent that is not an orchestrator (whatever its role), with one parallel
// task, 25 turns, no token budget, description or configuration, and reads it back.
core::Result<Agent> insert_agent(Pool& pool, std::string_view name, domain::AgentRole role,
                                 const std::optional<std::string>& default_model_id,
                                 const std::optional<std::string>& system_prompt, const StoreEnv& env = {});
// Stores every field but id and created_at_ms over the row with the record's id; updated_at_ms
// becomes now (the record's own is not used). An unknown id changes nothing and is no error.
core::Status update_agent_row(Pool& pool, const Agent& agent, const StoreEnv& env = {});
// An edit of an agent: every present member replaces the stored value, absent ones keep it. The
// role and the default model are the caller's texts, checked once the row has been read.
struct AgentPatch {
    std::optional<std::string> name;
    std::optional<std::string> role;
    std::optional<std::string> description;
    std::optional<std::string> default_model_id;
    std::optional<std::string> system_prompt;
    std::optional<bool> is_orchestrator;
    std::optional<uint32_t> max_parallelism;
    std::optional<uint32_t> max_turns;
    std::optional<uint64_t> token_budget;
    std::optional<bool> enabled;
};
// Reads the agent, lays the patch over it and writes every column back in one write transaction,
// so two edits of one agent at once keep each other's columns. Fails with kAgentNotFoundText, then
// kInvalidAgentRoleText for a role outside the seven texts, then the UUID parser's text for the
// default model, then the store's error (an unknown model fails on its foreign key); nothing is
// written on failure. The answer is the record as stored, updated_at_ms included.
core::Result<Agent> update_agent_fields(Pool& pool, std::string_view id, const AgentPatch& patch,
                                        const StoreEnv& env = {});
// Deletes the agent; its grants, routes and pool memberships go with it, and the agent
// references of sessions, threads, runs and tasks are cleared by the schema.
core::Status delete_agent(Pool& pool, std::string_view id);

// ---- tool grants

// Records a grant; a repeated grant keeps its first granted_at_ms and is no error.
core::Status grant_agent_tool(Pool& pool, std::string_view agent_id, std::string_view tool_name,
                              const StoreEnv& env = {});
// Removes one grant; a missing grant is no error.
core::Status revoke_agent_tool(Pool& pool, std::string_view agent_id, std::string_view tool_name);
// The agent's granted tool names in ascending text order.
core::Result<std::vector<std::string>> list_agent_tool_grants(Pool& pool, std::string_view agent_id);

// ---- routes

struct NewAgentRoute {
    std::optional<std::string> source_agent_id;
    std::string capability;
    std::string target_agent_id;
    int32_t priority = 0;
    domain::FallbackPolicy fallback_policy = domain::FallbackPolicy::Fail;
    uint32_t max_attempts = 1;
    std::optional<uint32_t> timeout_ms;
};
// Creates an enabled route without a condition and reads it back.
core::Result<AgentRoute> insert_agent_route(Pool& pool, const NewAgentRoute& input, const StoreEnv& env = {});
core::Status delete_agent_route(Pool& pool, std::string_view id);
// With a source agent: its own routes and the routes without a source; without one: every route.
// Ascending priority either way, disabled routes included.
core::Result<std::vector<AgentRoute>> list_agent_routes(Pool& pool, const std::optional<std::string>& source_agent_id);

// ---- default model

// The default model's id; no setting or an empty value is no default. A value that is not a
// UUID fails with the UUID parser's error.
core::Result<std::optional<std::string>> get_default_model_id(Pool& pool);
// Replaces the setting (value and updated_at_ms) or creates it. The id must be a UUID.
core::Status set_default_model_id(Pool& pool, std::string_view model_id, const StoreEnv& env = {});

}  // namespace kestrune::db
