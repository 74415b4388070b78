// The classification of a routed call's error: the retry count first, then the lower-cased text
// by plain substrings, first rule wins.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

#include "agent/route_errors.hpp"

namespace kestrune::agent {
namespace {

using A = RouteErrorAction;

TEST(RouteErrorsTest, TheDefaultPolicyClassifiesByTheFirstRuleThatApplies) {
    struct Case {
        std::string text;
        uint32_t retry;
        RouteErrorDecision expected;
    };
    const RouteRetryPolicy policy;
    const std::vector<Case> cases = {
        {"HTTP 429 Too Many Requests", 2, {A::Retry, 5000}},
        {"HTTP 429 Too Many Requests", 3, {A::GiveUp}},
        {"", 3, {A::GiveUp}},
        {"", std::numeric_limits<uint32_t>::max(), {A::GiveUp}},
        {"", 0, {A::Retry, 2000}},
        {"Rate Limit reached", 0, {A::Retry, 5000}},
        {"RATE LIMIT", 1, {A::Retry, 5000}},
        {"the request timed out", 0, {A::Retry, 10000}},
        {"Timeout after 30 s", 0, {A::Retry, 10000}},
        {"server answered status 502", 0, {A::Retry, 2000}},
        {"model lacks this capability: feature not supported", 0, {A::NextCandidate}},
        {"Not Supported", 0, {A::NextCandidate}},
        // Neither test phrase: an ordinary retry.
        {"the model does not support images", 0, {A::Retry, 2000}},
        {"401 Unauthorized", 0, {A::Retry, 2000}},
        {"authentication failed", 0, {A::Retry, 2000}},
        // Unanchored: digits inside a larger number count.
        {"prompt used 15003 tokens", 0, {A::Retry, 2000}},
        {"503 capability missing", 0, {A::Retry, 2000}},
        {"429 and then the call timed out", 0, {A::Retry, 5000}},
        {"timeout while checking the vision capability", 0, {A::Retry, 10000}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_fallback_error(c.text, policy, c.retry), c.expected) << c.text << " / " << c.retry;
    }
}

TEST(RouteErrorsTest, APolicyOfItsOwnSetsDelaysRetriesAndTheCapabilityAnswer) {
    RouteRetryPolicy policy;
    policy.rate_limit_delay_ms = 1;
    policy.server_error_delay_ms = 2;
    policy.timeout_delay_ms = 3;
    policy.max_retries = 1;
    policy.capability_action = CapabilityErrorAction::AskUser;
    EXPECT_EQ(classify_fallback_error("rate limit", policy, 0), (RouteErrorDecision{A::Retry, 1}));
    EXPECT_EQ(classify_fallback_error("500", policy, 0), (RouteErrorDecision{A::Retry, 2}));
    EXPECT_EQ(classify_fallback_error("timed out", policy, 0), (RouteErrorDecision{A::Retry, 3}));
    EXPECT_EQ(classify_fallback_error("other", policy, 0), (RouteErrorDecision{A::Retry, 2}));
    EXPECT_EQ(classify_fallback_error("capability", policy, 0), (RouteErrorDecision{A::AskUser}));
    EXPECT_EQ(classify_fallback_error("rate limit", policy, 1), (RouteErrorDecision{A::GiveUp}));
    policy.capability_action = CapabilityErrorAction::GiveUp;
    EXPECT_EQ(classify_fallback_error("capability", policy, 0), (RouteErrorDecision{A::GiveUp}));
    policy.max_retries = 0;
    EXPECT_EQ(classify_fallback_error("rate limit", policy, 0), (RouteErrorDecision{A::GiveUp}));
}

TEST(RouteErrorsTest, OnlyARetryCarriesItsDelay) {
    using nlohmann::json;
    EXPECT_EQ(route_error_decision_json({A::Retry, 5000}), (json{{"action", "retry"}, {"delay_ms", 5000}}));
    EXPECT_EQ(route_error_decision_json({A::NextCandidate, 7}), (json{{"action", "next_candidate"}}));
    EXPECT_EQ(route_error_decision_json({A::AskUser}), (json{{"action", "ask_user"}}));
    EXPECT_EQ(route_error_decision_json({A::GiveUp}), (json{{"action", "give_up"}}));
}

}  // namespace
}  // namespace kestrune::agent
