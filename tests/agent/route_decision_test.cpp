// The route decision as pure functions: the capabilities a message list requires, route
// conditions, the eight checks of every route with their reasons, the candidate entries, the
// decision and its diagnostic lines.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "agent/route_decision.hpp"

namespace kestrune::agent {
namespace {

using domain::Capability;
using domain::RouteCapability;
namespace part = provider::part;

// The ids differ only in their last two digits. kNobody belongs to no candidate, so a route to it
// cannot find its target, and kOtherSource never becomes the source of a context, so a route
// restricted to it cannot match.
const std::string kSource = "0190a000-0000-7000-8000-00000000005a";
const std::string kOtherSource = "0190a000-0000-7000-8000-00000000005b";
const std::string kVisionAgent = "0190a000-0000-7000-8000-0000000000a1";
const std::string kOffAgent = "0190a000-0000-7000-8000-0000000000a2";
const std::string kUnusableAgent = "0190a000-0000-7000-8000-0000000000a3";
const std::string kAudioAgent = "0190a000-0000-7000-8000-0000000000a4";
const std::string kNobody = "0190a000-0000-7000-8000-0000000000ff";

provider::ModelMessage rd_message(provider::MessageRole role, std::vector<provider::ContentPart> parts) {
    return provider::ModelMessage{role, std::move(parts)};
}

// Only the MIME type varies, because it alone decides whether an artifact calls for vision or
// audio input. Passing std::nullopt gives an artifact of unknown type.
part::ArtifactRef rd_artifact(std::optional<std::string> mime) {
    return part::ArtifactRef{"0190a000-0000-7000-8000-0000000000cc", std::move(mime), std::nullopt};
}

part::ToolCall rd_tool_call() {
    return part::ToolCall{"call_1", "file.read", {}};
}

// The two-digit suffix completes the last group of the UUID, so "01" gives an id ending in
// 000000000101. The enabled flag, source id and condition keep their defaults, and the tests rely
// on those defaults letting a route through to the target checks.
db::AgentRoute rd_route(const std::string& id_suffix, const std::string& capability, const std::string& target,
                        int32_t priority = 0) {
    db::AgentRoute r;
    r.id = "0190a000-0000-7000-8000-0000000001" + id_suffix;
    r.capability = capability;
    r.target_agent_id = target;
    r.priority = priority;
    r.max_attempts = 2;
    r.timeout_ms = 30000;
    r.fallback_policy = domain::FallbackPolicy::NextRoute;
    return r;
}

// Agent and model get separate switches because either one being off rules the target out. The
// model name is derived from the agent name, "Eye" becoming "Eye model", and the role is Vision
// whatever the capabilities are. The candidate checks further down compare against both.
RouteCandidate rd_candidate(const std::string& id, const std::string& name, std::vector<Capability> capabilities,
                            bool enabled = true, bool usable = true) {
    RouteCandidate c;
    c.agent_id = id;
    c.agent_name = name;
    c.agent_role = domain::AgentRole::Vision;
    c.agent_enabled = enabled;
    c.model_id = "0190a000-0000-7000-8000-0000000000e1";
    c.model_display_name = name + " model";
    c.model_usable = usable;
    c.capabilities = std::move(capabilities);
    return c;
}

// The expected list starts with TextGenerate, even for no messages. Other capabilities are
// appended when a message first needs them and are not repeated, so the order in each row is part
// of what is compared.
TEST(RouteDecisionTest, RequiredCapabilitiesFollowTheFirstNeedOfEachPart) {
    using R = provider::MessageRole;
    const part::ImageUrl image{"https://example.com/a.png", std::nullopt};
    const part::ImageBase64 inline_image{"image/png", "iVBO"};
    const part::AudioUrl audio{"https://example.com/a.wav", std::nullopt};
    struct Case {
        const char* name;
        std::vector<provider::ModelMessage> messages;
        std::vector<RouteCapability> expected;
    };
    using RC = RouteCapability;
    // In the second row both images ask for vision input but it is listed once, and the artifact
    // adds audio input through its type. The artifact rows pin a case-sensitive prefix of six
    // characters: "image" has five and adds nothing, "image/" is enough, "Image/png" does not
    // count.
    const std::vector<Case> cases = {
        {"no messages", {}, {RC::TextGenerate}},
        {"two images and a wav artifact",
         {rd_message(R::User, {image, inline_image, rd_artifact("audio/wav")})},
         {RC::TextGenerate, RC::VisionInput, RC::AudioInput}},
        {"audio before image keeps that order",
         {rd_message(R::User, {audio}), rd_message(R::User, {part::Text{"and"}, image})},
         {RC::TextGenerate, RC::AudioInput, RC::VisionInput}},
        {"assistant tool call, then an image",
         {rd_message(R::Assistant, {rd_tool_call()}), rd_message(R::User, {image})},
         {RC::TextGenerate, RC::ToolCall, RC::VisionInput}},
        {"the tool call counts after its own message's parts",
         {rd_message(R::Assistant, {rd_tool_call(), audio})},
         {RC::TextGenerate, RC::AudioInput, RC::ToolCall}},
        {"tool calls of user and tool messages add nothing",
         {rd_message(R::User, {rd_tool_call()}), rd_message(R::Tool, {rd_tool_call()})},
         {RC::TextGenerate}},
        {"an assistant message without a tool call adds nothing",
         {rd_message(R::Assistant, {part::Text{"x"}, part::ToolResult{"call_1", "ok", false}})},
         {RC::TextGenerate}},
        {"artifact type shorter than six bytes", {rd_message(R::User, {rd_artifact("image")})}, {RC::TextGenerate}},
        {"artifact type of exactly the prefix", {rd_message(R::User, {rd_artifact("image/")})},
         {RC::TextGenerate, RC::VisionInput}},
        {"artifact type in capitals", {rd_message(R::User, {rd_artifact("Image/png"), rd_artifact("AUDIO/wav")})},
         {RC::TextGenerate}},
        {"artifact without a type, or a video", {rd_message(R::User, {rd_artifact(std::nullopt), rd_artifact("video/mp4")})},
         {RC::TextGenerate}},
    };
    for (const auto& c : cases) EXPECT_EQ(required_capabilities(c.messages), c.expected) << c.name;
}

TEST(RouteDecisionTest, AModelLacksACapabilityItsListDoesNotName) {
    // An empty capability list lacks even text generation; there is no implied minimum for a
    // model.
    EXPECT_TRUE(model_lacks_capability({}, RouteCapability::TextGenerate));
    // The model's list and the queried value come from two different enums, so the check has to
    // pair them up. Streaming is in the list without answering for any of the capabilities queried
    // here.
    const std::vector<Capability> model = {Capability::TextGenerate, Capability::Streaming, Capability::VisionOcr};
    EXPECT_FALSE(model_lacks_capability(model, RouteCapability::TextGenerate));
    EXPECT_FALSE(model_lacks_capability(model, RouteCapability::VisionOcr));
    // A related capability is not the same one.
    EXPECT_TRUE(model_lacks_capability(model, RouteCapability::VisionInput));
    EXPECT_TRUE(model_lacks_capability(model, RouteCapability::JsonSchema));
}

TEST(RouteDecisionTest, ConditionsHoldOnlyForObjectsWhoseTestsPass) {
    RouteContext plain;
    // The repeated image/png shows that duplicate types in a context do no harm to matching.
    plain.mime_types = {"image/png", "image/png", "audio/wav"};
    // The copy differs from plain only in its tag and workspace, so a row whose two expected
    // values differ is decided by one of those two.
    RouteContext tagged = plain;
    tagged.tags = {"review"};
    tagged.workspace = "/work/a";
    // Deeper than the reader accepts: refused as not JSON, not a crash.
    const std::string deep = R"({"x":)" + std::string(300, '[') + std::string(300, ']') + "}";
    struct Case {
        // An owned string is needed here because the deeply nested condition is built at run time.
        std::string condition;
        bool in_plain;
        bool in_tagged;
    };
    // A key only tests something when its value has the expected kind. {"workspace": 3} therefore
    // holds even without a workspace, and a bare string under mime_types is ignored, whereas an
    // empty list is a real test that nothing can pass. Unknown keys are ignored. Tests combine
    // with "and": audio/wav matches in the row with the tag "other", but the tag does not, so the
    // condition fails. The empty string is not an empty object and does not hold.
    const std::vector<Case> cases = {
        {"{}", true, true},
        {"", false, false},
        {"not json", false, false},
        {"null", false, false},
        {"[]", false, false},
        {"3", false, false},
        {R"("mime_types")", false, false},
        {R"({"mime_types": []})", false, false},
        {R"({"mime_types": [1, null, {"a": "image/png"}]})", false, false},
        {R"({"mime_types": "image/png"})", true, true},
        {R"({"mime_types": ["image/jpeg", "audio/wav"]})", true, true},
        {R"({"mime_types": ["IMAGE/PNG"]})", false, false},
        {R"({"tags": ["review"]})", false, true},
        {R"({"tags": []})", false, false},
        {R"({"workspace": 3})", true, true},
        {R"({"workspace": "/work/a"})", false, true},
        {R"({"workspace": "/work/b"})", false, false},
        {R"({"mime_types": ["audio/wav"], "tags": ["other"]})", false, false},
        {R"({"priority": 1, "other": [1]})", true, true},
        {deep, false, false},
    };
    for (const auto& c : cases) {
        // The nested condition is 606 characters long, so the failure message shows only the first
        // 60.
        EXPECT_EQ(route_condition_holds(c.condition, plain), c.in_plain) << c.condition.substr(0, 60);
        EXPECT_EQ(route_condition_holds(c.condition, tagged), c.in_tagged) << c.condition.substr(0, 60);
    }
}

TEST(RouteDecisionTest, ASourceWithEveryCapabilityIsHandledDirectly) {
    RouteContext context;
    // The source lists its capabilities in the opposite order from the required ones, so coverage
    // must not depend on order.
    context.source_capabilities = {Capability::VisionInput, Capability::TextGenerate};
    // A usable candidate and a fitting route are supplied on purpose: the empty rule and candidate
    // lists below then show that routes are not looked at once the source can do everything.
    context.candidates = {rd_candidate(kVisionAgent, "Eye", {Capability::VisionInput})};
    const std::vector<RouteCapability> required = {RouteCapability::TextGenerate, RouteCapability::VisionInput};
    auto evaluation = decide_route({rd_route("01", "vision.input", kVisionAgent)}, context, required);
    EXPECT_EQ(evaluation.required_capabilities, required);
    EXPECT_TRUE(evaluation.evaluated_rules.empty());
    EXPECT_TRUE(evaluation.candidates.empty());
    EXPECT_TRUE(std::holds_alternative<HandleDirectly>(evaluation.decision));
    // Direct handling ends after three lines, without the "decision:" line of the other outcomes.
    // Each list keeps its own order, the source's as stored and the required one as passed in.
    EXPECT_EQ(evaluation.diagnostics, (std::vector<std::string>{
                                          R"(source agent model supports: ["vision.input", "text.generate"])",
                                          R"(required capabilities: ["text.generate", "vision.input"])",
                                          "source agent has all required capabilities",
                                      }));
}

TEST(RouteDecisionTest, WithoutRoutesTheUserIsAskedToAddOne) {
    // The default context has no source capabilities, so both required ones count as missing and
    // both appear in the question.
    auto evaluation = decide_route({}, RouteContext{}, {RouteCapability::TextGenerate, RouteCapability::VisionInput});
    EXPECT_TRUE(evaluation.evaluated_rules.empty());
    EXPECT_TRUE(evaluation.candidates.empty());
    const std::string message =
        R"(Missing capabilities ["text.generate", "vision.input"] but no route configured. Please add a route for these capabilities.)";
    EXPECT_EQ(evaluation.decision, RouteDecision(AskUser{message}));
    // The decision line is JSON, so the quotes around the capability names inside the message
    // appear escaped there, unlike in the message itself.
    EXPECT_EQ(evaluation.diagnostics,
              (std::vector<std::string>{
                  "source agent model supports: []",
                  R"(required capabilities: ["text.generate", "vision.input"])",
                  R"(missing capabilities on source agent: ["text.generate", "vision.input"])",
                  R"(decision: {"kind":"ask_user","message":"Missing capabilities [\"text.generate\", \"vision.input\"] but no route configured. Please add a route for these capabilities."})",
              }));
}

// The checks run in this order: route enabled, source agent, capability missing on the source,
// condition, target found, agent and model switched on, target capability. A route gets the reason
// of the first one it fails, so each row must pass everything before the check it is meant to
// show.
TEST(RouteDecisionTest, EveryRouteIsJudgedByTheFirstCheckItFails) {
    RouteContext context;
    context.source_agent_id = kSource;
    // The source already generates text, which leaves only vision.input missing. Route 03 is
    // turned down for that reason although text.generate is among the required capabilities.
    context.source_capabilities = {Capability::TextGenerate};
    context.mime_types = {"image/png"};
    context.candidates = {
        rd_candidate(kVisionAgent, "Eye", {Capability::VisionInput}),
        rd_candidate(kOffAgent, "Off", {Capability::VisionInput}, false, true),
        rd_candidate(kUnusableAgent, "Tripped", {Capability::VisionInput}, true, false),
        rd_candidate(kAudioAgent, "Ear", {Capability::AudioInput}),
        // A second entry with the first one's id is never the target.
        rd_candidate(kVisionAgent, "Shadow", {}),
    };
    // Takes the route by value and returns the changed copy, so a row can adjust a few fields
    // inside the initializer list.
    auto with = [](db::AgentRoute r, auto change) {
        change(r);
        return r;
    };
    // Position matters: the reasons below are matched by index, and route "11" sits at index 10,
    // which the later checks use directly.
    const std::vector<db::AgentRoute> routes = {
        // Disabled comes first even when later checks fail too.
        with(rd_route("01", "text.generate", kNobody), [](auto& r) {
            r.enabled = false;
            r.source_agent_id = kOtherSource;
        }),
        with(rd_route("02", "vision.input", kVisionAgent), [](auto& r) { r.source_agent_id = kOtherSource; }),
        rd_route("03", "text.generate", kVisionAgent),
        rd_route("04", "Vision.Input", kVisionAgent),
        with(rd_route("05", "vision.input", kVisionAgent), [](auto& r) { r.condition_json = R"({"mime_types": []})"; }),
        with(rd_route("06", "vision.input", kVisionAgent), [](auto& r) { r.condition_json = ""; }),
        rd_route("07", "vision.input", kNobody),
        rd_route("08", "vision.input", kOffAgent, 3),
        rd_route("09", "vision.input", kUnusableAgent, 4),
        rd_route("10", "vision.input", kAudioAgent, 5),
        with(rd_route("11", "vision.input", kVisionAgent, 6), [](auto& r) {
            // Naming the current source passes the source check just as leaving it out does. In
            // the condition the image type matches, and the numeric workspace is not a test at
            // all.
            r.source_agent_id = kSource;
            r.condition_json = R"({"mime_types": ["image/png"], "workspace": 1})";
        }),
        // A second match is evaluated and listed too, but the first one decides.
        with(rd_route("12", "vision.input", kVisionAgent, 7), [](auto& r) { r.timeout_ms.reset(); }),
    };
    auto evaluation = decide_route(routes, context, {RouteCapability::TextGenerate, RouteCapability::VisionInput});

    // One reason per route, in the same order. Capability names are compared as exact text, so
    // 'Vision.Input' is not the missing 'vision.input'. A disabled agent and an unusable model
    // share one reason.
    const std::vector<std::string> reasons = {
        "route disabled",
        "source agent mismatch: route expects Some(" + kOtherSource + "), current is Some(" + kSource + ")",
        R"(capability not missing: route handles 'text.generate', missing: ["vision.input"])",
        R"(capability not missing: route handles 'Vision.Input', missing: ["vision.input"])",
        "condition_json did not match",
        "condition_json did not match",
        "target agent not found",
        "target agent or model is disabled",
        "target agent or model is disabled",
        "target agent model lacks capability 'vision.input'",
        "matched",
        "matched",
    };
    // A fatal assertion, since the loop below indexes the rules by route position and would read
    // past the end of a shorter list.
    ASSERT_EQ(evaluation.evaluated_rules.size(), routes.size());
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const auto& rule = evaluation.evaluated_rules[i];
        EXPECT_EQ(rule.reason, reasons[i]) << i;
        EXPECT_EQ(rule.matched, reasons[i] == "matched") << i;
        EXPECT_EQ(rule.route_id, routes[i].id);
        EXPECT_EQ(rule.capability, routes[i].capability);
        EXPECT_EQ(rule.target_agent_id, routes[i].target_agent_id);
        EXPECT_EQ(rule.priority, routes[i].priority);
        // Both the attempts and the fallback policy are the fixed values from rd_route, carried
        // over even for rejected routes.
        EXPECT_EQ(rule.max_attempts, 2u);
        // The comparison is between optionals, so the cleared timeout of route 12 has to stay
        // empty rather than turn into a number.
        EXPECT_EQ(rule.timeout_ms, routes[i].timeout_ms);
        EXPECT_EQ(rule.fallback_policy, domain::FallbackPolicy::NextRoute);
    }

    // Candidates only for routes that found their target, whatever their verdict.
    struct Expected {
        std::string name;
        bool supports;
        std::size_t route;
    };
    // The last number is an index into routes, so 7 means route "08". The first seven routes give
    // no entry because they fail before or at the target lookup. Eye appears twice, once for each
    // route that reached it.
    const std::vector<Expected> expected = {
        {"Off", true, 7}, {"Tripped", true, 8}, {"Ear", false, 9}, {"Eye", true, 10}, {"Eye", true, 11}};
    ASSERT_EQ(evaluation.candidates.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& c = evaluation.candidates[i];
        EXPECT_EQ(c.agent_name, expected[i].name) << i;
        EXPECT_EQ(c.model_display_name, expected[i].name + " model");
        EXPECT_EQ(c.agent_role, domain::AgentRole::Vision);
        // Support is independent of the on/off switches: Off and Tripped are rejected as targets
        // yet still count as supporting. Nor does Eye's lack of text.generate count against it, as
        // the source already has that.
        EXPECT_EQ(c.supports_required, expected[i].supports) << i;
        EXPECT_EQ(c.missing_capabilities,
                  expected[i].supports ? std::vector<std::string>{} : std::vector<std::string>{"vision.input"});
        EXPECT_EQ(c.route_id, routes[expected[i].route].id);
        EXPECT_EQ(c.priority, routes[expected[i].route].priority);
    }

    // The first matching route, at index 10, supplies the target, the capability and the route id.
    EXPECT_EQ(evaluation.decision, RouteDecision(DelegateRoute{kVisionAgent, "vision.input", routes[10].id}));
    ASSERT_EQ(evaluation.diagnostics.size(), 4u);
    EXPECT_EQ(evaluation.diagnostics[2], R"(missing capabilities on source agent: ["vision.input"])");
    // Compared as text, so the order of the JSON keys is fixed along with their values.
    EXPECT_EQ(evaluation.diagnostics[3], R"(decision: {"kind":"delegate","target_agent_id":")" + kVisionAgent +
                                             R"(","capability":"vision.input","route_id":")" + routes[10].id + R"("})");
}

TEST(RouteDecisionTest, ARouteForOneSourceDoesNotServeAContextWithoutOne) {
    RouteContext context;
    context.candidates = {rd_candidate(kVisionAgent, "Eye", {Capability::VisionInput})};
    auto route = rd_route("01", "vision.input", kVisionAgent);
    // Everything else about this route would fit, so the source restriction alone turns it down. A
    // route without a source id, like most in the previous test, also serves a context that has
    // one.
    route.source_agent_id = kSource;
    auto evaluation = decide_route({route}, context, {RouteCapability::TextGenerate, RouteCapability::VisionInput});
    ASSERT_EQ(evaluation.evaluated_rules.size(), 1u);
    EXPECT_EQ(evaluation.evaluated_rules[0].reason,
              "source agent mismatch: route expects Some(" + kSource + "), current is None");
    // The target id does exist among the candidates, but the source check fails before the lookup,
    // so no entry is made.
    EXPECT_TRUE(evaluation.candidates.empty());
}

TEST(RouteDecisionTest, WithoutAMatchTheQuestionSaysWhatIsMissing) {
    // The same wording as with no routes at all, here expected although a route is configured.
    const std::string no_route =
        R"(Missing capabilities ["vision.input"] but no route configured. Please add a route for these capabilities.)";
    struct Case {
        const char* name;
        RouteCandidate target;
        std::string expected;
    };
    // The answer depends on whether the target has the missing capability, not on whether it is
    // switched on. With the capability but switched off, the user is asked for a route; without
    // it, the text says that no model supports the need, even when the target is disabled as well.
    const std::vector<Case> cases = {
        // The target could serve but is switched off: a route is what is missing.
        {"disabled target with the capability", rd_candidate(kVisionAgent, "Eye", {Capability::VisionInput}, false),
         no_route},
        {"unusable model with the capability",
         rd_candidate(kVisionAgent, "Eye", {Capability::VisionInput}, true, false), no_route},
        {"enabled target without it", rd_candidate(kVisionAgent, "Eye", {Capability::AudioInput}),
         std::string(kNoModelSupportsText)},
        {"disabled target without it", rd_candidate(kVisionAgent, "Eye", {}, false),
         std::string(kNoModelSupportsText)},
    };
    RouteContext context;
    context.source_capabilities = {Capability::TextGenerate};
    for (const auto& c : cases) {
        // Replaces the whole list, so each case sees just its own target and none left over from
        // the previous one.
        context.candidates = {c.target};
        auto evaluation = decide_route({rd_route("01", "vision.input", kVisionAgent)}, context,
                                       {RouteCapability::TextGenerate, RouteCapability::VisionInput});
        EXPECT_EQ(evaluation.decision, RouteDecision(AskUser{c.expected})) << c.name;
    }
}

TEST(RouteDecisionTest, NameListsUseTheQuotedDebugForm) {
    EXPECT_EQ(debug_name_list({}), "[]");
    EXPECT_EQ(debug_name_list({"vision.input"}), R"(["vision.input"])");
    // The input holds a real newline, while the raw string on the right expects a backslash
    // followed by the letter n. Quotes and backslashes inside a name are escaped the same way, so
    // a name cannot break up the list.
    EXPECT_EQ(debug_name_list({"a\"b", "c\\d", "e\nf"}), R"(["a\"b", "c\\d", "e\nf"])");
}

}  // namespace
}  // namespace kestrune::agent
