/*
 * Reads and writes rows of `app_settings`, and keeps each workspace's tool list in that same table
 * as a JSON array of names under a prefixed key. The whitelist functions build the key, turn the
 * list into text or back, and otherwise go through the plain setting functions. Adding a tool is
 * the exception: it runs its own read and write on one connection, so that both fall in one
 * transaction.
 */
#include "db/repository/app_setting.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/json.hpp"
#include "db/pool.hpp"
#include "db/row_columns.hpp"

namespace kestrune::db {
namespace app_setting_detail {

// The path is not normalised, so readers and writers must pass the same spelling: "/work/a" gives
// "tool_whitelist:/work/a", while "/work/a/" names a separate list.
std::string whitelist_key(std::string_view workspace_path) {
    return std::string(kToolWhitelistKeyPrefix) + std::string(workspace_path);
}

// An absent value means an empty list, but a present one must parse completely: a single non-text
// entry fails the whole read, and no partial list is returned.
core::Result<std::vector<std::string>> parse_whitelist(const std::optional<std::string>& stored) {
    std::vector<std::string> tools;
    if (!stored) return tools;
    auto value = core::json::parse(*stored);
    if (!value) return core::fail(value.error().message());
    if (!value->is_array()) return core::fail(core::json::invalid_type(*value, "a sequence"));
    for (const auto& entry : *value) {
        if (!entry.is_string()) return core::fail(core::json::invalid_type(entry, "a string"));
        tools.push_back(entry.get<std::string>());
    }
    return tools;
}

// Starting from an explicit array makes an empty list come out as "[]"; a default JSON value would
// give "null", which parse_whitelist refuses.
std::string whitelist_text(const std::vector<std::string>& tools) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& tool : tools) list.push_back(tool);
    return core::json::dump(list);
}

constexpr std::string_view kUpsertSql =
    "INSERT INTO app_settings (key, value, updated_at_ms) VALUES (?, ?, ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at_ms = excluded.updated_at_ms";

KESTRUNE_ROW_DECODER(decode_app_setting_row, AppSetting, key, value, updated_at_ms)

}  // namespace app_setting_detail

core::Result<std::optional<AppSetting>> get_app_setting(Pool& pool, std::string_view key) {
    return pool.query_opt("SELECT key, value, updated_at_ms FROM app_settings WHERE key = ?", {key},
                          app_setting_detail::decode_app_setting_row);
}

core::Status upsert_app_setting(Pool& pool, std::string_view key, std::string_view value, const StoreEnv& env) {
    TRY(pool.execute(app_setting_detail::kUpsertSql, {key, value, env.now_ms()}));
    return {};
}

core::Result<int64_t> count_app_settings(Pool& pool, std::string_view key) {
    auto count = TRY(
        pool.with([&](Conn& c) { return c.query_int64("SELECT COUNT(*) FROM app_settings WHERE key = ?", {key}); }));
    return count.value_or(0);
}

core::Result<int64_t> delete_app_setting(Pool& pool, std::string_view key) {
    return pool.execute("DELETE FROM app_settings WHERE key = ?", {key});
}

core::Result<std::vector<std::string>> get_tool_whitelist(Pool& pool, std::string_view workspace_path) {
    auto row = TRY(get_app_setting(pool, app_setting_detail::whitelist_key(workspace_path)));
    return app_setting_detail::parse_whitelist(row ? std::optional<std::string>(std::move(row->value)) : std::nullopt);
}

core::Status set_tool_whitelist(Pool& pool, std::string_view workspace_path, const std::vector<std::string>& tools,
                                const StoreEnv& env) {
    return upsert_app_setting(pool, app_setting_detail::whitelist_key(workspace_path),
                              app_setting_detail::whitelist_text(tools), env);
}

core::Status add_to_tool_whitelist(Pool& pool, std::string_view workspace_path, std::string_view tool,
                                   const StoreEnv& env) {
    const std::string key = app_setting_detail::whitelist_key(workspace_path);
    return pool.write([&](Conn& c) -> core::Status {
        // Reading inside the write transaction keeps a concurrent add from being lost between this
        // read and the upsert below.
        auto stored = TRY(c.query_text("SELECT value FROM app_settings WHERE key = ?", {key}));
        auto tools = TRY(app_setting_detail::parse_whitelist(stored));
        // A name already listed ends the call without a write, so updated_at_ms keeps its old
        // value.
        if (std::ranges::find(tools, tool) != tools.end()) return core::ok();
        tools.emplace_back(tool);
        TRY(c.execute(app_setting_detail::kUpsertSql, {key, app_setting_detail::whitelist_text(tools), env.now_ms()}));
        return core::ok();
    });
}

}  // namespace kestrune::db
