// The write side of the artifacts table: twin look-up by digest and size, insert, retention
// merge and update, delete, and the expiry listing that keeps rows a message part refers to.
// Every statement but store_artifact runs on its own pooled connection, without a transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/repository/artifact.hpp"

namespace kestrune::db {

class Pool;

// One expired artifact the sweep may remove.
struct ExpiredArtifact {
    std::string id;
    std::string storage_path;
};

// The first stored row with this digest and length, or nothing.
core::Result<std::optional<Artifact>> find_artifact_twin(Pool& pool, std::string_view sha256, int64_t size_bytes);

inline constexpr std::string_view kArtifactTwinGoneText = "deduplicated artifact disappeared";

// Stores a new artifact or answers its stored twin (same digest and length), in one write
// transaction. A twin takes the new retention merged in (when one is given) and is read back;
// otherwise `write_content` puts the bytes at the artifact's storage_path and the row is inserted
// as given. When the insert fails, the written file is removed again.
core::Result<Artifact> store_artifact(Pool& pool, const Artifact& artifact,
                                      const std::function<core::Status()>& write_content);

// Inserts the row exactly as given (ids already in lower-case hyphenated form).
core::Status insert_artifact(Pool& pool, const Artifact& artifact);

// Lowers the row's retention to `retention_until_ms`: a NULL retention takes it, a later one is
// lowered to it, an earlier one stays.
core::Status merge_artifact_retention(Pool& pool, std::string_view id, int64_t retention_until_ms);

// Sets (or with nothing, clears) the row's retention; an unknown id changes nothing.
core::Status set_artifact_retention_row(Pool& pool, std::string_view id, std::optional<int64_t> retention_until_ms);

// Deletes the row; answers the number of rows deleted.
core::Result<int64_t> delete_artifact_row(Pool& pool, std::string_view id);

// Rows whose retention is at or before `now_ms` and that no item part refers to, in the order
// the store returns them.
core::Result<std::vector<ExpiredArtifact>> list_expired_artifacts(Pool& pool, int64_t now_ms);

}  // namespace kestrune::db
