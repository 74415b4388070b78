// Artifact commands: ingest_artifact (check, type and store an attached file, or find its stored
// twin), export_artifact, delete_artifact, set_artifact_retention and cleanup_expired_artifacts.
// Stored copies live in the artifacts folder of the run as "<id>.bin".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.hpp"
#include "core/result.hpp"
#include "db/repository/artifact_write.hpp"

namespace kestrune::desktop {

class Dispatcher;

// The argument `input` of ingest_artifact.
struct IngestArtifactInput {
    std::string path;
    std::optional<std::string> session_id;
    std::optional<uint64_t> retention_days;
};
KESTRUNE_RECORD(IngestArtifactInput)

inline constexpr uint64_t kArtifactMaxImagePixels = 100000000;
inline constexpr uint64_t kArtifactMaxWavMs = 7200000;
inline constexpr int64_t kArtifactDayMs = 86400000;
// The longest retention a day count may ask for (a span of at most 2^63 - 1 milliseconds).
inline constexpr uint64_t kArtifactMaxRetentionDays = 106751991167;

inline constexpr std::string_view kArtifactNotRegularFileText = "artifact path is not a regular file";
inline constexpr std::string_view kArtifactOverLimitText = "artifact exceeds the 25 MiB limit";
inline constexpr std::string_view kArtifactEmptyText = "artifact is empty";
inline constexpr std::string_view kArtifactArchiveText = "compressed archives are not accepted as media artifacts";
inline constexpr std::string_view kArtifactPixelLimitText = "image exceeds the 100000000 pixel limit";
inline constexpr std::string_view kArtifactDurationLimitText = "audio exceeds the 120 minute duration limit";
using db::kArtifactTwinGoneText;
inline constexpr std::string_view kArtifactDestinationText = "destination_path must be a file path";
inline constexpr std::string_view kArtifactRetentionRangeText = "retention days exceed the supported range";

// The retention time for a day count at `now_ms`: nothing for no count or 0, and nothing when
// the result lies beyond the last representable date; a count above kArtifactMaxRetentionDays
// fails.
core::Result<std::optional<int64_t>> artifact_retention_until(std::optional<uint64_t> days, int64_t now_ms);

void register_artifacts(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
