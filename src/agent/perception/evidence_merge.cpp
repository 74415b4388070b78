#include "agent/perception/evidence_merge.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "core/json.hpp"
#include "core/record_impl.hpp"
#include "core/unicode.hpp"

namespace kestrune::agent {

KESTRUNE_RECORD_FIELDS(EvidenceConflict, slot_key, item_ids)
KESTRUNE_RECORD_FIELDS(MergedEvidence, items, conflicts, item_count, low_confidence_count, conflict_count,
                       mean_confidence, score, needs_review, duplicate_count)

namespace evidence_merge_detail {

// Free text inside a key is written as a JSON string literal, so no text can imitate the key's
// other parts.
std::string json_literal(std::string_view text) { return core::json::dump(nlohmann::json(std::string(text))); }

// The shortest text that reads back as the same float; -0 and 0 are the same value.
std::string float_text(float value) { return fmt::format("{}", value == 0.0f ? 0.0f : value); }

bool is_fraction(float value) { return std::isfinite(value) && value >= 0.0f && value <= 1.0f; }

// The items of one slot: the ids of every input item that fell into it, and the merged item of
// each normalised content.
struct Slot {
    std::string key;
    std::vector<std::string> item_ids;
    std::unordered_map<std::string, std::size_t> merged_by_content;
};

bool sources_differ(const EvidenceItem& a, const EvidenceItem& b) { return a.source_agent_id != b.source_agent_id; }

// Folds `item` into the merged item it repeats.
void fold_duplicate(EvidenceItem& merged, const EvidenceItem& item) {
    // An absent confidence counts as 0, so it never lowers or clears the merged one.
    if (item.confidence.value_or(0.0f) > merged.confidence.value_or(0.0f)) merged.confidence = item.confidence;
    if (sources_differ(merged, item)) {
        merged.uncertainty = merged.uncertainty.value_or(std::string(kDuplicateEvidenceText)) +
                             std::string(kCorroboratedNote);
    }
}

void grade(MergedEvidence& out, const EvidenceMergeConfig& config) {
    out.item_count = out.items.size();
    out.conflict_count = out.conflicts.size();
    float confidence_sum = 0.0f;
    uint64_t with_confidence = 0;
    uint64_t with_artifact = 0;
    for (const auto& item : out.items) {
        if (item.confidence.value_or(0.0f) < config.min_confidence) ++out.low_confidence_count;
        if (item.confidence) {
            confidence_sum += *item.confidence;
            ++with_confidence;
        }
        if (item.artifact_id) ++with_artifact;
    }
    out.mean_confidence = with_confidence == 0 ? 0.0f : confidence_sum / static_cast<float>(with_confidence);
    const float n = static_cast<float>(out.item_count);
    const float artifact_share = out.item_count == 0 ? 0.0f : static_cast<float>(with_artifact) / n;
    const float conflict_share = out.item_count == 0 ? 0.0f : static_cast<float>(out.conflict_count) / n;
    const float score = (1.0f - conflict_share) * 0.3f + 0.6f * out.mean_confidence + 0.1f * artifact_share;
    out.score = std::clamp(score, 0.0f, 1.0f);
    out.needs_review = out.conflict_count > 0 || out.low_confidence_count > 0 || config.review_threshold > out.score;
}

}  // namespace evidence_merge_detail

std::string evidence_slot_key(const EvidenceItem& item) {
    using evidence_merge_detail::float_text;
    using evidence_merge_detail::json_literal;
    std::string key = "kind=" + std::string(as_str(item.kind));
    key += " artifact=" + (item.artifact_id ? json_literal(*item.artifact_id) : std::string("none"));
    if (const auto& r = item.region) {
        key += fmt::format(" region=[{},{},{},{},{}]", float_text(r->x), float_text(r->y), float_text(r->width),
                           float_text(r->height), json_literal(r->coordinate_space));
    } else {
        key += " region=none";
    }
    if (const auto& t = item.time_range_ms) {
        key += fmt::format(" time=[{},{}]", t->start, t->end);
    } else {
        key += " time=none";
    }
    return key;
}

std::string normalized_evidence_content(std::string_view content) {
    const std::string lowered = core::unicode::to_lower_full(content);
    std::string out;
    out.reserve(lowered.size());
    for (std::string_view word : core::unicode::split_white_space(lowered)) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

core::Result<MergedEvidence> merge_evidence(const std::vector<EvidenceItem>& items, const EvidenceMergeConfig& config) {
    using namespace evidence_merge_detail;
    if (config.max_items == 0) return core::fail("evidence merge max_items must be positive");
    if (!is_fraction(config.min_confidence) || !is_fraction(config.review_threshold))
        return core::fail("evidence merge thresholds must be between 0 and 1");
    if (items.size() > config.max_items) return core::fail("evidence merge input exceeds the item budget");

    MergedEvidence out;
    std::vector<Slot> slots;  // in order of first appearance
    std::unordered_map<std::string, std::size_t> slot_of_key;
    for (const auto& item : items) {
        if (item.confidence && !is_fraction(*item.confidence))
            return core::fail("evidence " + item.id + " has invalid confidence");
        std::string key = evidence_slot_key(item);
        auto [found, added] = slot_of_key.try_emplace(key, slots.size());
        if (added) slots.push_back(Slot{std::move(key), {}, {}});
        Slot& slot = slots[found->second];
        slot.item_ids.push_back(item.id);
        auto [merged, fresh] = slot.merged_by_content.try_emplace(normalized_evidence_content(item.content),
                                                                  out.items.size());
        if (fresh) {
            out.items.push_back(item);
        } else {
            fold_duplicate(out.items[merged->second], item);
            ++out.duplicate_count;
        }
    }
    // A slot disagrees with itself when its merged items say different things.
    for (auto& slot : slots) {
        if (slot.merged_by_content.size() >= 2)
            out.conflicts.push_back(EvidenceConflict{std::move(slot.key), std::move(slot.item_ids)});
    }
    grade(out, config);
    return out;
}

}  // namespace kestrune::agent
