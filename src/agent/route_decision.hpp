// The route decision: which capabilities a message list requires, whether a model lacks one, and
// decide_route, which weighs the configured routes and the candidate agents for the capabilities
// the answering agent's model lacks and says whether to answer directly, delegate along a route
// or ask the user, with an account of every route it looked at. Pure functions over their
// arguments: no store, no lock, no failure.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/route_candidates.hpp"
#include "db/repository/agent.hpp"
#include "domain/provider.hpp"
#include "provider/message.hpp"

namespace kestrune::agent {

// What a routed message is weighed against. Tags and workspace take part only in conditions.
struct RouteContext {
    std::vector<domain::Capability> source_capabilities;
    std::vector<RouteCandidate> candidates;
    std::vector<std::string> mime_types;
    std::vector<std::string> tags;
    std::optional<std::string> workspace;
    std::optional<std::string> source_agent_id;
};

// One route's verdict, with the route's own fields copied.
struct EvaluatedRule {
    std::string route_id;
    std::string capability;
    std::string target_agent_id;
    int32_t priority = 0;
    uint32_t max_attempts = 0;
    std::optional<uint32_t> timeout_ms;
    domain::FallbackPolicy fallback_policy = domain::FallbackPolicy::Fail;
    bool matched = false;
    std::string reason;

    bool operator==(const EvaluatedRule&) const = default;
};

// A target agent that a route reached.
struct EvaluatedCandidate {
    std::string agent_id;
    std::string agent_name;
    domain::AgentRole agent_role = domain::AgentRole::Custom;
    std::optional<std::string> model_display_name;
    // Whether the target's model has the route's capability, whatever the enabled flags say.
    bool supports_required = false;
    // Empty, or the route's capability when the model does not have it.
    std::vector<std::string> missing_capabilities;
    std::optional<std::string> route_id;
    std::optional<int32_t> priority;

    bool operator==(const EvaluatedCandidate&) const = default;
};

struct HandleDirectly {
    bool operator==(const HandleDirectly&) const = default;
};
struct DelegateRoute {
    std::string target_agent_id;
    std::string capability;
    std::string route_id;
    bool operator==(const DelegateRoute&) const = default;
};
struct AskUser {
    std::string message;
    bool operator==(const AskUser&) const = default;
};
using RouteDecision = std::variant<HandleDirectly, DelegateRoute, AskUser>;

struct RouteEvaluation {
    std::vector<domain::RouteCapability> required_capabilities;
    // One per route, in the order given; empty when nothing is missing.
    std::vector<EvaluatedRule> evaluated_rules;
    // One per route that reached its target agent, in route order.
    std::vector<EvaluatedCandidate> candidates;
    std::vector<std::string> diagnostics;
    RouteDecision decision;
};

// The route reasons that are fixed texts.
inline constexpr std::string_view kRouteDisabledReason = "route disabled";
inline constexpr std::string_view kConditionMismatchReason = "condition_json did not match";
inline constexpr std::string_view kTargetNotFoundReason = "target agent not found";
inline constexpr std::string_view kTargetDisabledReason = "target agent or model is disabled";
inline constexpr std::string_view kRouteMatchedReason = "matched";
inline constexpr std::string_view kNoModelSupportsText =
    "No agent model supports the required capability. Please configure a model with the needed capability.";

// "text.generate" first, then each capability once in the order the parts first need it: images
// need "vision.input", audio "audio.input" (artifact references by their MIME type), and an
// assistant message holding a tool call needs "tool.call" after its parts.
std::vector<domain::RouteCapability> required_capabilities(const std::vector<provider::ModelMessage>& messages);

// True when no entry of the list has the capability's name (an empty list lacks everything).
bool model_lacks_capability(const std::vector<domain::Capability>& model_capabilities,
                            domain::RouteCapability capability);

// Whether a route's condition (JSON text) holds in a context: an object whose "mime_types" and
// "tags" arrays, when given, share a string with the context's, and whose "workspace" string,
// when given, is the context's workspace. Anything that is not a JSON object fails.
bool route_condition_holds(std::string_view condition_json, const RouteContext& context);

// Evaluates every route in the order given (callers sort them by priority) for the required
// capabilities that the source model lacks.
RouteEvaluation decide_route(const std::vector<db::AgentRoute>& routes, const RouteContext& context,
                             const std::vector<domain::RouteCapability>& required);

// A list of names in the debug form of the diagnostics: ["a", "b"], [] when empty.
std::string debug_name_list(const std::vector<std::string_view>& names);

// The decision as an object whose first member "kind" names the variant ("handle_directly",
// "delegate" with "target_agent_id", "capability", "route_id", or "ask_user" with "message").
nlohmann::ordered_json route_decision_json(const RouteDecision& decision);

}  // namespace kestrune::agent
