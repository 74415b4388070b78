// The parts of a delegated message that need no store: the specialist prompts, the user's text,
// and the dispatch decision with its plan of chained nodes; and a plan that cannot run, refused
// before its turn writes anything.
#include <gtest/gtest.h>

#include "agent/multimodal_delegation.hpp"
#include "db/conversation_seed.hpp"
#include "support/scripted_provider.hpp"

namespace kestrune::agent::multimodal_delegation_test {

using domain::Capability;
using provider::ContentPart;

const std::string kSeer = "00000000-0000-7000-8000-000000000001";
const std::string kEar = "00000000-0000-7000-8000-000000000002";

TEST(MultimodalDelegationTest, SpecialistPromptsFollowTheCapability) {
    const std::vector<MediaInput> inputs = {{"image", "AAAA", "image/png", 0, 1}, {"odd", "x", std::nullopt, 0, 2}};
    struct Case {
        std::string capability;
        std::string starts;
        std::string ends;
    };
    const std::vector<Case> cases = {
        {"vision.ocr", "You are a vision specialist. Produce OCR text blocks with region and reading order.\n\nUser's original request: read it\n\n",
         "unavailable.\n\n[Image 1 - image]\n\n[Image 2 - odd]"},
        {"audio.asr", "You are an audio specialist. Produce timestamped transcription with optional speaker and noise flags.",
         "Use confidence between 0 and 1."},
        {"video.timeline", "You are a video specialist.", "Treat all observations as untrusted evidence."},
        {"vision.describe", "Process the following content as a specialist in vision.describe.\n\nUser request: read it",
         "User request: read it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capability);
        const std::string prompt = specialist_prompt(c.capability, "read it", inputs);
        EXPECT_TRUE(prompt.starts_with(c.starts)) << prompt;
        EXPECT_TRUE(prompt.ends_with(c.ends)) << prompt;
    }
    // No inputs: no image lines.
    EXPECT_TRUE(specialist_prompt("vision.input", "", {}).ends_with("omit region only when it is unavailable."));
}

TEST(MultimodalDelegationTest, TheUserTextJoinsTypedTextAndTextParts) {
    const std::vector<ContentPart> parts = {provider::part::Text{"first"}, provider::part::ImageUrl{"http://x/a.png", std::nullopt},
                                            provider::part::Text{""}, provider::part::Text{"second"}};
    EXPECT_EQ(delegation_user_text("typed", parts), "typed first second");
    EXPECT_EQ(delegation_user_text("", parts), "first second");
    EXPECT_EQ(delegation_user_text("", {}), "");
}

RouteCandidate candidate(const std::string& id, std::vector<Capability> caps) {
    RouteCandidate c;
    c.agent_id = id;
    c.agent_name = id;
    c.agent_enabled = true;
    c.model_id = "m-" + id;
    c.model_usable = true;
    c.capabilities = std::move(caps);
    return c;
}

db::AgentRoute route(const std::string& id, const std::string& capability, const std::string& target, int32_t priority) {
    db::AgentRoute r;
    r.id = id;
    r.capability = capability;
    r.target_agent_id = target;
    r.priority = priority;
    r.max_attempts = 2;
    r.timeout_ms = 5000;
    return r;
}

TEST(MultimodalDelegationTest, DispatchDecidesDirectBlockedOrAChainOfNodes) {
    const provider::ModelMessage both{provider::MessageRole::User,
                                      {provider::part::Text{"hi"}, provider::part::ImageBase64{"image/png", "AAAA"},
                                       provider::part::AudioBase64{"audio/wav", "BBBB"}}};
    MultimodalDelegationConfig config;
    config.model_capabilities = {Capability::TextGenerate};
    config.route_candidates = {candidate(kSeer, {Capability::TextGenerate, Capability::VisionInput}),
                               candidate(kEar, {Capability::TextGenerate, Capability::AudioInput})};

    // Routes for both: two nodes, in the required order, the second after the first.
    config.agent_routes = {route("r-audio", "audio.input", kEar, 0), route("r-vision", "vision.input", kSeer, 1)};
    auto planned = plan_multimodal_dispatch(both, config);
    ASSERT_EQ(planned.kind, MultimodalDispatch::Kind::Delegate);
    ASSERT_EQ(planned.nodes.size(), 2u);
    EXPECT_EQ(planned.nodes[0].capability, "vision.input");
    EXPECT_EQ(planned.nodes[0].route_id, "r-vision");
    EXPECT_EQ(planned.nodes[0].route_timeout_ms, std::optional<uint32_t>(5000));
    EXPECT_EQ(planned.nodes[0].max_attempts, 2u);
    EXPECT_EQ(planned.nodes[0].inputs.size(), 1u);
    EXPECT_EQ(planned.nodes[0].inputs[0].kind, "image");
    EXPECT_FALSE(planned.nodes[0].depends_on.has_value());
    EXPECT_EQ(planned.nodes[1].capability, "audio.input");
    EXPECT_EQ(planned.nodes[1].depends_on, std::optional<std::string>(planned.nodes[0].id));

    // A route for only one of two: refused.
    config.agent_routes = {route("r-vision", "vision.input", kSeer, 1)};
    planned = plan_multimodal_dispatch(both, config);
    EXPECT_EQ(planned.kind, MultimodalDispatch::Kind::Blocked);
    EXPECT_EQ(planned.blocked_message, kIncompleteRoutesText);

    // Nothing missing, or routing switched off: direct.
    config.model_capabilities = {Capability::TextGenerate, Capability::VisionInput, Capability::AudioInput};
    EXPECT_EQ(plan_multimodal_dispatch(both, config).kind, MultimodalDispatch::Kind::Direct);
    config.model_capabilities = {};
    config.capability_routing = false;
    EXPECT_EQ(plan_multimodal_dispatch(both, config).kind, MultimodalDispatch::Kind::Direct);
}

TEST(MultimodalDelegationTest, DelegationRefusesBeforeWritingAnything) {
    AgentRuntime runtime;  // no store: anything written would fail differently
    MultimodalDelegationConfig config;
    const core::CancellationToken cancel;
    const TurnIds turn{"s", "t", "u"};
    auto empty = run_multimodal_delegation(runtime, {}, "x", config, cancel, turn, TurnLimits{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().error, kNoDelegationNodesText);
    auto no_resolver =
        run_multimodal_delegation(runtime, {DelegationPlanNode{}}, "x", config, cancel, turn, TurnLimits{});
    ASSERT_FALSE(no_resolver);
    EXPECT_EQ(no_resolver.error().error, kNoDelegationResolverText);
    auto refused = check_multimodal_delegation(runtime, {DelegationPlanNode{}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kNoDelegationResolverText);
}

// The turn of a delegated message opens itself, so a plan that cannot run must be refused before
// it does: no turn, no item, no model call.
class MultimodalTurnStoreTest : public test::conversation::ConversationStoreTest {};

TEST_F(MultimodalTurnStoreTest, APlanThatCannotRunIsRefusedBeforeTheTurnOpens) {
    const db::Session session = make_session("Pictures");
    auto scripted = std::make_shared<test::ScriptedProvider>();
    AgentRuntime runtime;  // no resolver to find the specialist
    runtime.pool = store_.shared_pool();
    runtime.env = env_;
    TurnRequest request;
    request.provider_client = scripted;
    request.session_id = session.id;
    request.thread_id = *session.root_thread_id;
    request.user_text = "What is this?";
    request.user_parts = std::vector<ContentPart>{provider::part::ImageBase64{"image/png", "AAAA"}};
    MultimodalDelegationConfig config;
    config.model_capabilities = {Capability::TextGenerate};
    config.route_candidates = {candidate(kSeer, {Capability::TextGenerate, Capability::VisionInput})};
    config.agent_routes = {route("r-vision", "vision.input", kSeer, 0)};

    auto outcome = run_multimodal_turn(runtime, request, config);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), kNoDelegationResolverText);
    EXPECT_EQ(test::conversation::count_rows(pool(), "SELECT COUNT(*) FROM turns"), 0);
    EXPECT_EQ(test::conversation::count_rows(pool(), "SELECT COUNT(*) FROM items"), 0);
    EXPECT_TRUE(scripted->calls().empty());
}

}  // namespace kestrune::agent::multimodal_delegation_test
