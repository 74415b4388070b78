// The `skills` table: the switch and risk mark of installed skills.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/connection.hpp"
#include "db/store_env.hpp"

namespace kestrune::db {

class Pool;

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
// The row whose name equals `name` with ASCII case ignored.
core::Result<std::optional<Skill>> find_skill_by_name_nocase(Pool& pool, std::string_view name);
// Switches every row whose id or name is `key`; the number of rows changed.
core::Result<int64_t> set_skill_enabled_by_id_or_name(Pool& pool, std::string_view key, bool enabled,
                                                      const StoreEnv& env = {});
// Switches the row of `id`; the number of rows changed (0 or 1).
core::Result<int64_t> set_skill_enabled_by_id(Pool& pool, std::string_view id, bool enabled, const StoreEnv& env = {});
// Deletes the row of `id` when there is one.
core::Status delete_skill(Pool& pool, std::string_view id);
// In one transaction: the row of `old_id` gives way to `replacement`, which keeps the old row's
// switch and creation time (when the old row is gone, the replacement is inserted as it is).
core::Status move_skill(Pool& pool, std::string_view old_id, const Skill& replacement, const StoreEnv& env = {});

}  // namespace kestrune::db
