/*
 * Changes artifact rows and keeps identical content stored once. store_artifact looks for a row
 * with the same digest and size, and either merges the retention into that row or writes the bytes
 * and inserts a new one. The remaining functions each run one of the shared statements, and the
 * expiry listing supplies ids and paths of rows that are past their retention and unreferenced.
 */
#include "db/repository/artifact_write.hpp"

#include <filesystem>
#include <system_error>

#include "db/pool.hpp"
#include "db/row_columns.hpp"

namespace kestrune::db {

namespace artifact_write_sql {

constexpr std::string_view kTwin = "SELECT * FROM artifacts WHERE sha256 = ? AND size_bytes = ? LIMIT 1";

constexpr std::string_view kInsert =
    "INSERT INTO artifacts (id, workspace_id, sha256, mime_type, size_bytes, storage_path, created_at_ms, "
    "retention_until_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// The same time is bound three times, then the id. With 500 stored, 300 lowers it to 300 and 800
// leaves 500. NULL needs its own branch: a comparison with NULL is never true in SQL, so ELSE
// would keep the NULL.
constexpr std::string_view kMergeRetention =
    "UPDATE artifacts SET retention_until_ms = CASE\n"
    "                     WHEN retention_until_ms IS NULL THEN ?\n"
    "                     WHEN ? < retention_until_ms THEN ?\n"
    "                     ELSE retention_until_ms END\n"
    "                     WHERE id = ?";

constexpr std::string_view kSetRetention = "UPDATE artifacts SET retention_until_ms = ? WHERE id = ?";

constexpr std::string_view kDelete = "DELETE FROM artifacts WHERE id = ?";

// A row without a retention never expires, and one whose retention equals the given time already
// counts as expired.
constexpr std::string_view kExpired =
    "SELECT id, storage_path FROM artifacts\n"
    "             WHERE retention_until_ms IS NOT NULL AND retention_until_ms <= ?\n"
    "               AND NOT EXISTS (SELECT 1 FROM item_parts WHERE item_parts.artifact_id = artifacts.id)";

}  // namespace artifact_write_sql

core::Result<Artifact> store_artifact(Pool& pool, const Artifact& artifact,
                                      const std::function<core::Status()>& write_content) {
    namespace sql = artifact_write_sql;
    // The look-up and the insert share one write transaction, so two stores of the same content
    // cannot both miss the twin and insert two rows.
    return pool.write([&](Conn& conn) -> core::Result<Artifact> {
        auto twin = TRY(conn.query_opt(sql::kTwin, {artifact.sha256, artifact.size_bytes}, decode_artifact_row));
        if (twin) {
            if (!artifact.retention_until_ms) return std::move(*twin);
            const int64_t until = *artifact.retention_until_ms;
            TRY(conn.execute(sql::kMergeRetention, {until, until, until, twin->id}));
            // The statement itself decides which retention wins, so the row is read again instead
            // of patching the copy in `twin`.
            return read_back(conn.query_opt("SELECT * FROM artifacts WHERE id = ?", {twin->id}, decode_artifact_row),
                             kArtifactTwinGoneText);
        }
        // Runs only when there is no twin, and before the insert, so a failed write of the content
        // leaves no row pointing at missing bytes.
        TRY(write_content());
        auto inserted = conn.execute(
            sql::kInsert, {artifact.id, artifact.workspace_id, artifact.sha256, artifact.mime_type, artifact.size_bytes,
                           artifact.storage_path, artifact.created_at_ms, artifact.retention_until_ms});
        if (!inserted) {
            // The row is what counts; a file left behind by a failed removal is only unused.
            std::error_code ec;
            // The error_code overload does not throw on a file system error, so the insert's own
            // error is the one returned.
            std::filesystem::remove(artifact.storage_path, ec);
            return std::unexpected(std::move(inserted).error());
        }
        return artifact;
    });
}

core::Result<std::optional<Artifact>> find_artifact_twin(Pool& pool, std::string_view sha256, int64_t size_bytes) {
    return pool.query_opt(artifact_write_sql::kTwin, {sha256, size_bytes}, decode_artifact_row);
}

core::Status insert_artifact(Pool& pool, const Artifact& artifact) {
    TRY(pool.execute(artifact_write_sql::kInsert,
                     {artifact.id, artifact.workspace_id, artifact.sha256, artifact.mime_type, artifact.size_bytes,
                      artifact.storage_path, artifact.created_at_ms, artifact.retention_until_ms}));
    return core::ok();
}

core::Status merge_artifact_retention(Pool& pool, std::string_view id, int64_t retention_until_ms) {
    TRY(pool.execute(artifact_write_sql::kMergeRetention,
                     {retention_until_ms, retention_until_ms, retention_until_ms, id}));
    return core::ok();
}

core::Status set_artifact_retention_row(Pool& pool, std::string_view id, std::optional<int64_t> retention_until_ms) {
    // An empty optional is bound as NULL, which takes the row out of the expiry listing. Unlike
    // the merge, this can also move a retention later.
    TRY(pool.execute(artifact_write_sql::kSetRetention, {retention_until_ms, id}));
    return core::ok();
}

core::Result<int64_t> delete_artifact_row(Pool& pool, std::string_view id) {
    return pool.execute(artifact_write_sql::kDelete, {id});
}

KESTRUNE_ROW_DECODER(decode_expired_artifact_row, ExpiredArtifact, id, storage_path)

core::Result<std::vector<ExpiredArtifact>> list_expired_artifacts(Pool& pool, int64_t now_ms) {
    return pool.query_all(artifact_write_sql::kExpired, {now_ms}, decode_expired_artifact_row);
}

}  // namespace kestrune::db
