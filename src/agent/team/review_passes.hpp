// The review passes of a durable team task run. Before a task that depends on other tasks runs,
// the last answer of each dependency becomes a candidate; the candidates are merged without a
// model call, the merge is recorded, and the agent gets its description followed by the
// candidates (and, for a reviewer task, the merge's figures and the verdict it must give). After a
// reviewer answered, its verdict is recorded, and a request for rework sends every dependency back
// to the queue with the reviewer's feedback.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/team/cross_validation.hpp"
#include "agent/team/task_record.hpp"
#include "core/result.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

inline constexpr std::string_view kNoCandidateAnswerText = "[candidate produced no answer]";
inline constexpr std::string_view kDefaultReviewFeedbackText = "Reviewer requested another pass";
inline constexpr std::string_view kDependencyOutputsHeading =
    "\n\n[Dependency candidate outputs and deterministic cross-validation]\n";
inline constexpr std::string_view kCrossValidationMergedEvent = "cross_validation_merged";

// A task with at least one dependency whose title, ASCII letters lower-cased, contains "review"
// or "cross-validate".
bool is_reviewer_task(const AgentTask& task);

// What a reviewer is told of the merge and asked to answer: the confidence with three decimals,
// the support as count/total, the disagreeing candidates as a quoted list, and the JSON verdict.
std::string reviewer_contract(const CrossValidationResult& merged);

// The text of the last "from_subagent" message (oldest first), when that message has one; a
// failed run's message ({"error": ...}) hides any earlier answer.
std::optional<std::string> last_subagent_answer(const std::vector<db::AgentMessage>& messages);

// Records one agent message of the running task (its row, then its event).
using RecordTaskMessage = std::function<core::Status(std::string_view direction, const nlohmann::json& content)>;

struct DependencyPass {
    bool reviewer = false;
    std::string prompt;
};

// The prompt of the task: its description alone for a task without dependencies; otherwise the
// description, the heading, the candidates as indented JSON and (reviewer tasks) the contract,
// after the merge was recorded as {"event": "cross_validation_merged", "result": ...}. A
// dependency whose messages cannot be read counts as one without an answer.
core::Result<DependencyPass> run_dependency_pass(db::Pool& pool, const AgentTask& task,
                                                 const RecordTaskMessage& record);

// Reads a reviewer's answer. A usable verdict is recorded ("review_decision"); on rework every
// dependency, in list order, is queued again with the feedback as its error and gets a
// "review_feedback" message (row only). Prose without a verdict changes nothing. The reviewer task
// itself is left to finish as usual.
core::Status run_verdict_pass(db::Pool& pool, const AgentTask& task, std::string_view answer,
                              const RecordTaskMessage& record, int64_t now_ms);

}  // namespace kestrune::agent
