/*
 * Pins the text forms of the provider enumerations, which must survive a trip from value to text
 * and back. A shared helper takes a table of values, the expected texts and a parser, and checks
 * each entry both ways along with its position and some near misses. Further tests keep the
 * capability and probe spellings apart and tie the route capabilities to the start of the
 * capability table.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "domain/provider.hpp"

namespace kd = kestrune::domain;

namespace {

// Every value of an enumeration prints its text form, in declared order, and that text (and
// nothing near it) parses back to the same value.
template <class E, std::size_t N, class Parse>
void expect_exact_texts(const std::array<E, N>& values, const std::vector<std::string>& texts, Parse parse) {
    // Must stop here on a mismatch, since the loop indexes texts by the size of values.
    ASSERT_EQ(values.size(), texts.size());
    for (std::size_t i = 0; i < N; ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(kd::as_str(values[i]), texts[i]);
        auto parsed = parse(texts[i]);
        // Guards the dereference below. A failed assertion leaves only this helper, so the caller
        // goes on to its next enumeration.
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, values[i]);
        // Enumerators therefore have to count from 0 without gaps, in table order.
        EXPECT_EQ(static_cast<std::size_t>(*parsed), i) << "declared order";

        std::string upper = texts[i];
        // Works only for texts that begin with a lower-case ASCII letter, as all the lists below
        // do.
        upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
        // For "text", the first probe kind, these are "Text", " text", "text ", "text\n", "tex"
        // and "0": parsing neither trims, folds case, accepts a prefix nor takes the numeric
        // value.
        for (const std::string& near : {upper, " " + texts[i], texts[i] + " ", texts[i] + "\n",
                                        texts[i].substr(0, texts[i].size() - 1), std::to_string(i)}) {
            EXPECT_FALSE(parse(near).has_value()) << "'" << near << "' must not parse";
        }
    }
    EXPECT_FALSE(parse("").has_value());
}

// Adding, renaming or moving a value means changing the list here at the same position.
TEST(DomainEnums, TextFormsAreExactAndOrdered) {
    expect_exact_texts(kd::kProviderProtocols, {"openai", "anthropic"}, kd::parse_provider_protocol);
    expect_exact_texts(kd::kEndpointModes, {"responses", "chat_completions", "messages", "custom"},
                       kd::parse_endpoint_mode);
    expect_exact_texts(kd::kCapabilities,
                       {"text.generate", "vision.input", "vision.describe", "vision.ocr", "vision.detect",
                        "vision.layout", "audio.input", "audio.asr", "audio.event", "video.timeline", "tool.call",
                        "json.schema", "reasoning.effort", "prompt.cache", "streaming", "embedding"},
                       kd::parse_capability);
    expect_exact_texts(kd::kSupportLevels, {"supported", "unsupported", "unknown"}, kd::parse_support_level);
    expect_exact_texts(kd::kCapabilitySources, {"user_declared", "preset", "probe", "runtime_observed"},
                       kd::parse_capability_source);
    expect_exact_texts(kd::kProbeKinds, {"text", "streaming", "tool_call", "json_schema", "vision", "audio"},
                       kd::parse_probe_kind);
    expect_exact_texts(kd::kAgentRoles,
                       {"orchestrator", "coder", "vision", "reviewer", "researcher", "planner", "custom"},
                       kd::parse_agent_role);
    expect_exact_texts(kd::kFallbackPolicies, {"fail", "next_route", "ask_user"}, kd::parse_fallback_policy);
    expect_exact_texts(kd::kCollaborationModes, {"single", "parallel", "pipeline", "debate"},
                       kd::parse_collaboration_mode);
    expect_exact_texts(kd::kDecisionScopes, {"once", "turn", "session", "workspace"}, kd::parse_decision_scope);
}

TEST(DomainEnums, CapabilityAndProbeVocabulariesAreSeparate) {
    auto streaming = kd::parse_capability("streaming");
    ASSERT_TRUE(streaming);
    // Counted from 0, so "streaming" is the fifteenth text in the capability list above.
    EXPECT_EQ(static_cast<int>(*streaming), 14);
    EXPECT_FALSE(kd::parse_capability("Streaming"));
    // Capabilities are spelled with a dot and probe kinds with an underscore, so "tool_call" and
    // "tool.call" each parse in one vocabulary only, while "streaming" is in both.
    EXPECT_FALSE(kd::parse_capability("tool_call"));
    EXPECT_FALSE(kd::parse_capability("json_schema"));
    EXPECT_EQ(kd::parse_probe_kind("tool_call"), kd::ProbeKind::ToolCall);
    EXPECT_FALSE(kd::parse_probe_kind("tool.call"));
    EXPECT_EQ(kd::as_str(kd::Capability::ToolCall), "tool.call");

    EXPECT_EQ(kd::parse_provider_protocol("anthropic"), kd::ProviderProtocol::Anthropic);
    EXPECT_FALSE(kd::parse_provider_protocol("anthropic "));
    EXPECT_FALSE(kd::parse_provider_protocol("OpenAI"));
}

TEST(DomainEnums, RouteCapabilitiesAreTheFirstTwelveCapabilities) {
    ASSERT_EQ(kd::kRouteCapabilities.size(), 12u);
    for (std::size_t i = 0; i < kd::kRouteCapabilities.size(); ++i) {
        // Compares by index, so a capability inserted among the first twelve has to be inserted in
        // the route table as well.
        EXPECT_EQ(kd::route_capability_name(kd::kRouteCapabilities[i]), kd::as_str(kd::kCapabilities[i]));
    }
    // Ties the last route entry to a literal text, where the loop only compares the two tables
    // with each other.
    EXPECT_EQ(kd::route_capability_name(kd::kRouteCapabilities[11]), "json.schema");
    for (auto rc : kd::kRouteCapabilities) {
        // These are the remaining four capabilities, at positions 12 to 15; none may turn up as a
        // route capability.
        for (auto property : {"reasoning.effort", "prompt.cache", "streaming", "embedding"}) {
            EXPECT_NE(kd::route_capability_name(rc), property);
        }
    }
}

}  // namespace
