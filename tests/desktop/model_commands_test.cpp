/*
 * Checks which model settings are accepted, how they are normalised when stored, and what a
 * create, update, clone or delete changes besides the model row. The ModelValidation tests call
 * the agent validators directly with tables of inputs. The ModelCommandsTest tests go through the
 * bridge commands, then read the result back from the replies, from the db functions or with SQL
 * counts on the same store. Refusals are checked twice over: by their error text, and by the rows
 * or lists staying as they were. Steps within a test build on each other, since names, revisions
 * and default models depend on what earlier calls stored.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/default_agent.hpp"
#include "agent/provider_validation.hpp"
#include "catalogue_commands_fixture.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/capability.hpp"
#include "db/repository/provider.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;

// Starts each test with one provider per protocol, because the endpoint modes a model may use
// depend on its provider's protocol. No model or agent exists yet, which the zero counts and the
// "Default" agent checks rely on.
class ModelCommandsTest : public CatalogueCommandsTest {
protected:
    void SetUp() override {
        CatalogueCommandsTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the provider calls would run on a half-built fixture.
        if (HasFatalFailure()) return;
        openai_id = make_provider({}, "Oa")["id"];
        anthropic_id = make_provider({{"protocol", "anthropic"}}, "An")["id"];
    }

    // Reads the rows from the database instead of through list_model_capabilities, so a test sees
    // what was stored. A failed read is recorded with EXPECT, as ASSERT cannot be used in a
    // function that returns a value, and gives an empty list that the caller's size check then
    // stops on.
    std::vector<db::ModelCapability> verdicts(const std::string& model_id) {
        auto rows = db::select_model_capabilities(store.pool(), model_id);
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<db::ModelCapability>{};
    }

    std::string openai_id;
    std::string anthropic_id;
};

// The expected text also selects the check: empty means accepted, an ending of ": " means only the
// start must match, and anything else must match in full.
TEST(ModelValidation, RequestOverrideRules) {
    // Protected names are matched by exact case and only at the top level, so "Model" and a nested
    // "model" pass. The value does not matter: a null model is refused too. When two protected
    // fields are present one is reported, here model, although stream comes first in the text. An
    // absent text is accepted, but an empty one is not JSON and fails.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, ""},
        {"{}", ""},
        {R"({"temperature":0.2})", ""},
        {R"({"Model":"x"})", ""},
        {R"({"extra":{"model":"x"}})", ""},
        {R"({"stream":false})", "request override cannot replace protected field: stream"},
        {R"({"stream":1,"model":null})", "request override cannot replace protected field: model"},
        {R"({"input":[]})", "request override cannot replace protected field: input"},
        {"null", "request overrides must be a JSON object"},
        {"[]", "request overrides must be a JSON object"},
        {"\"s\"", "request overrides must be a JSON object"},
        {"", "request overrides JSON: "},
    };
    for (const auto& [text, expected] : cases) {
        auto result = agent::validate_request_overrides(text);
        if (expected.empty()) {
            EXPECT_TRUE(result) << text.value_or("<none>");
        } else if (expected.ends_with(": ")) {
            // What follows the prefix is detail about the parse failure, so the test does not tie
            // itself to that wording.
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().full_text().starts_with(expected)) << result.error().full_text();
        } else {
            // Dereferencing text is fine here: the one case without a text expects no error and
            // took the first branch.
            ASSERT_FALSE(result) << *text;
            EXPECT_EQ(result.error().full_text(), expected);
        }
    }
}

TEST(ModelValidation, EndpointModesPerProtocol) {
    using domain::EndpointMode;
    using domain::ProviderProtocol;
    // Both protocols are crossed with the four modes. Custom is the only mode they share;
    // responses and chat_completions belong to openai, messages to anthropic.
    const std::vector<std::tuple<ProviderProtocol, EndpointMode, bool>> cases = {
        {ProviderProtocol::OpenAi, EndpointMode::Responses, true},
        {ProviderProtocol::OpenAi, EndpointMode::ChatCompletions, true},
        {ProviderProtocol::OpenAi, EndpointMode::Custom, true},
        {ProviderProtocol::OpenAi, EndpointMode::Messages, false},
        {ProviderProtocol::Anthropic, EndpointMode::Messages, true},
        {ProviderProtocol::Anthropic, EndpointMode::Custom, true},
        {ProviderProtocol::Anthropic, EndpointMode::Responses, false},
        {ProviderProtocol::Anthropic, EndpointMode::ChatCompletions, false},
    };
    for (const auto& [protocol, mode, allowed] : cases) {
        EXPECT_EQ(static_cast<bool>(agent::validate_endpoint_mode_for_protocol(protocol, mode)), allowed);
    }
    // The whole sentence is fixed once here and again by the update test; the create test matches
    // only its beginning.
    EXPECT_EQ(
        agent::validate_endpoint_mode_for_protocol(ProviderProtocol::OpenAi, EndpointMode::Messages)
            .error()
            .full_text(),
        "endpoint_mode 'messages' is not allowed for protocol 'openai' (openai: responses|chat_completions|custom; "
        "anthropic: messages|custom)");
}

// Covers two stages of refusal: values that decode but break a rule, and values that do not decode
// at all. Neither may leave a model, a verdict or an agent behind.
TEST_F(ModelCommandsTest, RefusedCreateWritesNothing) {
    struct Case {
        json extra;
        std::string expected;  // a text ending in ": " is a prefix
    };
    // A rate of 0 is refused, so the lower bound is exclusive despite the word "between". A
    // malformed provider id and a well-formed but unknown one get different errors. In the
    // "Vision.Input" case the first capability is valid, so the closing counts also show that it
    // is not stored when a later one fails. An empty source is an error and is not treated as left
    // out.
    const std::vector<Case> cases = {
        {{{"request_overrides_json", R"({"stream":true})"}}, "request override cannot replace protected field: stream"},
        {{{"request_headers_json", "   "}}, "custom headers JSON: "},
        {{{"requests_per_second", 0}}, "requests_per_second must be finite and between 0 and 100000"},
        {{{"requests_per_second", 100000.5}}, "requests_per_second must be finite and between 0 and 100000"},
        {{{"provider_id", "nope"}}, "invalid "},
        {{{"endpoint_mode", "Responses"}}, "invalid endpoint_mode: Responses"},
        {{{"provider_id", "0190b5e4-0000-7000-8000-000000000000"}}, "provider not found"},
        {{{"endpoint_mode", "messages"}}, "endpoint_mode 'messages' is not allowed for protocol 'openai'"},
        {{{"provider_id", anthropic_id}, {"endpoint_mode", "responses"}},
         "endpoint_mode 'responses' is not allowed for protocol 'anthropic'"},
        {{{"capabilities", json::array({{{"capability", "streaming"}, {"support_level", "supported"}},
                                        {{"capability", "Vision.Input"}, {"support_level", "supported"}}})}},
         "invalid capability: Vision.Input"},
        {{{"capabilities", json::array({{{"capability", "vision.input"}, {"support_level", "yes"}}})}},
         "invalid support_level: yes"},
        {{{"capabilities",
           json::array({{{"capability", "vision.input"}, {"support_level", "supported"}, {"source", ""}}})}},
         "invalid capability source"},
    };
    for (const auto& c : cases) {
        json input = {{"provider_id", openai_id},
                      {"model_key", "k"},
                      {"display_name", "K"},
                      {"endpoint_mode", "chat_completions"}};
        // The four fields above already form a complete request; update() replaces those of the
        // same name, such as provider_id, and adds the rest, so the refusal comes from the case's
        // own values.
        input.update(c.extra);
        const std::string error = error_of("create_model", {{"input", input}});
        // Each expected text is compared as a prefix, which lets the endpoint_mode cases leave out
        // the list of allowed modes.
        EXPECT_TRUE(error.starts_with(c.expected)) << c.extra.dump() << " -> " << error;
    }
    // These fail while the arguments are decoded, before the model rules run, hence the other
    // error prefix. 4294967296 is 2^32, one more than the largest token limit the next test
    // stores. A null capabilities list is refused, although leaving the field out is allowed.
    for (const json& bad :
         {json{{"context_window_tokens", -1}}, json{{"context_window_tokens", 1.5}},
          json{{"max_output_tokens", 4294967296}}, json{{"capabilities", nullptr}}, json{{"model_key", 5}}}) {
        json input = {{"provider_id", openai_id},
                      {"model_key", "k"},
                      {"display_name", "K"},
                      {"endpoint_mode", "chat_completions"}};
        input.update(bad);
        EXPECT_TRUE(error_of("create_model", {{"input", input}}).starts_with("invalid args `input`")) << bad;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM models"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM model_capabilities"), 0);
    // Agents are counted because a successful create also makes a "Default" agent when there is
    // none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM agents"), 0);
}

// Shows which values are adjusted instead of refused, and how the verdicts sent by the caller
// combine with the presets.
TEST_F(ModelCommandsTest, CreateStoresSettingsAndVerdicts) {
    const json model = make_model(
        openai_id,
        {{"max_parallelism", 0},
         {"requests_per_second", 3},
         {"context_window_tokens", 4294967295u},
         {"request_headers_json", "  {}  "},
         {"notes", "  hello \n"},
         {"endpoint_path", ""},
         {"capabilities",
          json::array({{{"capability", "streaming"}, {"support_level", "unsupported"}, {"source", "probe"}},
                       {{"capability", "vision.input"}, {"support_level", "supported"}, {"confidence", 0.9}}})}});
    // Zero is raised to the minimum of 1, while a zero requests_per_second is an error.
    EXPECT_EQ(model["max_parallelism"], 1);
    EXPECT_EQ(model["requests_per_second"], 3.0);
    EXPECT_EQ(model["context_window_tokens"], 4294967295u);
    // The text is trimmed before it is stored. A text of blanks only is refused on create but
    // clears the field on update.
    EXPECT_EQ(model["request_headers_json"], "{}");
    EXPECT_EQ(model["notes"], "hello");
    // An empty path is kept as an empty string and not turned into null; the difference counts for
    // the duplicate check below.
    EXPECT_EQ(model["endpoint_path"], "");
    EXPECT_EQ(model["enabled"], true);
    // Fixes the shape of the reply: adding or removing a field means changing this number.
    EXPECT_EQ(model.size(), 17u);

    // Two verdicts were sent but three come back, because create adds presets for streaming and
    // text.generate by itself.
    const json caps = ok_value("list_model_capabilities", {{"modelId", model["id"]}});
    ASSERT_EQ(caps.size(), 3u);
    // Ascending dotted names: streaming, text.generate, vision.input.
    EXPECT_EQ(caps[0]["capability"], "streaming");
    EXPECT_EQ(caps[0]["support_level"], "unsupported");
    EXPECT_EQ(caps[0]["source"], "probe");
    // The preset was written first and the caller's verdict then replaced it, which makes this the
    // second revision.
    EXPECT_EQ(caps[0]["revision"], 2);
    // Commands take the dotted name text.generate, but replies spell it with an underscore.
    EXPECT_EQ(caps[1]["capability"], "text_generate");
    EXPECT_EQ(caps[1]["source"], "preset");
    EXPECT_EQ(caps[1]["confidence"], 1.0);
    EXPECT_EQ(caps[2]["capability"], "vision_input");
    EXPECT_EQ(caps[2]["source"], "user_declared");
    // Confidence passes through a float, so 0.9 comes back as the double nearest to 0.9f, about
    // 0.89999998, and a comparison with plain 0.9 would fail.
    EXPECT_EQ(caps[2]["confidence"].get<double>(), static_cast<double>(0.9f));

    // Another model with the same key, mode and a null path is allowed; the same non-null path is not.
    make_model(openai_id, {{"display_name", "Twin"}});
    make_model(openai_id, {{"endpoint_path", "/p"}});
    // "alpha-1" is the key make_model uses by default, so this repeats the provider, key, mode and
    // path of the model just made. The different display name does not avoid the clash.
    EXPECT_FALSE(call("create_model", {{"input",
                                        {{"provider_id", openai_id},
                                         {"model_key", "alpha-1"},
                                         {"display_name", "X"},
                                         {"endpoint_mode", "chat_completions"},
                                         {"endpoint_path", "/p"}}}})
                     .ok);
}

// Follows one set of agents through several creates, so the order of the steps matters: each part
// starts from the agents and default models the one before it left.
TEST_F(ModelCommandsTest, CreateGivesTheFirstEnabledAgentADefaultModel) {
    // No agent: "Default" is created with the nine tools.
    const json first = make_model(openai_id);
    auto agents = db::select_agents(store.pool());
    ASSERT_TRUE(agents);
    ASSERT_EQ(agents->size(), 1u);
    EXPECT_EQ((*agents)[0].name, "Default");
    EXPECT_EQ((*agents)[0].role, domain::AgentRole::Coder);
    EXPECT_EQ((*agents)[0].default_model_id, first["id"].get<std::string>());
    auto grants = db::list_agent_tool_grants(store.pool(), (*agents)[0].id);
    ASSERT_TRUE(grants);
    EXPECT_EQ(grants->size(), agent::kDefaultAgentTools.size());

    // The enabled agent already has a model: nothing changes.
    make_model(openai_id, {{"model_key", "beta"}});
    agents = db::select_agents(store.pool());
    EXPECT_EQ(agents->size(), 1u);
    EXPECT_EQ((*agents)[0].default_model_id, first["id"].get<std::string>());

    // Disabled agents are passed over; the first enabled one without a model takes the new one.
    db::Agent off = (*agents)[0];
    // With "Default" switched off, the Helper added next is the only enabled agent and has no
    // model yet.
    off.enabled = false;
    ASSERT_TRUE(db::update_agent_row(store.pool(), off));
    auto helper = db::insert_agent(store.pool(), "Helper", domain::AgentRole::Reviewer, std::nullopt, std::nullopt);
    ASSERT_TRUE(helper);
    const json third = make_model(openai_id, {{"model_key", "gamma"}});
    auto got = db::get_agent(store.pool(), helper->id);
    // The outer test is for a failed query, the inner one for a missing row.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->default_model_id, third["id"].get<std::string>());
    auto helper_grants = db::list_agent_tool_grants(store.pool(), helper->id);
    // Helper receives the model but no tools; the default grants go to the "Default" agent only.
    EXPECT_TRUE(helper_grants && helper_grants->empty());

    // A "Default" agent that lost its grants gets them back when it is chosen.
    ASSERT_TRUE(store.pool().execute("DELETE FROM agent_tool_grants"));
    // Removing Helper and enabling "Default" again leaves a single candidate for
    // ensure_default_agent.
    ASSERT_TRUE(db::delete_agent(store.pool(), helper->id));
    off.enabled = true;
    ASSERT_TRUE(db::update_agent_row(store.pool(), off));
    auto chosen = agent::ensure_default_agent(store.pool(), third["id"].get<std::string>());
    ASSERT_TRUE(chosen) << chosen.error().full_text();
    EXPECT_EQ(chosen->id, off.id);
    // The agent already has a default model, so the third model passed in does not replace it.
    EXPECT_EQ(chosen->default_model_id, first["id"].get<std::string>());
    grants = db::list_agent_tool_grants(store.pool(), off.id);
    EXPECT_EQ(grants->size(), agent::kDefaultAgentTools.size());
    auto again = agent::grant_default_agent_tools(store.pool(), off.id);
    ASSERT_TRUE(again);
    // False reports that there was nothing left to grant, so calling it again is harmless.
    EXPECT_FALSE(*again);

    // Cloning never touches agents.
    ok_value("clone_model", {{"modelId", first["id"]}});
    EXPECT_EQ(db::select_agents(store.pool())->size(), 1u);
}

// An update is a merge with exceptions: some fields left out are kept, others are cleared.
TEST_F(ModelCommandsTest, UpdateMergesChecksAndMarksRunsStale) {
    const json model = make_model(openai_id, {{"context_window_tokens", 8000},
                                              {"max_output_tokens", 100},
                                              {"notes", "keep"},
                                              {"request_headers_json", R"({"X-A":"1"})"}});
    const std::string id = model["id"];
    // The run is inserted directly, so no provider has to be contacted to have something to mark
    // stale.
    db::ProviderTestRun run;
    run.id = "0190b5e4-0000-7000-8000-0000000000b1";
    run.provider_id = openai_id;
    run.model_id = id;
    run.status = db::TestRunStatus::Failed;
    ASSERT_TRUE(db::insert_provider_test_run(store.pool(), run));

    const json only_id = ok_value("update_model", {{"input", {{"id", id}}}});
    // The two token limits do not follow the merge: leaving them out sets them to null. A caller
    // that changes something else must send them again to keep them.
    EXPECT_TRUE(only_id["context_window_tokens"].is_null());
    EXPECT_TRUE(only_id["max_output_tokens"].is_null());
    EXPECT_EQ(only_id["notes"], "keep");
    EXPECT_EQ(only_id["model_key"], "alpha-1");
    // There is one run, so the query gives its flag. Even an update that carries nothing but the
    // id marks it stale.
    EXPECT_EQ(count("SELECT stale FROM provider_test_runs"), 1);

    const json changed = ok_value("update_model", {{"input",
                                                    {{"id", id},
                                                     {"request_headers_json", "   "},
                                                     {"notes", " "},
                                                     {"max_parallelism", 0},
                                                     {"requests_per_second", 0.05},
                                                     {"endpoint_mode", "custom"},
                                                     {"enabled", false}}}});
    // Blank text clears the headers and the notes here, whereas create refuses blank headers as
    // invalid JSON.
    EXPECT_TRUE(changed["request_headers_json"].is_null());
    EXPECT_TRUE(changed["notes"].is_null());
    EXPECT_EQ(changed["max_parallelism"], 1);
    // 0.05 lies within the accepted range but below the smallest stored rate, so it is raised to
    // 0.1.
    EXPECT_EQ(changed["requests_per_second"], 0.1);
    EXPECT_EQ(changed["endpoint_mode"], "custom");
    EXPECT_EQ(changed["enabled"], false);

    struct Bad {
        json input;
        std::string expected;
    };
    // These texts must match in full. An unknown mode is reported without its value, unlike on
    // create. The last case has both a bad id and a bad rate and expects the rate error, which
    // fixes the order: the rate is checked before the id is parsed.
    const std::vector<Bad> bad = {
        {{{"id", id}, {"endpoint_mode", "Responses"}}, "invalid endpoint_mode"},
        {{{"id", id}, {"endpoint_mode", "messages"}},
         "endpoint_mode 'messages' is not allowed for protocol 'openai' "
         "(openai: responses|chat_completions|custom; anthropic: messages|custom)"},
        {{{"id", "0190b5e4-0000-7000-8000-000000000000"}}, "model not found"},
        {{{"id", id}, {"request_headers_json", R"( {"Host":"h"} )"}}, "protected header cannot be overridden: Host"},
        {{{"id", id}, {"request_overrides_json", R"({"messages":[]})"}},
         "request override cannot replace protected field: messages"},
        {{{"id", "bad"}, {"requests_per_second", 0}}, "requests_per_second must be finite and between 0 and 100000"},
    };
    // Comparing the whole list before and after shows that a refused update changes no field,
    // including valid ones sent along with the bad one.
    const json before = ok_value("list_models");
    for (const auto& c : bad) EXPECT_EQ(error_of("update_model", {{"input", c.input}}), c.expected) << c.input;
    EXPECT_EQ(ok_value("list_models"), before);
}

TEST_F(ModelCommandsTest, CloneFindsFreeNamesAndCopiesVerdicts) {
    const json source = make_model(
        openai_id, {{"display_name", "Alpha"},
                    {"model_key", "alpha-1"},
                    {"max_parallelism", 4},
                    {"capabilities", json::array({{{"capability", "tool.call"}, {"support_level", "supported"}}})}});
    const std::string id = source["id"];
    // The source is disabled so that the clone's enabled flag below cannot simply be a copy of it.
    ok_value("set_model_enabled", {{"modelId", id}, {"enabled", false}});

    const json first = ok_value("clone_model", {{"modelId", id}});
    EXPECT_EQ(first["display_name"], "Alpha Copy");
    EXPECT_EQ(first["model_key"], "alpha-1-copy");
    EXPECT_EQ(first["enabled"], true);
    EXPECT_EQ(first["max_parallelism"], 4);
    // A null name counts as left out. "Alpha Copy" is now taken, so a number is added, in brackets
    // for the name and with a hyphen for the key.
    const json second = ok_value("clone_model", {{"modelId", id}, {"displayName", nullptr}});
    EXPECT_EQ(second["display_name"], "Alpha Copy (2)");
    EXPECT_EQ(second["model_key"], "alpha-1-copy-2");
    EXPECT_EQ(ok_value("clone_model", {{"modelId", id}, {"displayName", "  Mine "}})["display_name"], "Mine");
    // A name chosen by the caller is numbered in the same way when it is taken: "Mine" becomes
    // "Mine (2)", without "Copy".
    EXPECT_EQ(ok_value("clone_model", {{"modelId", id}, {"displayName", "Mine"}})["display_name"], "Mine (2)");
    // A blank name falls back to the generated one, and with "Alpha Copy" and "Alpha Copy (2)" in
    // use the next free one is (3).
    EXPECT_EQ(ok_value("clone_model", {{"modelId", id}, {"displayName", "   "}})["display_name"], "Alpha Copy (3)");

    const auto copied = verdicts(first["id"]);
    // Three is the tool.call verdict sent above plus the two presets.
    ASSERT_EQ(copied.size(), 3u);
    // A revision of 2 would mean that a preset was written first and the copy laid over it, as
    // happens on create.
    for (const auto& v : copied) EXPECT_EQ(v.revision, 1u);
    EXPECT_EQ(error_of("clone_model", {{"modelId", "0190b5e4-0000-7000-8000-000000000000"}}), "model not found");
}

TEST_F(ModelCommandsTest, ListDeleteEnableAndDefaultModel) {
    const json a = make_model(openai_id);
    // The mode must be given, because make_model's default is not allowed for an anthropic
    // provider.
    const json b = make_model(anthropic_id, {{"endpoint_mode", "messages"}});
    EXPECT_EQ(ok_value("list_models").size(), 2u);
    EXPECT_EQ(ok_value("list_models", {{"providerId", nullptr}}).size(), 2u);
    const json only_b = ok_value("list_models", {{"providerId", anthropic_id}});
    ASSERT_EQ(only_b.size(), 1u);
    EXPECT_EQ(only_b[0]["id"], b["id"]);
    // A malformed provider id is an error, while a well-formed id that matches nothing gives an
    // empty list.
    EXPECT_FALSE(error_of("list_models", {{"providerId", "x"}}).empty());
    EXPECT_TRUE(ok_value("list_models", {{"providerId", "0190b5e4-0000-7000-8000-000000000000"}}).empty());

    // Creating the models gave an agent its default model, but this separate app setting stays
    // empty until it is set.
    EXPECT_TRUE(ok_value("get_default_model").is_null());
    EXPECT_TRUE(ok_value("set_default_model", {{"modelId", a["id"]}}).is_null());
    EXPECT_EQ(ok_value("get_default_model"), a["id"]);
    ok_value("set_model_enabled", {{"modelId", b["id"]}, {"enabled", false}});
    EXPECT_EQ(error_of("set_default_model", {{"modelId", b["id"]}}), "cannot select a disabled model");
    EXPECT_EQ(error_of("set_default_model", {{"modelId", "0190b5e4-0000-7000-8000-000000000000"}}), "model not found");
    // Both refused calls left the earlier choice in place.
    EXPECT_EQ(ok_value("get_default_model"), a["id"]);

    // The default stays after its model is deleted; clearing it stores an empty value.
    EXPECT_TRUE(ok_value("delete_model", {{"id", a["id"]}}).is_null());
    // Deleting a model that is already gone succeeds too, so the command can be repeated.
    EXPECT_TRUE(ok_value("delete_model", {{"id", a["id"]}}).is_null());
    EXPECT_EQ(ok_value("get_default_model"), a["id"]);
    // The verdicts go with the model, although the default model setting does not.
    EXPECT_EQ(count("SELECT COUNT(*) FROM model_capabilities WHERE model_id = '" + a["id"].get<std::string>() + "'"),
              0);
    // Leaving out modelId clears the default; the row stays with an empty value, which is read
    // back as null.
    ok_value("set_default_model", json::object());
    EXPECT_TRUE(ok_value("get_default_model").is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key = 'default_model_id' AND value = ''"), 1);
}

TEST_F(ModelCommandsTest, CapabilityVerdictsUpsert) {
    const json model = make_model(openai_id);
    const std::string id = model["id"];
    // Removes the presets written on create, so the row counts and revisions below come from this
    // test's calls alone.
    ASSERT_TRUE(store.pool().execute("DELETE FROM model_capabilities"));
    EXPECT_TRUE(ok_value("list_model_capabilities", {{"modelId", id}}).empty());

    ok_value("set_model_capability",
             {{"modelId", id}, {"capability", "vision.input"}, {"supportLevel", "supported"}, {"confidence", 0.5}});
    // Set by hand so that the next write can be seen to clear it.
    ASSERT_TRUE(store.pool().execute("UPDATE model_capabilities SET stale = 1"));
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The id in capitals and braces must reach the same row as the plain one. If it were used as
    // typed, a second row would appear or the write would fail, instead of revision 2 on a single
    // row.
    ok_value("set_model_capability", {{"modelId", "{" + upper + "}"},
                                      {"capability", "vision.input"},
                                      {"supportLevel", "unknown"},
                                      {"source", "runtime_observed"}});
    json caps = ok_value("list_model_capabilities", {{"modelId", upper}});
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0]["capability"], "vision_input");
    EXPECT_EQ(caps[0]["support_level"], "unknown");
    EXPECT_EQ(caps[0]["source"], "runtime_observed");
    // A write replaces the whole verdict: the confidence of 0.5 is not carried over when the new
    // call leaves it out.
    EXPECT_TRUE(caps[0]["confidence"].is_null());
    EXPECT_EQ(caps[0]["revision"], 2);
    EXPECT_EQ(caps[0]["stale"], false);
    EXPECT_EQ(caps[0]["model_id"], id);

    ok_value("set_model_capability",
             {{"modelId", id}, {"capability", "text.generate"}, {"supportLevel", "supported"}, {"confidence", 0.9}});
    caps = ok_value("list_model_capabilities", {{"modelId", id}});
    ASSERT_EQ(caps.size(), 2u);
    // This is 0.9 after passing through a float. The new verdict comes first because text.generate
    // sorts before vision.input.
    EXPECT_EQ(caps[0]["confidence"].get<double>(), 0.8999999761581421);
    EXPECT_EQ(caps[0]["source"], "user_declared");

    struct Bad {
        json args;
        std::string expected;
    };
    // Names and levels are matched by exact case. The errors leave out the offending value, which
    // create_model includes for a bad capability or level.
    const std::vector<Bad> bad = {
        {{{"modelId", id}, {"capability", "Text.Generate"}, {"supportLevel", "supported"}}, "invalid capability"},
        {{{"modelId", id}, {"capability", "streaming"}, {"supportLevel", "Supported"}}, "invalid support_level"},
        {{{"modelId", id}, {"capability", "streaming"}, {"supportLevel", "supported"}, {"source", ""}},
         "invalid capability source"},
    };
    for (const auto& c : bad) EXPECT_EQ(error_of("set_model_capability", c.args), c.expected) << c.args;
    // The id is well formed but belongs to no model. Only the refusal is checked, not its wording.
    EXPECT_FALSE(error_of("set_model_capability", {{"modelId", "0190b5e4-0000-7000-8000-000000000000"},
                                                   {"capability", "streaming"},
                                                   {"supportLevel", "supported"}})
                     .empty());
    EXPECT_FALSE(error_of("list_model_capabilities", {{"modelId", "nope"}}).empty());
    // Still the two verdicts written above, so none of the refused calls stored a row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM model_capabilities"), 2);
}

}  // namespace
}  // namespace kestrune::desktop
