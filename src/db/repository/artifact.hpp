// The read side of the artifacts table: one row decoded into an Artifact, look-up by id, and the
// verified read of an artifact's stored bytes (inside the artifact folder, within the size
// limit, size and SHA-256 checked against the row).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.hpp"
#include "core/result.hpp"
#include "db/connection.hpp"

namespace kestrune::db {

class Pool;

// One row of `artifacts`; its JSON members carry the same names, in this order.
struct Artifact {
    std::string id;
    std::optional<std::string> workspace_id;
    std::string sha256;
    std::string mime_type;
    int64_t size_bytes = 0;
    std::string storage_path;
    int64_t created_at_ms = 0;
    std::optional<int64_t> retention_until_ms;

    bool operator==(const Artifact&) const = default;
};
KESTRUNE_RECORD(Artifact)

struct ArtifactContent {
    Artifact artifact;
    std::string bytes;
};

inline constexpr std::string_view kArtifactNotFoundError = "artifact not found";

// Decodes by column name; an id or workspace_id that is not a UUID fails the read.
// retention_until_ms came with a later migration and reads as absent when missing.
core::Result<Artifact> decode_artifact_row(const Row& row);

// The row with this id, or nothing.
core::Result<std::optional<Artifact>> get_artifact(Pool& pool, std::string_view id);

// The row and its stored bytes after every check; "artifact not found" when there is no row.
core::Result<ArtifactContent> read_artifact_content(Pool& pool, const std::filesystem::path& artifact_dir,
                                                    std::string_view id);

}  // namespace kestrune::db
