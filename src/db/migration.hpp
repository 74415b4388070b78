// Schema migrations: the thirteen embedded SQL scripts, their SHA-384 checksums and the runner
// that applies the missing ones in version order, recording each in a bookkeeping table.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::db {

class Pool;
class Conn;

// The bookkeeping table: one row per applied migration.
inline constexpr std::string_view kMigrationsTable = "_kestrune_migrations";

using Checksum = std::array<uint8_t, 48>;

struct Migration {
    int64_t version = 0;
    std::string_view description;
    // The exact script, comments and line breaks included; its checksum covers every byte.
    std::string_view sql;
};

// The embedded migrations in ascending version order.
std::span<const Migration> embedded_migrations();

// SHA-384 of the text.
Checksum migration_checksum(std::string_view sql);

// Applies every embedded migration that is not yet recorded, on one connection of the pool.
core::Status run_migrations(Pool& pool);
// The same over another list (ascending versions); tests use it to stop part-way or to feed a
// failing script.
core::Status run_migrations(Pool& pool, std::span<const Migration> migrations);

}  // namespace kestrune::db
