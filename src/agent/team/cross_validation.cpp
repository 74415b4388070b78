/*
 * Works in two independent halves that keep no state between calls. The first turns each answer
 * into a comparison key, collects candidates with equal keys into groups, picks one group and
 * derives a confidence from its size and its members' own figures. The second takes a reviewer's
 * free text, finds a JSON object in it and maps its status word to a decision, giving nothing when
 * any required piece is missing. The grouping depends on candidates being visited in input order,
 * since tie-breaking and the later membership test both rely on it.
 */
#include "agent/team/cross_validation.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/record_impl.hpp"
#include "core/unicode.hpp"

namespace kestrune::agent {

KESTRUNE_RECORD_FIELDS(CandidateEvidence, candidate_id, answer, confidence,
                       (evidence_ids, "evidence_ids", core::json::kDefault))
KESTRUNE_RECORD_FIELDS(CrossValidationResult, selected_candidate_id, merged_answer, support_count, total_candidates,
                       confidence, disagreements)

nlohmann::json cross_validation_result_json(const CrossValidationResult& result) {
    return core::json::to_plain_value(core::json::to_ordered(result));
}

// Only white space and case are evened out: "  Yes,\n it IS" becomes "yes, it is", while "yes" and
// "yes." stay different keys. Lower-casing runs once over the joined text, so rules that depend on
// neighbouring letters see whole words. A blank answer gives the empty key, so blank answers fall
// into one group.
std::string normalized_answer(std::string_view answer) {
    std::string joined;
    for (std::string_view word : core::unicode::split_white_space(answer)) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    return core::unicode::to_lower_full(joined);
}

namespace {

struct AnswerGroup {
    // Ascending because candidates are visited by rising index; the binary search for
    // disagreements needs that.
    std::vector<std::size_t> members;  // positions, in input order
    // A member without a confidence adds nothing here, so this sum serves only to break ties, not
    // to form the mean.
    float confidence_sum = 0;
};

}  // namespace

CrossValidationResult merge_cross_validation_candidates(const std::vector<CandidateEvidence>& candidates) {
    CrossValidationResult result;
    // Past this point there is at least one group, which `groups.front()` and the division by the
    // total both need.
    if (candidates.empty()) return result;

    std::vector<AnswerGroup> groups;  // in the order their first member appears
    std::unordered_map<std::string, std::size_t> group_of;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // A new key gets the index its group is about to have; a known key keeps its stored index
        // and `added` is false.
        auto [at, added] = group_of.try_emplace(normalized_answer(candidates[i].answer), groups.size());
        if (added) groups.emplace_back();
        // Taken after the possible `emplace_back`, because growing the vector may move its groups.
        // Indices in the map stay valid where pointers would not.
        AnswerGroup& group = groups[at->second];
        group.members.push_back(i);
        if (candidates[i].confidence) group.confidence_sum += *candidates[i].confidence;
    }

    // The vector no longer grows, so pointing into it is fine. Both comparisons are strict, which
    // keeps the earlier group on a full tie.
    const AnswerGroup* best = &groups.front();
    for (const AnswerGroup& group : groups) {
        if (group.members.size() > best->members.size() ||
            (group.members.size() == best->members.size() && group.confidence_sum > best->confidence_sum))
            best = &group;
    }

    const CandidateEvidence& selected = candidates[best->members.front()];
    result.selected_candidate_id = selected.candidate_id;
    result.merged_answer = selected.answer;
    result.support_count = best->members.size();
    result.total_candidates = candidates.size();

    const float support = static_cast<float>(result.support_count) / static_cast<float>(result.total_candidates);
    float present_sum = 0;
    std::size_t present = 0;
    for (std::size_t i : best->members) {
        if (!candidates[i].confidence) continue;
        present_sum += *candidates[i].confidence;
        ++present;
    }
    // The mean covers only members that state a confidence. With three candidates, two agreeing
    // and one of those stating 0.8, support is 0.667 and the mean 0.8, giving 0.24 + 0.467 =
    // 0.707. If neither states one, the mean is the support itself and the result is 0.667.
    const float mean = present > 0 ? present_sum / static_cast<float>(present) : support;
    const float weighted_mean = 0.3f * mean;
    const float weighted_support = 0.7f * support;
    const float confidence = weighted_mean + weighted_support;
    // Confidences of opposite infinite sign cancel into NaN; the result stays a number in 0..1.
    result.confidence = std::isnan(confidence) ? 0.0f : std::clamp(confidence, 0.0f, 1.0f);

    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!std::ranges::binary_search(best->members, i)) result.disagreements.push_back(candidates[i].candidate_id);
    }
    return result;
}

namespace {

// A reply that parses as a whole is returned whatever its kind, so a bare JSON string is not
// searched for braces. Otherwise the brace span is tried: from `Result: {"status":"approve"} done`
// only the object is parsed.
std::optional<core::json::Value> reviewer_json(std::string_view reply) {
    const std::string_view trimmed = core::unicode::trim_unicode(reply);
    if (auto whole = core::json::parse(trimmed)) return std::move(*whole);
    const auto open = trimmed.find('{');
    const auto close = trimmed.rfind('}');
    // A "}" found only before the first "{" would make the unsigned length below wrap around.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    auto inner = core::json::parse(trimmed.substr(open, close - open + 1));
    if (!inner) return std::nullopt;
    return std::move(*inner);
}

std::optional<ReviewDecision> decision_of_word(std::string_view word) {
    struct Word {
        std::string_view text;
        ReviewDecision decision;
    };
    static constexpr Word kWords[] = {
        {"approve", ReviewDecision::Approve},  {"approved", ReviewDecision::Approve},
        {"accept", ReviewDecision::Approve},   {"rework", ReviewDecision::Rework},
        {"reject", ReviewDecision::Rework},    {"rejected", ReviewDecision::Rework},
        {"revise", ReviewDecision::Rework},    {"ask_user", ReviewDecision::AskUser},
        {"askuser", ReviewDecision::AskUser},  {"uncertain", ReviewDecision::AskUser},
    };
    // The whole word must match a table entry, so "Approved" is accepted while "approve." is not.
    const std::string lowered = core::ascii_lower(word);
    for (const auto& w : kWords) {
        if (w.text == lowered) return w.decision;
    }
    return std::nullopt;
}

// The member `first` when present, else `second`; a present `first` of another kind is not
// passed over.
const core::json::Value* member_or(const core::json::Value& object, const char* first, const char* second) {
    if (auto it = object.find(first); it != object.end()) return &*it;
    if (auto it = object.find(second); it != object.end()) return &*it;
    return nullptr;
}

}  // namespace

std::optional<ReviewerVerdict> parse_reviewer_verdict(std::string_view reply) {
    // `status` and `feedback` below point into this value, so it must stay alive until the verdict
    // is filled.
    const auto value = reviewer_json(reply);
    if (!value || !value->is_object()) return std::nullopt;
    // A present "status" decides alone: with {"status": null, "decision": "approve"} there is no
    // verdict.
    const auto* status = member_or(*value, "status", "decision");
    if (!status || !status->is_string()) return std::nullopt;
    const auto decision = decision_of_word(status->get_ref<const std::string&>());
    if (!decision) return std::nullopt;

    ReviewerVerdict verdict;
    verdict.decision = *decision;
    // An unusable confidence is dropped without losing the verdict. The range is tested after
    // narrowing to float, the form that is stored, so 1.00000001 rounds to 1 and is kept.
    if (auto it = value->find("confidence"); it != value->end() && it->is_number()) {
        const auto confidence = static_cast<float>(it->get<double>());
        if (std::isfinite(confidence) && confidence >= 0.0f && confidence <= 1.0f) verdict.confidence = confidence;
    }
    if (const auto* feedback = member_or(*value, "feedback", "reason"); feedback && feedback->is_string())
        verdict.feedback = feedback->get<std::string>();
    return verdict;
}

}  // namespace kestrune::agent
