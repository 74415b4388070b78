/*
 * Stores installed skills in the skills table and looks them up, switches them, deletes them or
 * moves them to a new id. Single statements go straight through the Pool, while a move runs
 * several on one connection inside a write transaction. Both inserting paths pass their result
 * through explain_constraint with the skill's name.
 */
#include "db/repository/skill.hpp"

#include "db/constraint_text.hpp"
#include "db/pool.hpp"
#include "db/row_columns.hpp"

namespace kestrune::db {

// Each listed name is both a column and a Skill member, so a new field must be added here as well
// as to the SQL.
KESTRUNE_ROW_DECODER(decode_skill_row, Skill, id, name, description, enabled, permission_risk, created_at_ms,
                     updated_at_ms)

core::Status insert_skill(Pool& pool, const Skill& skill, const StoreEnv& env) {
    const int64_t now = env.now_ms();
    // The user's switch and the first-seen time survive a rescan of the same skill.
    TRY(explain_constraint(
        pool.execute(
            "INSERT INTO skills (id, name, description, enabled, permission_risk, created_at_ms, updated_at_ms) "
            "VALUES (?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description, "
            "permission_risk = excluded.permission_risk, updated_at_ms = excluded.updated_at_ms",
            {skill.id, skill.name, skill.description, skill.enabled, skill.permission_risk, now, now}),
        skill.name));
    return {};
}

core::Result<std::vector<Skill>> select_skill_rows(Pool& pool) {
    return pool.query_all("SELECT * FROM skills ORDER BY name COLLATE NOCASE", {}, decode_skill_row);
}

core::Result<std::vector<Skill>> list_enabled_skills(Pool& pool) {
    return pool.query_all("SELECT * FROM skills WHERE enabled = 1 ORDER BY name COLLATE NOCASE", {}, decode_skill_row);
}

core::Result<std::optional<Skill>> get_skill(Pool& pool, std::string_view id) {
    return pool.query_opt("SELECT * FROM skills WHERE id = ?", {id}, decode_skill_row);
}

core::Result<std::optional<Skill>> find_skill_by_name_nocase(Pool& pool, std::string_view name) {
    // NOCASE folds ASCII letters only: "PDF" finds "pdf", but "É" does not find "é".
    return pool.query_opt(
        "SELECT id, name, description, enabled, permission_risk, created_at_ms, updated_at_ms\n"
        "               FROM skills WHERE name = ? COLLATE NOCASE",
        {name}, decode_skill_row);
}

core::Result<int64_t> set_skill_enabled_by_id_or_name(Pool& pool, std::string_view key, bool enabled,
                                                      const StoreEnv& env) {
    // The key is bound twice, once per comparison. The count can reach 2 when one skill's id
    // equals another skill's name.
    return pool.execute("UPDATE skills SET enabled = ?, updated_at_ms = ? WHERE id = ? OR name = ?",
                        {enabled, env.now_ms(), key, key});
}

core::Result<int64_t> set_skill_enabled_by_id(Pool& pool, std::string_view id, bool enabled, const StoreEnv& env) {
    // SQLite counts matched rows, so 1 comes back even if the switch already had this value; 0
    // means an unknown id.
    return pool.execute("UPDATE skills SET enabled = ?, updated_at_ms = ? WHERE id = ?", {enabled, env.now_ms(), id});
}

core::Status delete_skill(Pool& pool, std::string_view id) {
    TRY(pool.execute("DELETE FROM skills WHERE id = ?", {id}));
    return {};
}

core::Status move_skill(Pool& pool, std::string_view old_id, const Skill& replacement, const StoreEnv& env) {
    const int64_t now = env.now_ms();
    return explain_constraint(pool.write([&](Conn& conn) -> core::Status {
        // The old row must be read before the delete, as its switch and creation time exist
        // nowhere else. A row created at 100 and moved at 900 keeps 100 and gets updated_at_ms
        // 900.
        auto old = TRY(conn.query_opt("SELECT * FROM skills WHERE id = ?", {old_id}, decode_skill_row));
        Skill row = replacement;
        row.created_at_ms = now;
        if (old) {
            row.enabled = old->enabled;
            row.created_at_ms = old->created_at_ms;
            // Deleting first frees the name: a replacement with the same name would otherwise hit
            // the unique index. If the insert then fails, the transaction brings the old row back.
            TRY(conn.execute("DELETE FROM skills WHERE id = ?", {old_id}));
        }
        // When another row already holds the new id, it takes over these values, enabled included,
        // but keeps its own created_at_ms.
        TRY(conn.execute(
            "INSERT INTO skills (id, name, description, enabled, permission_risk, created_at_ms, updated_at_ms) "
            "VALUES (?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description, "
            "enabled = excluded.enabled, permission_risk = excluded.permission_risk, "
            "updated_at_ms = excluded.updated_at_ms",
            {row.id, row.name, row.description, row.enabled, row.permission_risk, row.created_at_ms, now}));
        return {};
    }),
                              replacement.name);
}

}  // namespace kestrune::db
