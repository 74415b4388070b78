/*
 * Looks up one artifact row and, when its content is wanted, reads the file that row describes.
 * The row comes first because its path, size and digest are what the file is checked against.
 */
#include "db/repository/artifact.hpp"

#include "core/record_impl.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/row_columns.hpp"
#include "security/artifact_file.hpp"

namespace kestrune::db {

KESTRUNE_RECORD_FIELDS(Artifact, id, workspace_id, sha256, mime_type, size_bytes, storage_path, created_at_ms,
                       retention_until_ms)

KESTRUNE_ROW_DECODER(decode_artifact_row, Artifact, (id, kId), (workspace_id, kId), sha256, mime_type, size_bytes,
                     storage_path, created_at_ms, (retention_until_ms, kLenient))

core::Result<std::optional<Artifact>> get_artifact(Pool& pool, std::string_view id) {
    // A malformed id fails here, before the query, and so differs from a well-formed id without a
    // row, which gives an empty optional.
    auto key = TRY(core::parse_uuid(id));
    return pool.query_opt("SELECT * FROM artifacts WHERE id = ?", {key}, decode_artifact_row);
}

core::Result<ArtifactContent> read_artifact_content(Pool& pool, const std::filesystem::path& artifact_dir,
                                                    std::string_view id) {
    auto found = TRY(get_artifact(pool, id));
    if (!found) return core::fail(std::string(kArtifactNotFoundError));
    auto bytes =
        TRY(security::read_verified_artifact_file(artifact_dir, found->storage_path, found->size_bytes, found->sha256));
    // The row is moved only now, since the file read above still needed its fields.
    return ArtifactContent{std::move(*found), std::move(bytes)};
}

}  // namespace kestrune::db
