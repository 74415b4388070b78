// A user message with media that the answering model cannot take. The dispatch compares the
// capabilities the parts need with the model's and decides: answer directly with the parts,
// refuse the message, or first hand each missing capability to a specialist agent along its route
// (retrying, falling back to other routes, optionally asking a second agent to verify doubtful
// evidence) and answer over their evidence as text. The turn opens as every turn does; the
// specialists run inside it, one after another, as subagent turns of the message's thread, and
// their evidence is what the turn's model is sent instead of the message: the model that answers
// never receives the media.
#pragma once

#include <cstdint>
#include <expected>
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
#include "domain/provider.hpp"
#include "provider/message.hpp"

namespace kestrune::agent {

inline constexpr std::string_view kOrchestratorLogTarget = "kestrune_agent::orchestrator";
inline constexpr std::string_view kNoDelegationNodesText = "multimodal planner returned no executable delegation nodes";
inline constexpr std::string_view kNoDelegationResolverText =
    "multimodal delegation requires DelegationResolver, but none was attached";
inline constexpr std::string_view kIncompleteRoutesText = "not all missing capabilities have an executable route";
inline constexpr std::string_view kDelegationCancelledText = "delegation cancelled";
// The code a turn whose delegation failed is closed with.
inline constexpr std::string_view kDelegationFailedCode = "delegation_failed";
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

// Refuses a plan that cannot run: no nodes, or no resolver to find its specialists.
core::Status check_multimodal_delegation(const AgentRuntime& runtime, const std::vector<DelegationPlanNode>& nodes);

// For the opened turn (its user item stored): runs the nodes in order, each through its
// candidates, with perception and verification, and gives the outcomes with the evidence prompt.
// A node's failure is "{} delegation failed: {}" with code "delegation_failed", a store error its
// text with "store_error"; the turn's rows are left for the turn to close.
std::expected<MultimodalDelegationResult, EvidenceFailure> run_multimodal_delegation(
    AgentRuntime& runtime, const std::vector<DelegationPlanNode>& nodes, std::string_view user_text,
    const MultimodalDelegationConfig& config, const core::CancellationToken& cancel, const TurnIds& turn,
    const TurnLimits& limits);

// A message with parts from the dispatch to the end of its turn: the request's parts and text
// are the message; the turn runs under the request's deadline, directly with the parts, or, for a
// delegation, with the message's text (its typed text and text parts) and the delegation as the
// turn's evidence gatherer. A refusal is "multimodal capability blocked: {}"; a plan that cannot
// run is refused before the turn writes anything.
core::Result<std::string> run_multimodal_turn(AgentRuntime& runtime, TurnRequest& request,
                                              const MultimodalDelegationConfig& config);

}  // namespace kestrune::agent
