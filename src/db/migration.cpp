/*
 * Brings a store's schema up to date from scripts linked into the program. A run creates the
 * bookkeeping table if needed, refuses a store with a row marked unsuccessful, loads the recorded
 * checksums, and refuses versions its list does not know. It then walks the list in order,
 * comparing the checksum of each recorded migration and applying the others through apply_one. All
 * of this happens on one borrowed connection, and the first error ends the run.
 */
#include "db/migration.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "db/pool.hpp"

// The scripts live in src/db/migrations/*.sql and are linked in by migrations.S.
#define KESTRUNE_MIGRATION_SYMBOLS(n)                       \
    extern "C" const char kestrune_migration_##n##_begin[]; \
    extern "C" const char kestrune_migration_##n##_end[];
// The argument is pasted into the symbol name, so the leading zero counts and 08 is never read as
// an octal number. A new script needs a line here and a row in kEmbedded.
KESTRUNE_MIGRATION_SYMBOLS(01)
KESTRUNE_MIGRATION_SYMBOLS(02)
KESTRUNE_MIGRATION_SYMBOLS(03)
KESTRUNE_MIGRATION_SYMBOLS(04)
KESTRUNE_MIGRATION_SYMBOLS(05)
KESTRUNE_MIGRATION_SYMBOLS(06)
KESTRUNE_MIGRATION_SYMBOLS(07)
KESTRUNE_MIGRATION_SYMBOLS(08)
KESTRUNE_MIGRATION_SYMBOLS(09)
KESTRUNE_MIGRATION_SYMBOLS(10)
KESTRUNE_MIGRATION_SYMBOLS(11)
KESTRUNE_MIGRATION_SYMBOLS(12)
KESTRUNE_MIGRATION_SYMBOLS(13)
KESTRUNE_MIGRATION_SYMBOLS(14)
KESTRUNE_MIGRATION_SYMBOLS(15)
KESTRUNE_MIGRATION_SYMBOLS(16)
KESTRUNE_MIGRATION_SYMBOLS(17)
KESTRUNE_MIGRATION_SYMBOLS(18)
KESTRUNE_MIGRATION_SYMBOLS(19)
KESTRUNE_MIGRATION_SYMBOLS(20)
KESTRUNE_MIGRATION_SYMBOLS(21)
KESTRUNE_MIGRATION_SYMBOLS(22)
#undef KESTRUNE_MIGRATION_SYMBOLS

namespace kestrune::db {

namespace migration_detail {

// The length is the distance between the two symbols, so the script needs no terminating zero and
// the view must not be treated as a C string.
#define KESTRUNE_MIGRATION_TEXT(n)                   \
    std::string_view(kestrune_migration_##n##_begin, \
                     static_cast<std::size_t>(kestrune_migration_##n##_end - kestrune_migration_##n##_begin))

// The runner follows this order without sorting, so new rows go at the end. Once a store has
// recorded a row, its version and script must stay as they are or that store is refused; the
// description is stored but not compared.
const Migration kEmbedded[] = {
    {20260801000001, "initial", KESTRUNE_MIGRATION_TEXT(01)},
    {20260805000002, "durable agent tasks", KESTRUNE_MIGRATION_TEXT(02)},
    {20260805000003, "collaboration and model health", KESTRUNE_MIGRATION_TEXT(03)},
    {20260805000004, "execution plans and concurrency", KESTRUNE_MIGRATION_TEXT(04)},
    {20260805000005, "planner and artifact retention", KESTRUNE_MIGRATION_TEXT(05)},
    {20260805000006, "scope rate limits", KESTRUNE_MIGRATION_TEXT(06)},
    {20260809000007, "provider brand and streaming", KESTRUNE_MIGRATION_TEXT(07)},
    {20260812000008, "item interrupted status", KESTRUNE_MIGRATION_TEXT(08)},
    {20260812000009, "model notes", KESTRUNE_MIGRATION_TEXT(09)},
    {20260813000010, "session mode", KESTRUNE_MIGRATION_TEXT(10)},
    {20260813000011, "mcp servers", KESTRUNE_MIGRATION_TEXT(11)},
    {20260813000012, "skills", KESTRUNE_MIGRATION_TEXT(12)},
    {20260813000013, "approvals server wide", KESTRUNE_MIGRATION_TEXT(13)},
    {20260814000014, "review message directions", KESTRUNE_MIGRATION_TEXT(14)},
    {20261214000015, "mcp confirmation", KESTRUNE_MIGRATION_TEXT(15)},
    {20261215000016, "turn write indexes", KESTRUNE_MIGRATION_TEXT(16)},
    {20261215000017, "item index keys", KESTRUNE_MIGRATION_TEXT(17)},
    {20261216000018, "summary lookup index", KESTRUNE_MIGRATION_TEXT(18)},
    {20261216000019, "mcp project source", KESTRUNE_MIGRATION_TEXT(19)},
    {20261217000020, "mcp working folder", KESTRUNE_MIGRATION_TEXT(20)},
    {20261218000021, "test run failure", KESTRUNE_MIGRATION_TEXT(21)},
    {20261218000022, "stored stop failures", KESTRUNE_MIGRATION_TEXT(22)},
};
#undef KESTRUNE_MIGRATION_TEXT

// Run at the start of every migration run; IF NOT EXISTS leaves an existing table and its rows
// untouched.
const std::string kCreateBookkeeping = fmt::format(
    "CREATE TABLE IF NOT EXISTS {} (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ")",
    kMigrationsTable);

// Runs the script and inserts its bookkeeping row in one write transaction, so the schema change
// and its record are committed together. The duration is written afterwards, since it includes the
// commit.
core::Status apply_one(Conn& conn, const Migration& m, const Checksum& checksum) {
    const auto started = std::chrono::steady_clock::now();
    auto applied = conn.write_transaction([&](Conn& c) -> core::Status {
        auto script = c.exec_script(m.sql);
        if (!script)
            return std::unexpected(
                std::move(script).error().context(fmt::format("while executing migration {}", m.version)));
        // The -1 stands in for the duration until the update below replaces it.
        TRY(c.execute(fmt::format("INSERT INTO {} (version, description, success, checksum, execution_time) "
                                  "VALUES (?, ?, TRUE, ?, -1)",
                                  kMigrationsTable),
                      {m.version, m.description, Blob(checksum.begin(), checksum.end())}));
        return {};
    });
    TRY(applied);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    // Outside the transaction: if this fails the run ends with an error, but the migration stays
    // recorded with -1 and the next run skips it.
    TRY(conn.execute(fmt::format("UPDATE {} SET execution_time = ? WHERE version = ?", kMigrationsTable),
                     {static_cast<int64_t>(elapsed), m.version}));
    return {};
}

}  // namespace migration_detail

std::span<const Migration> embedded_migrations() {
    return migration_detail::kEmbedded;
}

Checksum migration_checksum(std::string_view sql) {
    return core::sha384(sql);
}

core::Status run_migrations(Pool& pool) {
    return run_migrations(pool, embedded_migrations());
}

core::Status run_migrations(Pool& pool, std::span<const Migration> migrations) {
    // Held for the whole run. The pool refuses a second borrow on the same thread, so helpers are
    // handed conn, and a caller already holding a connection gets an error here.
    auto lease = TRY(pool.acquire());
    Conn& conn = *lease;

    TRY(conn.exec_script(migration_detail::kCreateBookkeeping));

    // Checked before anything is applied; with several such rows the lowest version is the one
    // reported.
    auto dirty = TRY(conn.query_int64(
        fmt::format("SELECT version FROM {} WHERE success = false ORDER BY version LIMIT 1", kMigrationsTable)));
    if (dirty) {
        return std::unexpected(core::Error(fmt::format(
            "migration {} is partially applied; fix and remove row from `{}` table", *dirty, kMigrationsTable)));
    }

    std::map<int64_t, Blob> applied;
    TRY(conn.for_each(fmt::format("SELECT version, checksum FROM {} ORDER BY version", kMigrationsTable), {},
                      [&](const Row& row) -> core::Status {
                          auto version = TRY(row.int64("version"));
                          applied[version] = TRY(row.blob("checksum"));
                          return {};
                      }));

    // Stops a program with a shorter list from working on a store migrated further: a list ending
    // at 20261218000021 fails on a store that has recorded 20261218000022.
    for (const auto& [version, checksum] : applied) {
        bool known =
            std::any_of(migrations.begin(), migrations.end(), [&](const Migration& m) { return m.version == version; });
        if (!known) {
            return std::unexpected(core::Error(
                fmt::format("migration {} was previously applied but is missing in the resolved migrations", version)));
        }
    }

    for (const auto& m : migrations) {
        const Checksum checksum = migration_checksum(m.sql);
        if (auto it = applied.find(m.version); it != applied.end()) {
            // Lengths are compared too, so a stored blob that is not 48 bytes long counts as
            // modified. Even an edited comment in an applied script changes the checksum.
            if (!std::equal(it->second.begin(), it->second.end(), checksum.begin(), checksum.end())) {
                return std::unexpected(
                    core::Error(fmt::format("migration {} was previously applied but has been modified", m.version)));
            }
            continue;
        }
        // Migrations applied earlier in this loop stay committed when a later one fails or proves
        // modified, and the next run continues from there.
        TRY(migration_detail::apply_one(conn, m, checksum));
    }
    return {};
}

}  // namespace kestrune::db
