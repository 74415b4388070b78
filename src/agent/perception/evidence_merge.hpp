// Evidence from several media workers folded into one list: repeats removed (noting where a
// second source said the same thing), places where the evidence disagrees with itself found, and
// the whole graded with a score and a review flag. A pure computation on its arguments, linear in
// the number of items.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/perception/evidence.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace kestrune::agent {

struct EvidenceMergeConfig {
    uint64_t max_items = 0;         // the item budget
    float min_confidence = 0.0f;    // items below it count as low-confidence
    float review_threshold = 0.0f;  // a score below it asks for review
};

// A slot whose merged items disagree: the slot's key and the ids of every input item that fell
// into it, duplicates included, in input order.
struct EvidenceConflict {
    std::string slot_key;
    std::vector<std::string> item_ids;
    bool operator==(const EvidenceConflict&) const = default;
};
KESTRUNE_RECORD(EvidenceConflict)

struct MergedEvidence {
    std::vector<EvidenceItem> items;  // in order of first occurrence
    std::vector<EvidenceConflict> conflicts;  // in order of their slot's first item
    uint64_t item_count = 0;
    uint64_t low_confidence_count = 0;
    uint64_t conflict_count = 0;
    float mean_confidence = 0.0f;
    float score = 0.0f;
    bool needs_review = false;
    uint64_t duplicate_count = 0;
    bool operator==(const MergedEvidence&) const = default;
};
KESTRUNE_RECORD(MergedEvidence)

inline constexpr std::string_view kCorroboratedNote = "; corroborated by another source";
inline constexpr std::string_view kDuplicateEvidenceText = "duplicate evidence";

// The slot of an item: its kind, artifact, region (values and coordinate space) and time range;
// two items share a slot exactly when all four are equal.
std::string evidence_slot_key(const EvidenceItem& item);
// The content's Unicode-lower-cased words, split at runs of white space, joined by single blanks.
std::string normalized_evidence_content(std::string_view content);

// `items` is the concatenation of the lists to merge; each item's source_agent_id names its
// source. Fails on a bad configuration, an input over the budget or an item whose confidence is
// not a fraction, with nothing merged.
core::Result<MergedEvidence> merge_evidence(const std::vector<EvidenceItem>& items, const EvidenceMergeConfig& config);

}  // namespace kestrune::agent
