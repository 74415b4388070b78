// The media evidence tools (media.asr, media.audio_event, media.ocr, media.image_describe,
// media.image_detect, media.image_layout, media.video_timeline): a model hands in what it
// perceived in a stored artifact and gets back checked evidence records of one shape, each marked
// untrusted. They recognise nothing, open no artifact, file or store, and ignore the tool context.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "tools/tool.hpp"

namespace kestrune::tools {

// Every list is refused above this many elements before any element is read.
inline constexpr std::size_t kMediaEvidenceItemBudget = 10000;
inline constexpr std::size_t kVideoMaxFrames = 1000;
inline constexpr std::size_t kVideoMaxTimelineNodes = 2000;

inline constexpr std::string_view kArtifactIdRequiredText = "artifact_id is required";
inline constexpr std::string_view kArtifactIdNotUuidText = "artifact_id must be a UUID";
inline constexpr std::string_view kStartMsRequiredText = "start_ms is required";
inline constexpr std::string_view kEndMsRequiredText = "end_ms is required";
inline constexpr std::string_view kEndBeforeStartText = "end_ms must be >= start_ms";
inline constexpr std::string_view kConfidenceNotNumberText = "confidence must be a number";
inline constexpr std::string_view kConfidenceRangeText = "confidence must be between 0 and 1";

// The "artifact_id" of the arguments, in any of the four UUID text forms, as lower-case
// hyphenated text. Arguments that are no object fail like a missing id. Nothing checks that the
// artifact exists.
core::Result<std::string> parse_artifact_id(const nlohmann::json& arguments);

// {"end", "start"} from the element's "start_ms" and "end_ms": JSON integers that fit an unsigned
// 64-bit value (no fraction, no exponent, no sign), the end not before the start.
core::Result<nlohmann::json> parse_time_range_ms(const nlohmann::json& element);

// The element's confidence (`value` null when the key is absent): converted to single precision,
// range-checked on that value, and kept as it, so 0.9 reads back as 0.8999999761581421.
core::Result<std::optional<float>> parse_confidence(const nlohmann::json* value);

// A refused call: output null, success false, the message as error.
ToolOutput media_failure(std::string message);

// {"artifact_id", "capability", "evidence", "schema_version": 1}
nlohmann::json evidence_result(std::string_view capability, std::string_view artifact_id, nlohmann::json items);

ToolPtr make_media_asr_tool();
ToolPtr make_media_audio_event_tool();
ToolPtr make_media_ocr_tool();
ToolPtr make_media_image_describe_tool();
ToolPtr make_media_image_detect_tool();
ToolPtr make_media_image_layout_tool();
ToolPtr make_media_video_timeline_tool();

}  // namespace kestrune::tools
