// Cross-validation of candidate answers without a model call: answers that say the same thing
// (same words, same letters ignoring case) form a group, the best supported group wins and gets a
// confidence from its support and its members' own confidences. A reviewer agent's free-text
// reply is read into a structured verdict.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enum_text.hpp"
#include "core/record.hpp"

namespace kestrune::agent {

// One candidate answer. `confidence` is optional on input (absent or null) and taken as given,
// never clamped; `evidence_ids` is optional (empty) and carried along unused.
struct CandidateEvidence {
    std::string candidate_id;
    std::string answer;
    std::optional<float> confidence;
    std::vector<std::string> evidence_ids;

    bool operator==(const CandidateEvidence&) const = default;
};
KESTRUNE_RECORD(CandidateEvidence)

struct CrossValidationResult {
    // Absent only when there were no candidates.
    std::optional<std::string> selected_candidate_id;
    // The selected answer as its candidate wrote it.
    std::string merged_answer;
    uint64_t support_count = 0;
    uint64_t total_candidates = 0;
    // 0..1.
    float confidence = 0;
    // Candidates outside the selected group, in input order.
    std::vector<std::string> disagreements;

    bool operator==(const CrossValidationResult&) const = default;
};
KESTRUNE_RECORD(CrossValidationResult)

// The result as a JSON value (its six fields; the confidence widened to double).
nlohmann::json cross_validation_result_json(const CrossValidationResult& result);

// The grouping key of an answer: its words (split at runs of Unicode white space) joined by one
// space, fully lower-cased (a final capital sigma becomes the final small sigma).
std::string normalized_answer(std::string_view answer);

// Selects the largest group of equal answers; between groups of one size the larger sum of
// confidences (32-bit, in member order) wins, and where size and sum are both equal the group met
// first in input order stays selected. Confidence = 0.3 * mean member confidence (the support
// ratio when no member has one) + 0.7 * support ratio, in 32-bit floats, clamped to 0..1.
CrossValidationResult merge_cross_validation_candidates(const std::vector<CandidateEvidence>& candidates);

enum class ReviewDecision { Approve, Rework, AskUser };
KESTRUNE_ENUM_TEXTS(ReviewDecision, kReviewDecisions, parse_review_decision, "approve", "rework", "ask_user")

struct ReviewerVerdict {
    ReviewDecision decision = ReviewDecision::Approve;
    // Only a finite number within 0..1.
    std::optional<float> confidence;
    std::optional<std::string> feedback;

    bool operator==(const ReviewerVerdict&) const = default;
};

// The verdict in a reviewer's reply: the whole trimmed reply as JSON, else the text from its
// first "{" to its last "}"; an object whose "status" (else "decision") is one of the accepted
// words (ASCII letters compared without case, nothing trimmed); "feedback" (else "reason") when
// it is a string. Nothing when the reply holds no usable verdict.
std::optional<ReviewerVerdict> parse_reviewer_verdict(std::string_view reply);

}  // namespace kestrune::agent
