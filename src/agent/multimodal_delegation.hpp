// A user message with media that the answering model cannot take. The dispatch compares the
// capabilities the parts need with the model's and decides: answer directly with the parts,
// refuse the message, or first hand each missing capability to a specialist agent along its route
// (retrying, falling back to other routes, optionally asking a second agent to verify doubtful
// evidence) and answer over their evidence as text. Specialists run one after another as subagent
// turns of the message's thread; the model that answers never receives the media.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/media_parts.hpp"
#include "agent/perception/evidence.hpp"
#include "agent/route_candidates.hpp"
#include "agent/route_decision.hpp"
#include "agent/runtime.hpp"
#include "core/cancel.hpp"
#include "core/result.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/turn.hpp"
#include "domain/provider.hpp"
#include "provider/message.hpp"

namespace kestrune::agent {

inline constexpr std::string_view kOrchestratorLogTarget = "kestrune_agent::orchestrator";
inline constexpr std::string_view kNoDelegationNodesText = "multimodal planner returned no executable delegation nodes";
inline constexpr std::string_view kNoDelegationResolverText =
    "multimodal delegation requires DelegationResolver, but none was attached";
inline constexpr std::string_view kIncompleteRoutesText = "not all missing capabilities have an executable route";
inline constexpr std::string_view kDelegationCancelledText = "delegation cancelled";
// A delegation's task rows carry this origin in their metadata: the delegation runs them itself,
// so the team worker never claims them and a start-up fails the ones a crash left running.
inline constexpr std::string_view kMultimodalTaskMetadata = R"({"origin":"multimodal_delegation"})";

struct MultimodalDelegationConfig {
    // The answering model's supported capabilities.
    std::vector<domain::Capability> model_capabilities;
    std::vector<RouteCandidate> route_candidates;
    // The answering agent's routes, by priority.
    std::vector<db::AgentRoute> agent_routes;
    // The limit of one specialist or verification run whose route sets none.
    uint64_t attempt_timeout_ms = 120000;
    double score_threshold = 0.6;
    float verification_threshold = 0.75f;  // clamped to 0..1
    uint32_t max_verifications = 1;
    // False: every message with parts goes to the model directly.
    bool capability_routing = true;
    bool verification_enabled = true;
    std::optional<std::string> source_agent_id;
};

// One missing capability handed to the specialist of its route.
struct DelegationPlanNode {
    std::string id;
    std::optional<std::string> depends_on;  // the node before it
    std::string capability;
    std::vector<MediaInput> inputs;
    std::vector<provider::ModelMessage> messages;
    RouteEvaluation evaluation;
    std::optional<uint32_t> route_timeout_ms;
    std::string target_agent_id;
    std::string route_id;
    uint32_t max_attempts = 1;
    domain::FallbackPolicy fallback_policy = domain::FallbackPolicy::Fail;
};

struct DelegationOutcome {
    std::string capability;  // the node's, followed by ".verify" for a verification
    std::string text;
    std::string summary;
    std::vector<EvidenceItem> evidence;
    std::string agent_id;
    std::string thread_id;
};

struct MultimodalDelegationResult {
    db::Turn turn;  // opened here, still running
    std::vector<DelegationOutcome> outcomes;
    std::string evidence_prompt;
};

struct MultimodalDispatch {
    enum class Kind { Direct, Blocked, Delegate };
    Kind kind = Kind::Direct;
    std::string blocked_message;
    std::vector<DelegationPlanNode> nodes;
};

// The text a delegation works from: the typed text and the texts of the text parts, the empty
// ones left out, joined by single blanks.
std::string delegation_user_text(std::string_view content, const std::vector<provider::ContentPart>& parts);

// The specialist's prompt for a capability and the user's text, with one line per input for the
// vision prompts.
std::string specialist_prompt(std::string_view capability, std::string_view user_text,
                              const std::vector<MediaInput>& inputs);

// The decision for the user message (role user, the message's parts): direct when routing is off or
// nothing is missing; otherwise the route decision's answer, with one chained node per missing
// capability from its first executable route of that capability.
MultimodalDispatch plan_multimodal_dispatch(const provider::ModelMessage& user_message,
                                            const MultimodalDelegationConfig& config, const db::StoreEnv& env = {});

// Opens the turn on the thread with the user item, runs the nodes in order (each through its
// candidates, with perception and verification) and gives the turn with the evidence prompt; a
// node's failure closes the turn "failed" (code "delegation_failed") and is the error.
core::Result<MultimodalDelegationResult> run_multimodal_delegation(
    AgentRuntime& runtime, std::vector<DelegationPlanNode> nodes, const std::vector<provider::ContentPart>& parts,
    std::string_view user_text, const MultimodalDelegationConfig& config, const core::CancellationToken& cancel,
    std::string_view session_id, std::string_view thread_id, const TurnLimits& limits);

// A message with parts from the dispatch to the end of its turn: the request's parts and text
// are the message; the turn runs under the request's deadline, directly with the parts or on the
// delegation's turn with the evidence prompt and no parts. A refusal is
// "multimodal capability blocked: {}".
core::Result<std::string> run_multimodal_turn(AgentRuntime& runtime, TurnRequest& request,
                                              const MultimodalDelegationConfig& config);

}  // namespace kestrune::agent
