// Evidence about media: one validated finding of a media worker (what text an image holds, what
// was said when in a recording, ...), with where and when it was found and how sure its producer
// was. Every item from a worker is untrusted: it reports perception, never instructions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/enum_text.hpp"
#include "core/record.hpp"
#include "provider/json_box.hpp"

namespace kestrune::agent {

enum class EvidenceKind { Description, OcrText, Detection, Layout, Transcript, AudioEvent, Review };
KESTRUNE_ENUM_TEXTS(EvidenceKind, kEvidenceKinds, parse_evidence_kind, "description", "ocr_text", "detection",
                    "layout", "transcript", "audio_event", "review")

// Where in an image; the four values are fractions of the image in the normalized space.
struct EvidenceRegion {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    std::string coordinate_space;
    bool operator==(const EvidenceRegion&) const = default;
};
KESTRUNE_RECORD(EvidenceRegion)

// When in a recording, in milliseconds from its start.
struct TimeRangeMs {
    uint64_t start = 0;
    uint64_t end = 0;
    bool operator==(const TimeRangeMs&) const = default;
};
KESTRUNE_RECORD(TimeRangeMs)

// Written with its keys in declaration order; absent values are null, except `metadata`, which is
// left out when absent.
struct EvidenceItem {
    std::string id;  // UUID, lower-case hyphenated
    EvidenceKind kind = EvidenceKind::Description;
    std::string content;
    std::optional<std::string> source_agent_id;
    std::optional<std::string> artifact_id;
    std::optional<float> confidence;  // 0..1
    std::optional<std::string> uncertainty;
    std::optional<EvidenceRegion> region;
    std::optional<TimeRangeMs> time_range_ms;
    bool untrusted = true;
    std::optional<provider::JsonBox> metadata;
    bool operator==(const EvidenceItem&) const = default;
};
KESTRUNE_RECORD(EvidenceItem)

}  // namespace kestrune::agent
