// Small tables of the store: the switch and risk mark of installed skills (`skills`), configured
// MCP servers (`mcp_servers`), token accounting per model call (`usage_records`) and key/value
// settings changed from the interface (`app_settings`), with the JSON forms handed to their
// users (an MCP tool descriptor, the daily rows of the usage overview).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/connection.hpp"
#include "db/repository/session.hpp"

namespace kestrune::db {

class Pool;

// ---- skills

struct Skill {
    // Names the skill's folder; not a UUID.
    std::string id;
    std::string name;
    std::string description;
    bool enabled = false;
    bool permission_risk = false;
    int64_t created_at_ms = 0;
    int64_t updated_at_ms = 0;

    bool operator==(const Skill&) const = default;
};

core::Result<Skill> decode_skill_row(const Row& row);

// Inserts the skill with created_at_ms = updated_at_ms = now. An existing id keeps its enabled
// switch and creation time; name, description and risk mark follow the record. Another id with
// the same name (case-sensitive) fails on the unique index.
core::Status insert_skill(Pool& pool, const Skill& skill, const StoreEnv& env = {});
// Every skill, by name with ASCII case ignored.
core::Result<std::vector<Skill>> select_skill_rows(Pool& pool);
// The skills whose enabled column is exactly 1, in the same order.
core::Result<std::vector<Skill>> list_enabled_skills(Pool& pool);
core::Result<std::optional<Skill>> get_skill(Pool& pool, std::string_view id);

// ---- MCP servers

struct McpServerRecord {
    std::string id;
    std::string name;
    // "stdio" or "http"; the MCP layer turns it into its transport.
    std::string transport;
    std::optional<std::string> command;
    std::optional<std::string> args_json;
    std::optional<std::string> env_json;
    std::optional<std::string> url;
    std::optional<std::string> headers_json;
    bool enabled = true;
    std::optional<int64_t> timeout_ms;
    int64_t created_at_ms = 0;
    int64_t updated_at_ms = 0;

    bool operator==(const McpServerRecord&) const = default;
};

core::Result<McpServerRecord> decode_mcp_server_row(const Row& row);

// Inserts every column with now for both times; an existing id has every column but id and
// created_at_ms replaced (enabled and timeout_ms included). Another id with the same name fails
// on the unique constraint.
core::Status insert_mcp_server(Pool& pool, const McpServerRecord& server, const StoreEnv& env = {});
// Every server, by name with ASCII case ignored.
core::Result<std::vector<McpServerRecord>> list_mcp_servers(Pool& pool);
// Deletes the server's row; an unknown id changes nothing and is not an error.
core::Status delete_mcp_server(Pool& pool, std::string_view id);
// Sets enabled and updated_at_ms; an unknown id changes nothing and is not an error.
core::Status set_mcp_server_enabled(Pool& pool, std::string_view id, bool enabled, const StoreEnv& env = {});

// A tool offered by a connected MCP server as the interface sees it: {"name", "description",
// "input_schema", "server_id"} in this order.
nlohmann::ordered_json serialize_mcp_tool(std::string_view name, std::string_view description,
                                          const nlohmann::json& input_schema, std::string_view server_id);

// ---- usage

// One row of `usage_records`: the accounting of one model call.
struct UsageRecord {
    std::string id;
    std::optional<std::string> session_id;
    std::optional<std::string> thread_id;
    std::optional<std::string> run_id;
    std::optional<std::string> model_call_id;
    std::string provider_id;
    std::string model_id;
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    std::optional<int64_t> cache_read_tokens;
    std::optional<int64_t> cache_write_tokens;
    std::optional<int64_t> estimated_cost_micros;
    std::optional<int64_t> latency_ms;
    int64_t recorded_at_ms = 0;

    bool operator==(const UsageRecord&) const = default;
};

core::Result<UsageRecord> decode_usage_record_row(const Row& row);
// Writes all fourteen columns as given.
core::Status insert_usage_record(Pool& pool, const UsageRecord& record);

// One local calendar day of the usage overview ("YYYY-MM-DD").
struct DailyUsage {
    std::string day;
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;

    bool operator==(const DailyUsage&) const = default;
};
// The "daily" member of the usage overview: an array of {"day", "input_tokens",
// "output_tokens"} objects in this order.
nlohmann::ordered_json serialize_daily_usage(const std::vector<DailyUsage>& days);

// ---- settings

// The settings key of the one-time brand backfill marker.
inline constexpr std::string_view kProviderBrandBackfillKey = "provider_brand_backfill_v1";

struct AppSetting {
    std::string key;
    std::string value;
    int64_t updated_at_ms = 0;

    bool operator==(const AppSetting&) const = default;
};

core::Result<std::optional<AppSetting>> get_app_setting(Pool& pool, std::string_view key);
// Sets value and updated_at_ms (now), inserting the row when missing.
core::Status upsert_app_setting(Pool& pool, std::string_view key, std::string_view value, const StoreEnv& env = {});
// Rows under this key (0 or 1).
core::Result<int64_t> count_app_settings(Pool& pool, std::string_view key);
// Removes the row; a missing key is not an error. Gives the number of rows removed.
core::Result<int64_t> delete_app_setting(Pool& pool, std::string_view key);

}  // namespace kestrune::db
