// Resolving an agent for a delegated run and loading the routing facts of every agent, on a real
// migrated store with the API key in a real credential file in a temporary folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "agent/agent_provider.hpp"
#include "agent/route_candidates.hpp"
#include "key_store_fixture.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/capability.hpp"
#include "db/repository/provider.hpp"
#include "security/credential.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::agent {
namespace {

using test::conversation::exec_sql;
using test::conversation::exec_unchecked;

// Each test starts with one complete chain: a credential, a provider that uses it, a model of that
// provider and an agent whose default is that model. Every row holds the id of the one before, so
// a test can break a single link with an SQL update and watch how resolving reacts.
class AgentProviderTest : public test::KeyStoreTest {
protected:
    void SetUp() override {
        KeyStoreTest::SetUp();
        // The pair "kestrune-test" and "acme" locates the secret. The failure test deletes it by
        // the same pair while the credential row stays, so the two must match.
        auto credential = db::insert_provider_credential(pool(), "key", "kestrune-test", "acme", "sk-resolved");
        ASSERT_TRUE(credential) << credential.error().full_text();
        credential_id_ = credential->id;
        provider_ = add_provider("Acme", domain::ProviderProtocol::OpenAi, credential_id_);
        db::NewModel m{provider_.id, "alpha-1", "Alpha"};
        m.endpoint_path = "/v1/custom";
        m.max_output_tokens = 512;
        m.request_overrides_json = R"({"temperature":0.2})";
        // Deliberately not JSON. Resolving must still succeed and simply leave the request headers
        // unset, while the valid overrides above are parsed.
        m.request_headers_json = "not json";
        auto model = db::insert_model(pool(), m);
        ASSERT_TRUE(model) << model.error().full_text();
        model_ = *model;
        auto agent = db::insert_agent(pool(), "Worker", domain::AgentRole::Coder, model_.id, std::string("Be brief."));
        ASSERT_TRUE(agent) << agent.error().full_text();
        agent_ = *agent;
    }

    // A failed insert is reported without stopping the test and yields an empty Provider, since a
    // fatal assertion can't be used in a function that returns a value.
    db::Provider add_provider(const std::string& name, domain::ProviderProtocol protocol,
                              std::optional<std::string> credential) {
        db::NewProvider p{name, protocol, "http://127.0.0.1:9/" + name};
        p.credential_id = std::move(credential);
        p.timeout_ms = 1000;
        auto row = db::insert_provider(pool(), p);
        EXPECT_TRUE(row) << row.error().full_text();
        return row ? *row : db::Provider{};
    }

    // Unexpected success is recorded as a failure and returns an empty text, so the caller's
    // comparison with a message fails too instead of reading an error that isn't there.
    std::string resolve_error(std::string_view agent_id) {
        auto r = resolve_agent_provider(pool(), agent_id);
        EXPECT_FALSE(r.has_value());
        return r ? std::string() : r.error().full_text();
    }

    std::string credential_id_;
    db::Provider provider_;
    db::Model model_;
    db::Agent agent_;
};

TEST_F(AgentProviderTest, ResolvesEverythingADelegatedRunNeeds) {
    // Granted in the reverse of the order expected below, so the check on tool_grants shows that
    // the result doesn't follow the order of insertion.
    ASSERT_TRUE(db::grant_agent_tool(pool(), agent_.id, "file.write"));
    ASSERT_TRUE(db::grant_agent_tool(pool(), agent_.id, "file.read"));
    auto r = resolve_agent_provider(pool(), agent_.id);
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->api_key, "sk-resolved");
    EXPECT_EQ(r->model_key, "alpha-1");
    EXPECT_EQ(r->tool_grants, (std::vector<std::string>{"file.read", "file.write"}));
    EXPECT_EQ(r->system_prompt, std::optional<std::string>("Be brief."));
    ASSERT_TRUE(r->provider_client);
    EXPECT_EQ(r->provider_client->name(), "openai");
    const TurnSettings& s = r->settings;
    // The chain already contains the agent itself although the depth is still 0: the first
    // delegated agent would be the second entry.
    EXPECT_EQ(s.ancestor_chain, std::vector<std::string>{agent_.id});
    EXPECT_EQ(s.delegation_depth, 0u);
    EXPECT_EQ(s.agent_id, agent_.id);
    EXPECT_EQ(s.model_id, model_.id);
    EXPECT_EQ(s.provider_id, provider_.id);
    EXPECT_EQ(s.provider_name, "Acme");
    EXPECT_EQ(s.endpoint_mode, "chat_completions");
    EXPECT_EQ(s.endpoint_path, "/v1/custom");
    EXPECT_EQ(s.max_output_tokens, 512u);
    // The limits are compared with the inserted rows rather than with constants, so the test
    // doesn't depend on which defaults the store gives them.
    EXPECT_EQ(s.agent_max_parallelism, agent_.max_parallelism);
    EXPECT_EQ(s.provider_max_parallelism, provider_.max_parallelism);
    EXPECT_EQ(s.model_max_parallelism, model_.max_parallelism);
    EXPECT_EQ(s.provider_requests_per_second, provider_.requests_per_second);
    ASSERT_TRUE(s.request_overrides);
    // Two dereferences: the first opens the optional, the second the JSON holder inside it.
    EXPECT_EQ((**s.request_overrides)["temperature"], 0.2);
    EXPECT_FALSE(s.request_headers);  // the column does not parse
    EXPECT_FALSE(s.reasoning_effort);
    EXPECT_FALSE(s.pool_id);
    EXPECT_FALSE(s.pool_max_parallelism);
    EXPECT_FALSE(s.pool_requests_per_second);

    // The delegation resolver hands the same facts to the subagent run.
    auto target = make_store_delegation_resolver(store_.shared_pool())(agent_.id);
    ASSERT_TRUE(target) << target.error().full_text();
    EXPECT_EQ(target->api_key, "sk-resolved");
    EXPECT_EQ(target->tool_grants.size(), 2u);
}

TEST_F(AgentProviderTest, AnthropicProtocolGetsTheAnthropicClient) {
    auto other = add_provider("Claude", domain::ProviderProtocol::Anthropic, credential_id_);
    // Only the model's provider changes; agent, model and credential stay the same. A different
    // client can therefore only come from the provider's protocol.
    exec_sql(pool(), "UPDATE models SET provider_id = ? WHERE id = ?", {other.id, model_.id});
    auto r = resolve_agent_provider(pool(), agent_.id);
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_NE(r->provider_client->name(), "openai");
    EXPECT_EQ(r->settings.provider_name, "Claude");
}

TEST_F(AgentProviderTest, ReasoningEffortNeedsACurrentSupportedCapability) {
    // Setting the column isn't enough. With no capability row for the model yet, the effort is
    // left out and resolving still succeeds.
    exec_sql(pool(), "UPDATE models SET reasoning_effort = 'high' WHERE id = ?", {model_.id});
    EXPECT_FALSE(resolve_agent_provider(pool(), agent_.id)->settings.reasoning_effort);
    ASSERT_TRUE(db::upsert_model_capability(pool(), model_.id, domain::Capability::ReasoningEffort,
                                            domain::SupportLevel::Supported, domain::CapabilitySource::UserDeclared,
                                            std::nullopt));
    EXPECT_EQ(resolve_agent_provider(pool(), agent_.id)->settings.reasoning_effort, "high");
    // The row still says Supported, but being stale makes it count as no support, so the effort
    // disappears again.
    exec_sql(pool(), "UPDATE model_capabilities SET stale = 1");
    EXPECT_FALSE(resolve_agent_provider(pool(), agent_.id)->settings.reasoning_effort);
}

TEST_F(AgentProviderTest, FailuresNameWhatIsMissingInOrder) {
    // The steps below check precedence as well as wording. Where two things are wrong at once, the
    // message shows which check comes first, so the order of the updates matters and each repair
    // must happen before the next step.
    const std::string ghost = "0190a000-0000-7000-8000-00000000dead";
    EXPECT_EQ(resolve_error(ghost), "agent " + ghost + " not found");

    // A disabled agent without a model reports the disabled agent.
    auto idle = db::insert_agent(pool(), "Idle", domain::AgentRole::Custom, std::nullopt, std::nullopt);
    ASSERT_TRUE(idle);
    EXPECT_EQ(resolve_error(idle->id), "agent " + idle->id + " has no default model");
    // The agent now has two problems, no model and being disabled. The message changes from the
    // first to the second, so the enabled check runs before the model is looked up.
    exec_sql(pool(), "UPDATE agents SET enabled = 0 WHERE id = ?", {idle->id});
    EXPECT_EQ(resolve_error(idle->id), "agent " + idle->id + " is disabled");

    // A missing provider is reported before the disabled model.
    exec_sql(pool(), "UPDATE models SET enabled = 0 WHERE id = ?", {model_.id});
    EXPECT_EQ(resolve_error(agent_.id), "model " + model_.id + " is disabled");
    // The model is still disabled here, yet the answer is now the missing provider. The id matches
    // no provider row, which is why the update goes through exec_unchecked.
    exec_unchecked(pool(), "UPDATE models SET provider_id = '0190a000-0000-7000-8000-0000000000ff' WHERE id = ?",
                   {model_.id});
    EXPECT_EQ(resolve_error(agent_.id), "provider 0190a000-0000-7000-8000-0000000000ff not found");
    exec_unchecked(pool(), "UPDATE models SET provider_id = ?, enabled = 1 WHERE id = ?", {provider_.id, model_.id});

    exec_sql(pool(), "UPDATE providers SET enabled = 0");
    EXPECT_EQ(resolve_error(agent_.id), "provider " + provider_.id + " is disabled");
    exec_sql(pool(), "UPDATE providers SET enabled = 1");

    // The credential row remains and only its secret is gone. That gives the missing key text,
    // unlike the next step, where the row itself can't be found.
    ASSERT_TRUE(security::delete_credential("kestrune-test", "acme"));
    EXPECT_EQ(resolve_error(agent_.id), std::string(kApiKeyMissingText));

    exec_unchecked(pool(), "UPDATE providers SET credential_id = '0190a000-0000-7000-8000-0000000000cc'");
    EXPECT_EQ(resolve_error(agent_.id), "credential 0190a000-0000-7000-8000-0000000000cc not found");
    exec_sql(pool(), "UPDATE providers SET credential_id = NULL");
    EXPECT_EQ(resolve_error(agent_.id), "no credential configured for provider " + provider_.id);

    // The provider still has no credential at this point, so the missing model being named shows
    // that the model is looked up before the credential.
    exec_unchecked(pool(), "UPDATE agents SET default_model_id = '0190a000-0000-7000-8000-0000000000ee' WHERE id = ?",
                   {agent_.id});
    EXPECT_EQ(resolve_error(agent_.id), "model 0190a000-0000-7000-8000-0000000000ee not found");
}

TEST_F(AgentProviderTest, RouteCandidatesTellModelUsability) {
    auto idle = db::insert_agent(pool(), "Idle", domain::AgentRole::Reviewer, std::nullopt, std::nullopt);
    ASSERT_TRUE(idle);
    ASSERT_TRUE(db::upsert_model_capability(pool(), model_.id, domain::Capability::VisionInput,
                                            domain::SupportLevel::Supported, domain::CapabilitySource::UserDeclared,
                                            std::nullopt));
    // An Unsupported row must not show up among the candidate's capabilities. Below, only
    // VisionInput is expected although two rows exist.
    ASSERT_TRUE(db::upsert_model_capability(pool(), model_.id, domain::Capability::ToolCall,
                                            domain::SupportLevel::Unsupported, domain::CapabilitySource::UserDeclared,
                                            std::nullopt));

    auto candidates = load_route_candidates(pool());
    ASSERT_TRUE(candidates) << candidates.error().full_text();
    ASSERT_EQ(candidates->size(), 2u);
    // Worker was inserted by SetUp, before Idle, and is expected first. The later checks also rely
    // on index 0 being Worker.
    const RouteCandidate& worker = (*candidates)[0];
    EXPECT_EQ(worker.agent_name, "Worker");
    EXPECT_EQ(worker.agent_role, domain::AgentRole::Coder);
    EXPECT_TRUE(worker.agent_enabled);
    EXPECT_EQ(worker.model_id, model_.id);
    EXPECT_EQ(worker.model_display_name, "Alpha");
    EXPECT_TRUE(worker.model_usable);  // no health row
    EXPECT_EQ(worker.capabilities, std::vector<domain::Capability>{domain::Capability::VisionInput});
    const RouteCandidate& without = (*candidates)[1];
    EXPECT_FALSE(without.model_id);
    EXPECT_FALSE(without.model_usable);
    EXPECT_TRUE(without.capabilities.empty());

    struct Case {
        const char* circuit;
        bool stale;
        bool usable;
    };
    // A half-open circuit still counts as usable and only an open one blocks the model. The last
    // case has a closed circuit but a stale row, so staleness alone is enough to make the model
    // unusable.
    for (const auto& c : std::vector<Case>{
             {"closed", false, true}, {"half_open", false, true}, {"open", false, false}, {"closed", true, false}}) {
        db::ModelHealth health;
        health.model_id = model_.id;
        health.circuit_state = c.circuit;
        health.stale = c.stale;
        // The model's health row is replaced in each round, so only the current case is in effect
        // when the candidates are loaded again.
        ASSERT_TRUE(db::upsert_model_health(pool(), health));
        auto again = load_route_candidates(pool());
        ASSERT_TRUE(again);
        EXPECT_EQ((*again)[0].model_usable, c.usable) << c.circuit << " stale " << c.stale;
    }
    // Without a health row an enabled model is usable, as checked above. Deleting the row first
    // means the false below comes from the disabled model and not from the last, stale case.
    exec_sql(pool(), "DELETE FROM model_health");
    exec_sql(pool(), "UPDATE models SET enabled = 0");
    EXPECT_FALSE((*load_route_candidates(pool()))[0].model_usable);

    // A default model row that is gone fails the whole load with the agent's name.
    exec_unchecked(pool(), "UPDATE agents SET default_model_id = '0190a000-0000-7000-8000-0000000000ee' WHERE id = ?",
                   {idle->id});
    auto failed = load_route_candidates(pool());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full_text(), "model not found for agent Idle");
}

}  // namespace
}  // namespace kestrune::agent
