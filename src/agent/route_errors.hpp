// What to do after a routed or delegated model call failed: wait and retry, try the next
// candidate agent, ask the user or give up, decided from the error text, the retries already made
// and a retry policy.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>

namespace kestrune::agent {

enum class RouteErrorAction { Retry, NextCandidate, AskUser, GiveUp };

// What a missing capability leads to: waiting would not bring it.
enum class CapabilityErrorAction { NextCandidate, AskUser, GiveUp };

struct RouteErrorDecision {
    RouteErrorAction action = RouteErrorAction::GiveUp;
    // Only a retry waits.
    uint64_t delay_ms = 0;

    bool operator==(const RouteErrorDecision&) const = default;
};

struct RouteRetryPolicy {
    uint64_t rate_limit_delay_ms = 5000;
    // Also the wait after an error that no rule recognises.
    uint64_t server_error_delay_ms = 2000;
    uint64_t timeout_delay_ms = 10000;
    // From this many retries on the answer is give up.
    uint32_t max_retries = 3;
    // The answer for an error that says a capability is missing.
    CapabilityErrorAction capability_action = CapabilityErrorAction::NextCandidate;
};

// The retry count decides first (give up once max_retries are made); then the lower-cased text:
// "429"/"rate limit", "500"/"502"/"503", "timeout"/"timed out", "capability"/"not supported",
// looked for as plain substrings anywhere, first rule wins; anything else retries as a server
// error would.
RouteErrorDecision classify_fallback_error(std::string_view error_text, const RouteRetryPolicy& policy,
                                           uint32_t current_retry);

// {"action": "retry", "delay_ms": n}, or {"action": "next_candidate" | "ask_user" | "give_up"}.
nlohmann::json route_error_decision_json(const RouteErrorDecision& decision);

}  // namespace kestrune::agent
