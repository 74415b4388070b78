#include "agent/route_errors.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "core/unicode.hpp"

namespace kestrune::agent {

namespace route_errors_detail {

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
    return std::ranges::any_of(needles, [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

std::string_view action_text(RouteErrorAction action) {
    switch (action) {
        case RouteErrorAction::Retry: return "retry";
        case RouteErrorAction::NextCandidate: return "next_candidate";
        case RouteErrorAction::AskUser: return "ask_user";
        case RouteErrorAction::GiveUp: return "give_up";
    }
    return "give_up";
}

}  // namespace route_errors_detail

using namespace route_errors_detail;

RouteErrorDecision classify_fallback_error(std::string_view error_text, const RouteRetryPolicy& policy,
                                           uint32_t current_retry) {
    if (current_retry >= policy.max_retries) return {RouteErrorAction::GiveUp};
    const std::string text = core::unicode::to_lower_full(error_text);
    // Unanchored on purpose: a status code quoted anywhere in the text counts.
    if (contains_any(text, {"429", "rate limit"})) return {RouteErrorAction::Retry, policy.rate_limit_delay_ms};
    if (contains_any(text, {"500", "502", "503"})) return {RouteErrorAction::Retry, policy.server_error_delay_ms};
    if (contains_any(text, {"timeout", "timed out"})) return {RouteErrorAction::Retry, policy.timeout_delay_ms};
    if (contains_any(text, {"capability", "not supported"})) {
        switch (policy.capability_action) {
            case CapabilityErrorAction::NextCandidate: return {RouteErrorAction::NextCandidate};
            case CapabilityErrorAction::AskUser: return {RouteErrorAction::AskUser};
            case CapabilityErrorAction::GiveUp: return {RouteErrorAction::GiveUp};
        }
    }
    return {RouteErrorAction::Retry, policy.server_error_delay_ms};
}

nlohmann::json route_error_decision_json(const RouteErrorDecision& decision) {
    nlohmann::json out = {{"action", action_text(decision.action)}};
    if (decision.action == RouteErrorAction::Retry) out["delay_ms"] = decision.delay_ms;
    return out;
}

}  // namespace kestrune::agent
