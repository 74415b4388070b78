/*
 * Reads and writes four SQLite tables (skills, mcp_servers, usage_records, app_settings) and
 * builds two JSON shapes for callers. Statements run through the caller's Pool with values bound
 * to placeholders, and rows come back through decoders that look columns up by name. Nothing is
 * kept between calls, so the tables are the only shared state. TRY ends a function at its first
 * error and hands that error to the caller. Timestamps come from StoreEnv, except for usage
 * records, which carry their own.
 */
#include "db/repository/settings.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace kestrune::db {

// ---- skills

core::Result<Skill> decode_skill_row(const Row& row) {
    // The first column that fails to read ends the decode with its error, so a half-filled Skill
    // is never returned. Lookup by name makes the decoder independent of the column order behind
    // SELECT *.
    Skill out;
    out.id = TRY(row.text("id"));
    out.name = TRY(row.text("name"));
    out.description = TRY(row.text("description"));
    out.enabled = TRY(row.flag("enabled"));
    out.permission_risk = TRY(row.flag("permission_risk"));
    out.created_at_ms = TRY(row.int64("created_at_ms"));
    out.updated_at_ms = TRY(row.int64("updated_at_ms"));
    return out;
}

core::Status insert_skill(Pool& pool, const Skill& skill, const StoreEnv& env) {
    // One clock reading serves both time columns, and the times inside the record are ignored. A
    // skill first stored at 1000 and stored again at 5000 ends with created_at_ms 1000 and
    // updated_at_ms 5000, because the conflict branch leaves created_at_ms out.
    const int64_t now = env.now_ms();
    // The user's switch and the first-seen time survive a rescan of the same skill.
    TRY(pool.execute(
        "INSERT INTO skills (id, name, description, enabled, permission_risk, created_at_ms, updated_at_ms) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description, "
        "permission_risk = excluded.permission_risk, updated_at_ms = excluded.updated_at_ms",
        {skill.id, skill.name, skill.description, skill.enabled, skill.permission_risk, now, now}));
    return {};
}

core::Result<std::vector<Skill>> select_skill_rows(Pool& pool) {
    return pool.query_all("SELECT * FROM skills ORDER BY name COLLATE NOCASE", {}, decode_skill_row);
}

core::Result<std::vector<Skill>> list_enabled_skills(Pool& pool) {
    return pool.query_all("SELECT * FROM skills WHERE enabled = 1 ORDER BY name COLLATE NOCASE", {},
                          decode_skill_row);
}

// An unknown id gives an empty optional, so an error here means that the query or the decoding
// failed.
core::Result<std::optional<Skill>> get_skill(Pool& pool, std::string_view id) {
    return pool.query_opt("SELECT * FROM skills WHERE id = ?", {id}, decode_skill_row);
}

// ---- MCP servers

core::Result<McpServerRecord> decode_mcp_server_row(const Row& row) {
    McpServerRecord out;
    out.id = TRY(row.text("id"));
    out.name = TRY(row.text("name"));
    out.transport = TRY(row.text("transport"));
    // Columns read through the opt_ calls may hold no value and then stay empty in the record;
    // those read with text, flag or int64 are required.
    out.command = TRY(row.opt_text("command"));
    out.args_json = TRY(row.opt_text("args_json"));
    out.env_json = TRY(row.opt_text("env_json"));
    out.url = TRY(row.opt_text("url"));
    out.headers_json = TRY(row.opt_text("headers_json"));
    out.enabled = TRY(row.flag("enabled"));
    out.timeout_ms = TRY(row.opt_int64("timeout_ms"));
    out.created_at_ms = TRY(row.int64("created_at_ms"));
    out.updated_at_ms = TRY(row.int64("updated_at_ms"));
    return out;
}

core::Status insert_mcp_server(Pool& pool, const McpServerRecord& s, const StoreEnv& env) {
    // Unlike insert_skill, the conflict branch also replaces enabled. A caller that edits a server
    // must pass its current switch, since a freshly built McpServerRecord has enabled = true and
    // would turn a disabled server back on. Empty optionals likewise overwrite stored values.
    const int64_t now = env.now_ms();
    TRY(pool.execute(
        "INSERT INTO mcp_servers (id, name, transport, command, args_json, env_json, url, headers_json, enabled, "
        "timeout_ms, created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, transport = excluded.transport, "
        "command = excluded.command, args_json = excluded.args_json, env_json = excluded.env_json, "
        "url = excluded.url, headers_json = excluded.headers_json, enabled = excluded.enabled, "
        "timeout_ms = excluded.timeout_ms, updated_at_ms = excluded.updated_at_ms",
        {s.id, s.name, s.transport, s.command, s.args_json, s.env_json, s.url, s.headers_json, s.enabled,
         s.timeout_ms, now, now}));
    return {};
}

core::Result<std::vector<McpServerRecord>> list_mcp_servers(Pool& pool) {
    return pool.query_all("SELECT * FROM mcp_servers ORDER BY name COLLATE NOCASE", {}, decode_mcp_server_row);
}

core::Status delete_mcp_server(Pool& pool, std::string_view id) {
    TRY(pool.execute("DELETE FROM mcp_servers WHERE id = ?", {id}));
    return {};
}

core::Status set_mcp_server_enabled(Pool& pool, std::string_view id, bool enabled, const StoreEnv& env) {
    // The row's updated_at_ms moves even when the switch already had this value.
    TRY(pool.execute("UPDATE mcp_servers SET enabled = ?, updated_at_ms = ? WHERE id = ?",
                     {enabled, env.now_ms(), id}));
    return {};
}

nlohmann::ordered_json serialize_mcp_tool(std::string_view name, std::string_view description,
                                          const nlohmann::json& input_schema, std::string_view server_id) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // output.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = std::string(name);
    out["description"] = std::string(description);
    // nlohmann::json sorts object keys by name, so the order in which the schema was first written
    // is already gone before this conversion.
    out["input_schema"] = core::json::to_ordered_value(input_schema);
    out["server_id"] = std::string(server_id);
    return out;
}

// ---- usage

core::Result<UsageRecord> decode_usage_record_row(const Row& row) {
    // The record's own id and its links to session, thread, run and model call go through the UUID
    // readers, while provider and model ids are plain text and need not be UUIDs.
    UsageRecord out;
    out.id = TRY(row.uuid("id"));
    out.session_id = TRY(row.opt_uuid("session_id"));
    out.thread_id = TRY(row.opt_uuid("thread_id"));
    out.run_id = TRY(row.opt_uuid("run_id"));
    out.model_call_id = TRY(row.opt_uuid("model_call_id"));
    out.provider_id = TRY(row.text("provider_id"));
    out.model_id = TRY(row.text("model_id"));
    out.input_tokens = TRY(row.int64("input_tokens"));
    out.output_tokens = TRY(row.int64("output_tokens"));
    out.cache_read_tokens = TRY(row.opt_int64("cache_read_tokens"));
    out.cache_write_tokens = TRY(row.opt_int64("cache_write_tokens"));
    out.estimated_cost_micros = TRY(row.opt_int64("estimated_cost_micros"));
    out.latency_ms = TRY(row.opt_int64("latency_ms"));
    out.recorded_at_ms = TRY(row.int64("recorded_at_ms"));
    return out;
}

core::Status insert_usage_record(Pool& pool, const UsageRecord& r) {
    // No ON CONFLICT branch here: a record is added and never merged into an earlier one. The
    // values are bound by position, so a new column needs its name, its placeholder and its value
    // at matching places.
    TRY(pool.execute(
        "INSERT INTO usage_records (id, session_id, thread_id, run_id, model_call_id, provider_id, model_id, "
        "input_tokens, output_tokens, cache_read_tokens, cache_write_tokens, estimated_cost_micros, latency_ms, "
        "recorded_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {r.id, r.session_id, r.thread_id, r.run_id, r.model_call_id, r.provider_id, r.model_id, r.input_tokens,
         r.output_tokens, r.cache_read_tokens, r.cache_write_tokens, r.estimated_cost_micros, r.latency_ms,
         r.recorded_at_ms}));
    return {};
}

nlohmann::ordered_json serialize_daily_usage(const std::vector<DailyUsage>& days) {
    // Starting from an explicit array makes an empty list of days come out as [] and not null.
    // Days keep the order of the input.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& day : days) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["day"] = day.day;
        entry["input_tokens"] = day.input_tokens;
        entry["output_tokens"] = day.output_tokens;
        out.push_back(std::move(entry));
    }
    return out;
}

// ---- settings

core::Result<std::optional<AppSetting>> get_app_setting(Pool& pool, std::string_view key) {
    // The lambda spells out its return type because it returns an AppSetting on success but an
    // error through TRY, which deduction could not join into one type.
    return pool.query_opt("SELECT key, value, updated_at_ms FROM app_settings WHERE key = ?", {key},
                          [](const Row& row) -> core::Result<AppSetting> {
                              AppSetting out;
                              out.key = TRY(row.text("key"));
                              out.value = TRY(row.text("value"));
                              out.updated_at_ms = TRY(row.int64("updated_at_ms"));
                              return out;
                          });
}

core::Status upsert_app_setting(Pool& pool, std::string_view key, std::string_view value, const StoreEnv& env) {
    // Insert and replace are one statement, so no prior read is needed and no other writer can
    // slip in between.
    TRY(pool.execute(
        "INSERT INTO app_settings (key, value, updated_at_ms) VALUES (?, ?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at_ms = excluded.updated_at_ms",
        {key, value, env.now_ms()}));
    return {};
}

core::Result<int64_t> count_app_settings(Pool& pool, std::string_view key) {
    auto count = TRY(pool.with(
        [&](Conn& c) { return c.query_int64("SELECT COUNT(*) FROM app_settings WHERE key = ?", {key}); }));
    // COUNT(*) yields one row even when nothing matches, so the 0 only covers the empty optional
    // that query_int64 can return.
    return count.value_or(0);
}

core::Result<int64_t> delete_app_setting(Pool& pool, std::string_view key) {
    // The row count from execute is the result itself: 1 when the key existed, 0 when it did not.
    return pool.execute("DELETE FROM app_settings WHERE key = ?", {key});
}

}  // namespace kestrune::db
