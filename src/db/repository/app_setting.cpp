#include "db/repository/app_setting.hpp"

#include "db/pool.hpp"

namespace kestrune::db {

core::Result<std::optional<AppSetting>> get_app_setting(Pool& pool, std::string_view key) {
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
    TRY(
        pool.execute("INSERT INTO app_settings (key, value, updated_at_ms) VALUES (?, ?, ?) "
                     "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at_ms = excluded.updated_at_ms",
                     {key, value, env.now_ms()}));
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

}  // namespace kestrune::db
