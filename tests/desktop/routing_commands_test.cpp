// The routing commands through a real dispatcher over a real migrated store: agents, models,
// capability rows, health rows and routes written through the repositories, then simulate_route
// and classify_route_error called by name with JSON arguments as the interface sends them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "db/conversation_seed.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/capability.hpp"
#include "db/repository/provider.hpp"
#include "desktop/commands/routing.hpp"

namespace kestrune::desktop {
namespace {

using domain::Capability;
using test::conversation::exec_sql;
using test::conversation::exec_unchecked;

// The mime type matters as much as the part type: the part type makes vision.input a required
// capability, and image/png is what the condition on the recovering route asks for.
const char* const kImagePart = R"({"type": "image_base64", "mime_type": "image/png", "data": "iVBORw0KGgo="})";

// Builds the routing scene the tests share: seven vision.input routes with priorities 0 to 6,
// nearly all stopped by a different check. The replies list rules by priority, so the expected
// lists in the tests follow the order in which prepare adds the routes. Changing a priority or
// adding a route shifts the indexes used there.
class RoutingCommandsTest : public StoreCommandFixture {
protected:
    // Order matters here: models need the provider's id, agents need a model, and routes need the
    // ids of their agents.
    void prepare() override {
        register_routing(dispatcher);
        db::NewProvider p{"Acme", domain::ProviderProtocol::OpenAi, "http://127.0.0.1:9/v1"};
        p.timeout_ms = 1000;
        auto provider = db::insert_provider(store.pool(), p);
        ASSERT_TRUE(provider) << provider.error().full_text();
        provider_id_ = provider->id;

        // The source model's vision row is stale: it counts as absent.
        source_ = add_agent("Source", {{Capability::TextGenerate, false}, {Capability::VisionInput, true}});
        // The health rows cover three outcomes. An open circuit rules the target out, and so does
        // a stale row even though its circuit is closed. A fresh half_open row, given to
        // Recovering below, still lets the target be chosen.
        tripped_ = add_agent("Tripped", {{Capability::VisionInput, false}}, "open");
        forgotten_ = add_agent("Forgotten", {{Capability::VisionInput, false}}, "closed", true);
        // Has no health row, so it passes the health check and is turned down only because its one
        // vision row is stale.
        stale_eye_ = add_agent("Stale eye", {{Capability::VisionInput, true}});
        recovering_ = add_agent("Recovering", {{Capability::VisionInput, false}}, "half_open");
        eye_ = add_agent("Eye", {{Capability::VisionInput, false}});
        // An agent without a default model. It serves as a source that supports nothing and as the
        // owner of a route that other agents must not use.
        auto idle = db::insert_agent(store.pool(), "Idle", domain::AgentRole::Custom, std::nullopt, std::nullopt);
        ASSERT_TRUE(idle) << idle.error().full_text();
        idle_ = idle->id;

        // Priority 0 puts the disabled route first, so the tests show that a skipped route does
        // not end the search. It points at Eye, which could serve the request, so the switch alone
        // rules it out.
        disabled_route_ = add_route(std::nullopt, "vision.input", eye_, 0);
        exec_sql(store.pool(), "UPDATE agent_routes SET enabled = 0 WHERE id = ?", {disabled_route_});
        // A route with no source agent is open to every source; the ones given source_ or idle_
        // below apply to that agent alone.
        tripped_route_ = add_route(std::nullopt, "vision.input", tripped_, 1);
        forgotten_route_ = add_route(std::nullopt, "vision.input", forgotten_, 2);
        stale_eye_route_ = add_route(source_, "vision.input", stale_eye_, 3);
        recovering_route_ = add_route(source_, "vision.input", recovering_, 4, R"({"mime_types": ["image/png"]})");
        // Its target is able to help and its priority is valid, so only the source agent keeps
        // this route from being used for Source.
        foreign_route_ = add_route(idle_, "vision.input", eye_, 5);
        // The test messages carry no tags, so this condition does not hold. Being last, the route
        // also shows that evaluation goes on after an earlier match.
        tagged_route_ = add_route(std::nullopt, "vision.input", eye_, 6, R"({"tags": ["x"]})");
    }

    // One supported capability for add_agent to store, and whether its row is then marked stale.
    struct CapabilityRow {
        Capability capability;
        bool stale;
    };

    // An agent of the Vision role whose default model ("<name> model") has the given supported
    // capability rows and, when `circuit` is given, a health row.
    std::string add_agent(const std::string& name, const std::vector<CapabilityRow>& rows,
                          const std::string& circuit = "", bool health_stale = false) {
        auto model = db::insert_model(store.pool(), db::NewModel{provider_id_, name + "-key", name + " model"});
        EXPECT_TRUE(model) << model.error().full_text();
        // The failure is already recorded; returning an empty id avoids reading the id of a failed
        // result. ASSERT cannot be used here because the function returns a string.
        if (!model) return {};
        for (const auto& row : rows) {
            EXPECT_TRUE(db::upsert_model_capability(store.pool(), model->id, row.capability,
                                                    domain::SupportLevel::Supported,
                                                    domain::CapabilitySource::UserDeclared, std::nullopt));
            if (row.stale) {
                // The upsert call has no argument for staleness, so the flag is set afterwards, on
                // the row for this model and capability only.
                exec_sql(store.pool(), "UPDATE model_capabilities SET stale = 1 WHERE model_id = ? AND capability = ?",
                         {model->id, std::string(domain::as_str(row.capability))});
            }
        }
        // An unsupported row is never a capability.
        EXPECT_TRUE(db::upsert_model_capability(store.pool(), model->id, Capability::AudioInput,
                                                domain::SupportLevel::Unsupported,
                                                domain::CapabilitySource::UserDeclared, std::nullopt));
        // An empty circuit writes no health row at all, which differs from a stale one: routing
        // accepts a model without a row but turns down a model whose row is stale.
        if (!circuit.empty()) {
            db::ModelHealth health;
            health.model_id = model->id;
            health.circuit_state = circuit;
            health.stale = health_stale;
            EXPECT_TRUE(db::upsert_model_health(store.pool(), health));
        }
        auto agent = db::insert_agent(store.pool(), name, domain::AgentRole::Vision, model->id, std::nullopt);
        EXPECT_TRUE(agent) << agent.error().full_text();
        return agent ? agent->id : std::string();
    }

    // Adds an enabled route and returns its id, or an empty string on failure. Policy, attempts
    // and timeout are the same for all routes; the full rule compared in the image test repeats
    // them as next_route, 2 and 45000.
    std::string add_route(const std::optional<std::string>& source, const std::string& capability,
                          const std::string& target, int32_t priority, const std::string& condition = "") {
        db::NewAgentRoute in;
        in.source_agent_id = source;
        in.capability = capability;
        in.target_agent_id = target;
        in.priority = priority;
        in.fallback_policy = domain::FallbackPolicy::NextRoute;
        in.max_attempts = 2;
        in.timeout_ms = 45000;
        auto route = db::insert_agent_route(store.pool(), in);
        EXPECT_TRUE(route) << route.error().full_text();
        if (!route) return {};
        // The condition is written by a separate update once the route has an id. Without one, the
        // route keeps what the insert stored.
        if (!condition.empty()) {
            exec_sql(store.pool(), "UPDATE agent_routes SET condition_json = ? WHERE id = ?", {condition, route->id});
        }
        return route->id;
    }

    // Wraps one part in one user message. The part is parsed here, so a typing error in a test's
    // JSON throws in the test and does not reach the command as bad input.
    static json messages_with(const std::string& part) {
        return json::array({{{"role", "user"}, {"parts", json::array({json::parse(part)})}}});
    }
    static json text_messages() { return messages_with(R"({"type": "text", "text": "hello"})"); }

    // A null source leaves the sourceAgentId argument out instead of sending it as null. The call
    // must succeed; failures are tested through error_of.
    json simulate(const json& source, const json& messages) {
        json args = {{"messages", messages}};
        if (!source.is_null()) args["sourceAgentId"] = source;
        return ok_value("simulate_route", args);
    }

    // The reasons of the evaluated rules, by route id.
    static std::vector<std::pair<std::string, std::string>> reasons(const json& reply) {
        std::vector<std::pair<std::string, std::string>> out;
        // Keeps the order of the reply, so comparing the result checks the evaluation order as
        // well as the reasons.
        for (const auto& rule : reply["evaluated_rules"]) out.emplace_back(rule["route_id"], rule["reason"]);
        return out;
    }

    std::string provider_id_;
    std::string source_, tripped_, forgotten_, stale_eye_, recovering_, eye_, idle_;
    std::string disabled_route_, tripped_route_, forgotten_route_, stale_eye_route_, recovering_route_,
        foreign_route_, tagged_route_;
};

TEST_F(RoutingCommandsTest, AreDeclaredAsTheCommandTableSays) {
    expect_declared_as_command_table({"simulate_route", "classify_route_error"});
}

TEST_F(RoutingCommandsTest, ASourceWithEveryRequiredCapabilityHandlesTheMessage) {
    const json reply = simulate(source_, text_messages());
    // Nothing is missing, so no route is evaluated and no candidate is listed. Capabilities are
    // spelled text_generate in the field but text.generate in the diagnostics. The source's stale
    // vision row and its unsupported audio row are both absent from the supported list.
    const json expected = {
        {"required_capabilities", {"text_generate"}},
        {"decision", {{"kind", "handle_directly"}}},
        {"evaluated_rules", json::array()},
        {"candidates", json::array()},
        {"diagnostics",
         {R"(source agent model supports: ["text.generate"])", R"(required capabilities: ["text.generate"])",
          "source agent has all required capabilities"}},
    };
    EXPECT_EQ(reply, expected);
    // The source agent's own switch is not consulted; only its model's capability rows are.
    auto agent = db::get_agent(store.pool(), source_);
    // The first test is for the query, the second for whether a row was found; both must hold
    // before the double dereference below.
    ASSERT_TRUE(agent && *agent);
    db::Agent off = **agent;
    off.enabled = false;
    ASSERT_TRUE(db::update_agent_row(store.pool(), off));
    EXPECT_EQ(simulate(source_, text_messages()), expected);
}

TEST_F(RoutingCommandsTest, AnImageIsDelegatedAlongTheFirstRouteThatMatches) {
    const json reply = simulate(source_, messages_with(kImagePart));
    // Source can generate text, so of these two only vision.input is missing and has to be routed.
    EXPECT_EQ(reply["required_capabilities"], json({"text_generate", "vision_input"}));
    // The route that names another source agent is not read at all.
    const std::vector<std::pair<std::string, std::string>> expected_reasons = {
        {disabled_route_, "route disabled"},
        {tripped_route_, "target agent or model is disabled"},
        {forgotten_route_, "target agent or model is disabled"},
        {stale_eye_route_, "target agent model lacks capability 'vision.input'"},
        {recovering_route_, "matched"},
        {tagged_route_, "condition_json did not match"},
    };
    // Six of the seven routes appear. The order is by priority, and the tagged route is still
    // evaluated after the match at priority 4, though it no longer affects the decision.
    EXPECT_EQ(reasons(reply), expected_reasons);
    // Index 4 is the route with priority 4, since the routes with priorities 0 to 3 are all listed
    // before it.
    EXPECT_EQ(reply["evaluated_rules"][4], (json{{"route_id", recovering_route_},
                                                 {"capability", "vision.input"},
                                                 {"target_agent_id", recovering_},
                                                 {"priority", 4},
                                                 {"max_attempts", 2},
                                                 {"timeout_ms", 45000},
                                                 {"fallback_policy", "next_route"},
                                                 {"matched", true},
                                                 {"reason", "matched"}}));
    // A route adds a candidate once its target agent is examined, whether or not that target is
    // accepted. The disabled route and the one whose condition failed stop earlier, which leaves
    // four of the six.
    ASSERT_EQ(reply["candidates"].size(), 4u);
    // Tripped supports everything required and still was not chosen: supports_required speaks of
    // capabilities only, not of circuit state.
    EXPECT_EQ(reply["candidates"][0], (json{{"agent_id", tripped_},
                                            {"agent_name", "Tripped"},
                                            {"agent_role", "vision"},
                                            {"model_display_name", "Tripped model"},
                                            {"supports_required", true},
                                            {"missing_capabilities", json::array()},
                                            {"route_id", tripped_route_},
                                            {"priority", 1}}));
    EXPECT_EQ(reply["candidates"][1]["agent_name"], "Forgotten");
    EXPECT_EQ(reply["candidates"][2]["agent_name"], "Stale eye");
    EXPECT_EQ(reply["candidates"][2]["supports_required"], false);
    EXPECT_EQ(reply["candidates"][2]["missing_capabilities"], json({"vision.input"}));
    EXPECT_EQ(reply["candidates"][3]["agent_name"], "Recovering");
    const json decision = {
        {"kind", "delegate"}, {"target_agent_id", recovering_}, {"capability", "vision.input"}, {"route_id", recovering_route_}};
    EXPECT_EQ(reply["decision"], decision);
    // The decision line is compared as text, so its key order counts: kind, target_agent_id,
    // capability, route_id. A json object dumped with sorted keys would put capability first and
    // fail here.
    EXPECT_EQ(reply["diagnostics"],
              json({R"(source agent model supports: ["text.generate"])",
                    R"(required capabilities: ["text.generate", "vision.input"])",
                    R"(missing capabilities on source agent: ["vision.input"])",
                    R"(decision: {"kind":"delegate","target_agent_id":")" + recovering_ +
                        R"(","capability":"vision.input","route_id":")" + recovering_route_ + R"("})"}));
    // Ids in any accepted form name the same agent.
    std::string upper = source_;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The id is sent in upper case inside braces, and the whole reply must be equal, so the parsed
    // agent is used and the given spelling appears nowhere in the answer.
    EXPECT_EQ(simulate("{" + upper + "}", messages_with(kImagePart)), reply);
}

TEST_F(RoutingCommandsTest, WithoutAMatchTheUserIsAsked) {
    // A target that lacks the capability was among the candidates.
    ASSERT_TRUE(db::delete_agent_route(store.pool(), recovering_route_));
    // With the only matching route gone, Tripped, Forgotten and Stale eye are still candidates.
    // That selects this message; the one below is for an empty candidate list.
    EXPECT_EQ(simulate(source_, messages_with(kImagePart))["decision"],
              (json{{"kind", "ask_user"},
                    {"message",
                     "No agent model supports the required capability. Please configure a model with the needed "
                     "capability."}}));
    // No route serves audio: every route is evaluated and none reached a target.
    const json audio = simulate(source_, messages_with(R"({"type": "audio_base64", "mime_type": "audio/wav", "data": "UklG"})"));
    // Every model has an audio row marked unsupported, and audio is still reported as missing, so
    // a row's existence alone does not count as support.
    EXPECT_EQ(audio["required_capabilities"], json({"text_generate", "audio_input"}));
    // Seven routes, less the deleted one and the one belonging to Idle, leave five. All are for
    // vision.input, so none gets as far as a target agent, and the candidates stay empty.
    EXPECT_EQ(audio["evaluated_rules"].size(), 5u);
    EXPECT_TRUE(audio["candidates"].empty());
    EXPECT_EQ(audio["decision"],
              (json{{"kind", "ask_user"},
                    {"message",
                     R"(Missing capabilities ["audio.input"] but no route configured. Please add a route for these capabilities.)"}}));
}

TEST_F(RoutingCommandsTest, WithoutASourceEveryRouteIsReadAndNothingIsSupported) {
    // Three kinds of source with the same result: none given, a well-formed id that no agent has,
    // and an agent without a default model. An unknown source is therefore not an error.
    for (const json& source : {json(nullptr), json("0190a000-0000-7000-8000-00000000dead"), json(idle_)}) {
        const json reply = simulate(source, messages_with(kImagePart));
        EXPECT_EQ(reply["diagnostics"][0], "source agent model supports: []") << source;
        EXPECT_EQ(reply["diagnostics"][2], R"(missing capabilities on source agent: ["text.generate", "vision.input"])");
    }
    const json reply = simulate(nullptr, messages_with(kImagePart));
    // All seven routes are listed now, including the one owned by Idle. Stale eye's route reports
    // the source mismatch instead of the lacking capability, so the source is checked before the
    // target. A mismatch also stops the recovering route, which would otherwise have matched.
    const std::vector<std::pair<std::string, std::string>> expected_reasons = {
        {disabled_route_, "route disabled"},
        {tripped_route_, "target agent or model is disabled"},
        {forgotten_route_, "target agent or model is disabled"},
        {stale_eye_route_, "source agent mismatch: route expects Some(" + source_ + "), current is None"},
        {recovering_route_, "source agent mismatch: route expects Some(" + source_ + "), current is None"},
        {foreign_route_, "source agent mismatch: route expects Some(" + idle_ + "), current is None"},
        {tagged_route_, "condition_json did not match"},
    };
    EXPECT_EQ(reasons(reply), expected_reasons);
}

TEST_F(RoutingCommandsTest, ConditionsSeeTheTypesOfEveryPart) {
    // The route now wants image/jpeg while the message holds image/png, so the one route that
    // matched before no longer does.
    exec_sql(store.pool(), "UPDATE agent_routes SET condition_json = ? WHERE id = ?",
             {std::string(R"({"mime_types": ["image/jpeg"]})"), recovering_route_});
    EXPECT_EQ(reasons(simulate(source_, messages_with(kImagePart)))[4].second, "condition_json did not match");
    // A second message with a JPEG artifact brings its type in.
    json messages = messages_with(kImagePart);
    // The JPEG arrives in a different message and as a different kind of part. Types are gathered
    // over all messages, giving png and jpeg, and one type in common with the condition is enough.
    // The test stores no such artifact, so the type is taken from the part itself.
    messages.push_back(json::parse(
        R"({"role": "user", "parts": [{"type": "artifact_ref", "artifact_id": "0190a000-0000-7000-8000-0000000000cc", "mime_type": "image/jpeg", "filename": null}]})"));
    const json reply = simulate(source_, messages);
    EXPECT_EQ(reasons(reply)[4].second, "matched");
    EXPECT_EQ(reply["decision"]["route_id"], recovering_route_);
}

TEST_F(RoutingCommandsTest, BadInputFailsWithASentence) {
    // The id is refused before any query: the broken model row below would fail one.
    exec_unchecked(store.pool(), "UPDATE agents SET default_model_id = '0190a000-0000-7000-8000-0000000000ee' WHERE id = ?",
                   {idle_});
    // The expected text comes from parse_id itself, so the test requires the command to pass that
    // error on unchanged without fixing its wording. The check below guards against two empty
    // strings comparing equal.
    const std::string parse_text = parse_id("not-a-uuid").error().full_text();
    EXPECT_FALSE(parse_text.empty());
    EXPECT_EQ(error_of("simulate_route", {{"sourceAgentId", "not-a-uuid"}, {"messages", json::array()}}), parse_text);
    // An agent whose default model row is gone fails the whole simulation, target of a route or not.
    EXPECT_EQ(error_of("simulate_route", {{"sourceAgentId", source_}, {"messages", text_messages()}}),
              "model not found for agent Idle");
    // Without a source the same error appears, so the agents' models are looked up even when no
    // agent was named.
    EXPECT_EQ(error_of("simulate_route", {{"messages", text_messages()}}), "model not found for agent Idle");

    // The key is the argument the error must blame, which is not always the first one in the call.
    struct Case {
        const char* command;
        json args;
        const char* key;
    };
    // Each case has a single fault, so the blamed argument is unambiguous. The retry count must
    // fit 32 unsigned bits: -1 is below the range, and 4294967296 is one above the largest value,
    // 4294967295. The string "3" is not converted to a number, and an explicit null for the error
    // is refused just like a missing one.
    const std::vector<Case> cases = {
        {"simulate_route", json::object(), "messages"},
        {"simulate_route", {{"messages", {{{"role", "user"}}}}}, "messages"},
        {"simulate_route", {{"messages", {{{"role", "system"}, {"parts", json::array()}}}}}, "messages"},
        {"simulate_route", {{"messages", {{{"role", "user"}, {"parts", {{{"type", "video"}}}}}}}}, "messages"},
        {"simulate_route", {{"messages", json::array()}, {"sourceAgentId", 7}}, "sourceAgentId"},
        {"classify_route_error", {{"currentRetry", 0}}, "error"},
        {"classify_route_error", {{"error", "x"}}, "currentRetry"},
        {"classify_route_error", {{"error", "x"}, {"currentRetry", -1}}, "currentRetry"},
        {"classify_route_error", {{"error", "x"}, {"currentRetry", 4294967296LL}}, "currentRetry"},
        {"classify_route_error", {{"error", "x"}, {"currentRetry", "3"}}, "currentRetry"},
        {"classify_route_error", {{"error", nullptr}, {"currentRetry", 0}}, "error"},
    };
    for (const auto& c : cases) {
        const std::string prefix =
            std::string("invalid args `") + c.key + "` for command `" + c.command + "`: ";
        // Only the fixed start is compared, because the detail after the colon depends on the
        // fault. Taking substr from position 0 is valid for a shorter message too, which then
        // simply fails to match.
        EXPECT_EQ(error_of(c.command, c.args).substr(0, prefix.size()), prefix) << c.args;
    }
}

TEST_F(RoutingCommandsTest, AStoreErrorIsTheCommandsAnswer) {
    // The route with the last priority gets a policy name that cannot be read back. One such row
    // fails the whole command instead of being skipped.
    exec_unchecked(store.pool(), "UPDATE agent_routes SET fallback_policy = 'sometimes' WHERE id = ?", {tagged_route_});
    // No source is given, so text.generate counts as missing and the routes are needed even for a
    // plain text message.
    const std::string error = error_of("simulate_route", {{"messages", text_messages()}});
    EXPECT_NE(error.find("invalid fallback_policy"), std::string::npos) << error;
}

TEST_F(RoutingCommandsTest, RouteErrorsAreClassifiedWithTheDefaultPolicy) {
    struct Case {
        const char* error;
        uint32_t retry;
        json expected;
    };
    // For HTTP 429, counts 0 to 2 are retried and 3 gives up, with the same 5000 ms wait at 0 and
    // at 2, so the delay does not grow. "Rate Limit" shows that matching ignores letter case. An
    // empty error falls back to a 2000 ms retry, while a lacking capability moves to the next
    // candidate at once. The last case is the largest accepted count; adding one to it in 32 bits
    // would wrap to 0 and look like a first try.
    const std::vector<Case> cases = {
        {"HTTP 429", 2, {{"action", "retry"}, {"delay_ms", 5000}}},
        {"HTTP 429", 3, {{"action", "give_up"}}},
        {"Rate Limit", 0, {{"action", "retry"}, {"delay_ms", 5000}}},
        {"request timed out", 0, {{"action", "retry"}, {"delay_ms", 10000}}},
        {"status 502", 0, {{"action", "retry"}, {"delay_ms", 2000}}},
        {"capability not supported", 0, {{"action", "next_candidate"}}},
        {"", 0, {{"action", "retry"}, {"delay_ms", 2000}}},
        {"anything", 4294967295u, {{"action", "give_up"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok_value("classify_route_error", {{"error", c.error}, {"currentRetry", c.retry}}), c.expected)
            << c.error;
    }
}

}  // namespace
}  // namespace kestrune::desktop
