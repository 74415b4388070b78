/*
 * Exercises the repository functions for agents, tool grants, routes and the default model setting
 * against a real database. The fixture adds helpers that insert valid rows, and the tests then
 * read them back, change them or damage them with raw SQL. Time comes from a clock that the tests
 * advance by hand, so stored timestamps can be compared exactly. Look-ups that may find nothing
 * return two layers: the outer one says whether the query worked, the inner one whether a row
 * exists.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "conversation_seed.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/app_setting.hpp"
#include "db/repository/provider.hpp"

namespace {

using namespace kestrune::test::conversation;

// ordered_json iterates in insertion order, so the result shows the order in which the serializer
// wrote the keys. The plain json type would sort them and hide a change of order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Shares the pool, the environment and the manual clock of the base class, and adds insert helpers
// whose rows satisfy the references between tables.
class AgentStoreTest : public ConversationStoreTest {
protected:
    // The helpers return a value, and gtest's ASSERT macros work only in void functions. A failed
    // insert is therefore recorded with EXPECT and a default-constructed record is returned, so
    // the test carries on and may report follow-up failures.
    db::Agent make_agent(const std::string& name, domain::AgentRole role = domain::AgentRole::Coder) {
        auto a = db::insert_agent(pool(), name, role, std::nullopt, std::nullopt, env_);
        EXPECT_TRUE(a.has_value()) << a.error().full_text();
        return a ? *a : db::Agent{};
    }

    // The provider goes in first because the model row refers to it by id. If that insert fails,
    // the model is still tried with an empty provider id, and both failures are reported.
    db::Model make_model() {
        db::NewProvider p;
        p.name = "Local";
        p.base_url = "http://127.0.0.1:9/v1";
        p.timeout_ms = 60'000;
        auto provider = db::insert_provider(pool(), p, env_);
        EXPECT_TRUE(provider.has_value()) << provider.error().full_text();
        db::NewModel m;
        m.provider_id = provider ? provider->id : "";
        m.model_key = "m-1";
        m.display_name = "M 1";
        auto model = db::insert_model(pool(), m, env_);
        EXPECT_TRUE(model.has_value()) << model.error().full_text();
        return model ? *model : db::Model{};
    }

    // A source of nullopt makes a route that is listed for every agent. The capability is plain
    // text that may hold a name outside any known set, which the routing test uses.
    db::AgentRoute make_route(const std::optional<std::string>& source, const std::string& target, int32_t priority,
                              std::string capability = "vision.input") {
        db::NewAgentRoute in;
        in.source_agent_id = source;
        in.target_agent_id = target;
        in.priority = priority;
        in.capability = std::move(capability);
        in.fallback_policy = domain::FallbackPolicy::NextRoute;
        auto r = db::insert_agent_route(pool(), in, env_);
        EXPECT_TRUE(r.has_value()) << r.error().full_text();
        return r ? *r : db::AgentRoute{};
    }
};

TEST_F(AgentStoreTest, NewAgentsTakeTheDefaultsWhateverTheirRole) {
    for (auto role : {domain::AgentRole::Orchestrator, domain::AgentRole::Coder, domain::AgentRole::Custom}) {
        // All three agents have the same name, and this step gives each its own creation time. The
        // order checked after the loop is therefore the order of insertion.
        clock_.advance(std::chrono::milliseconds(10));
        auto a = db::insert_agent(pool(), "agent", role, std::nullopt, std::string("be brief"), env_);
        ASSERT_TRUE(a.has_value()) << a.error().full_text();
        EXPECT_EQ(a->role, role);
        // The flag is independent of the role: even an agent inserted with the Orchestrator role
        // starts with is_orchestrator false.
        EXPECT_FALSE(a->is_orchestrator) << domain::as_str(role);
        EXPECT_EQ(a->max_parallelism, 1u);
        EXPECT_EQ(a->max_turns, 25u);
        EXPECT_FALSE(a->token_budget.has_value());
        EXPECT_TRUE(a->enabled);
        EXPECT_FALSE(a->description.has_value());
        EXPECT_FALSE(a->config_json.has_value());
        EXPECT_FALSE(a->default_model_id.has_value());
        EXPECT_EQ(a->system_prompt, std::optional<std::string>("be brief"));
        EXPECT_EQ(a->created_at_ms, clock_.now_ms());
        EXPECT_EQ(a->updated_at_ms, a->created_at_ms);
    }
    auto all = db::select_agents(pool());
    ASSERT_TRUE(all.has_value()) << all.error().full_text();
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].role, domain::AgentRole::Orchestrator);
    EXPECT_EQ((*all)[2].role, domain::AgentRole::Custom);
}

TEST_F(AgentStoreTest, JsonFormKeepsDeclarationOrderAndNulls) {
    auto model = make_model();
    // An upper-case model id is written in its canonical form, so the row reads back.
    std::string upper = model.id;
    // toupper is undefined for negative values, so each char goes through unsigned char first.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto a = db::insert_agent(pool(), "Coder", domain::AgentRole::Coder, upper, std::nullopt, env_);
    ASSERT_TRUE(a.has_value()) << a.error().full_text();
    EXPECT_EQ(a->default_model_id, std::optional<std::string>(model.id));

    auto j = db::serialize_agent(*a);
    // Comparing the whole key list pins the names, their order and the presence of keys whose
    // value is absent; those are written as null, not left out.
    EXPECT_EQ(keys_of(j),
              (std::vector<std::string>{"id", "name", "role", "description", "default_model_id", "system_prompt",
                                        "is_orchestrator", "max_parallelism", "max_turns", "token_budget", "enabled",
                                        "config_json", "created_at_ms", "updated_at_ms"}));
    EXPECT_EQ(j["role"], "coder");
    EXPECT_TRUE(j["description"].is_null());
    EXPECT_TRUE(j["token_budget"].is_null());
    EXPECT_EQ(j["default_model_id"], model.id);
    EXPECT_EQ(j["is_orchestrator"], false);
    EXPECT_EQ(j["enabled"], true);
}

// Two refusals are covered: a well-formed id that matches no model, stopped by the foreign key,
// and text that is no uuid at all. The row count after each shows that no partial agent stays
// behind.
TEST_F(AgentStoreTest, AgentNamingAMissingModelIsRefusedAndNothingIsStored) {
    auto a = db::insert_agent(pool(), "x", domain::AgentRole::Coder,
                              std::string("01890a5d-ac96-774b-bcce-b302099a8057"), std::nullopt, env_);
    ASSERT_FALSE(a.has_value());
    EXPECT_NE(a.error().message().find("FOREIGN KEY"), std::string::npos) << a.error().message();
    EXPECT_EQ(count_rows(pool(), "SELECT COUNT(*) FROM agents"), 0);

    auto bad = db::insert_agent(pool(), "x", domain::AgentRole::Coder, std::string("nope"), std::nullopt, env_);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(count_rows(pool(), "SELECT COUNT(*) FROM agents"), 0);
}

TEST_F(AgentStoreTest, UpdateStoresTheRecordButKeepsCreationAndStampsNow) {
    auto a = make_agent("Planner", domain::AgentRole::Planner);
    // Kept aside because the record's own created_at_ms is overwritten below.
    const int64_t created = a.created_at_ms;
    clock_.advance(std::chrono::milliseconds(500));
    a.name = "Lead";
    a.role = domain::AgentRole::Orchestrator;
    a.description = "runs the team";
    a.is_orchestrator = true;
    a.max_parallelism = 4;
    a.max_turns = 90;
    // Five billion is above the 32-bit limit of 4,294,967,295, so the budget has to survive a
    // 64-bit round trip.
    a.token_budget = 5'000'000'000ULL;
    a.enabled = false;
    a.config_json = R"({"k":1})";
    // Both timestamps are set to values that must not reach the table: the update keeps the stored
    // creation time and takes the update time from the clock.
    a.created_at_ms = 1;
    a.updated_at_ms = 2;
    ASSERT_TRUE(db::update_agent_row(pool(), a, env_).has_value());

    auto back = db::get_agent(pool(), a.id);
    ASSERT_TRUE(back.has_value() && back->has_value());
    // Starts from the edited record and replaces only the two timestamps, so any other field that
    // the update forgets to store makes the comparison fail.
    db::Agent expected = a;
    expected.created_at_ms = created;
    expected.updated_at_ms = clock_.now_ms();
    EXPECT_EQ(**back, expected);

    // An unknown id changes nothing and is no error.
    db::Agent ghost = a;
    ghost.id = "01890a5d-ac96-774b-bcce-b302099a8057";
    EXPECT_TRUE(db::update_agent_row(pool(), ghost, env_).has_value());
    EXPECT_EQ(count_rows(pool(), "SELECT COUNT(*) FROM agents"), 1);
    auto missing = db::get_agent(pool(), ghost.id);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
}

// A single undecodable row makes the whole listing fail; it is neither skipped nor given a
// default. The role match is case-sensitive, as the 'Coder' case shows, and 4294967296 is 2^32,
// one more than a u32 can hold.
TEST_F(AgentStoreTest, RowsThatCannotBeDecodedFailWithTheirTexts) {
    struct Case {
        std::string name;
        std::string insert;
        std::string expected;  // part of the message
    };
    const std::vector<Case> cases = {
        {"unknown role",
         "INSERT INTO agents (id,name,role,is_orchestrator,enabled,created_at_ms,updated_at_ms) VALUES "
         "('01890a5d-ac96-774b-bcce-b302099a8057','a','boss',0,1,1,1)",
         "invalid role"},
        {"capitalised role",
         "INSERT INTO agents (id,name,role,is_orchestrator,enabled,created_at_ms,updated_at_ms) VALUES "
         "('01890a5d-ac96-774b-bcce-b302099a8057','a','Coder',0,1,1,1)",
         "invalid role"},
        {"id not a uuid",
         "INSERT INTO agents (id,name,role,is_orchestrator,enabled,created_at_ms,updated_at_ms) VALUES "
         "('agent-1','a','coder',0,1,1,1)",
         "invalid"},
        {"negative max_turns",
         "INSERT INTO agents (id,name,role,is_orchestrator,max_turns,enabled,created_at_ms,updated_at_ms) VALUES "
         "('01890a5d-ac96-774b-bcce-b302099a8057','a','coder',0,-1,1,1,1)",
         "max_turns"},
        {"max_parallelism beyond u32",
         "INSERT INTO agents (id,name,role,is_orchestrator,max_parallelism,enabled,created_at_ms,updated_at_ms) "
         "VALUES ('01890a5d-ac96-774b-bcce-b302099a8057','a','coder',0,4294967296,1,1,1)",
         "max_parallelism"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs the table to itself: a bad row left by the case before would fail the
        // listing by its own fault, and four of the five cases use the same id.
        exec_sql(pool(), "DELETE FROM agents");
        // The rows break rules that the schema enforces on normal writes, so they need the
        // unchecked helper. The same 'boss' role is refused below when it goes through execute.
        exec_unchecked(pool(), c.insert);
        auto all = db::select_agents(pool());
        ASSERT_FALSE(all.has_value());
        EXPECT_NE(all.error().full_text().find(c.expected), std::string::npos) << all.error().full_text();
    }
    // The role CHECK refuses an unknown role on write.
    auto r = pool().execute(
        "INSERT INTO agents (id,name,role,is_orchestrator,enabled,created_at_ms,updated_at_ms) VALUES "
        "('01890a5d-ac96-774b-bcce-b302099a8058','a','boss',0,1,1,1)");
    // The last case left a row whose id ends in 57, while this insert uses 58, so the refusal
    // cannot come from a clash of ids.
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("CHECK"), std::string::npos);
}

TEST_F(AgentStoreTest, GrantsAreIdempotentAndListedInNameOrder) {
    auto a = make_agent("Coder");
    // The clock moves on before the second grant, so this value can tell a kept grant time from a
    // rewritten one.
    const int64_t first = clock_.now_ms();
    ASSERT_TRUE(db::grant_agent_tool(pool(), a.id, "file.read", env_).has_value());
    clock_.advance(std::chrono::milliseconds(1000));
    ASSERT_TRUE(db::grant_agent_tool(pool(), a.id, "file.read", env_).has_value());
    ASSERT_TRUE(db::grant_agent_tool(pool(), a.id, "agent.delegate", env_).has_value());
    ASSERT_TRUE(db::grant_agent_tool(pool(), a.id, "mcp__fs__read", env_).has_value());

    EXPECT_EQ(count_rows(pool(), "SELECT COUNT(*) FROM agent_tool_grants WHERE tool_name = 'file.read'"), 1);
    // Granting again is a success that leaves the existing row alone, including its original time.
    EXPECT_EQ(count_rows(pool(), "SELECT granted_at_ms FROM agent_tool_grants WHERE tool_name = 'file.read'"), first);
    auto names = db::list_agent_tool_grants(pool(), a.id);
    ASSERT_TRUE(names.has_value());
    // file.read was granted first but is listed second, so the order comes from the names and not
    // from the grants.
    EXPECT_EQ(*names, (std::vector<std::string>{"agent.delegate", "file.read", "mcp__fs__read"}));

    ASSERT_TRUE(db::revoke_agent_tool(pool(), a.id, "file.read").has_value());
    // Revoking a tool that was never granted is a success as well, so callers need no check
    // beforehand.
    ASSERT_TRUE(db::revoke_agent_tool(pool(), a.id, "never.granted").has_value());
    names = db::list_agent_tool_grants(pool(), a.id);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, (std::vector<std::string>{"agent.delegate", "mcp__fs__read"}));

    // A grant for an agent that does not exist is refused by the store.
    auto orphan = db::grant_agent_tool(pool(), "01890a5d-ac96-774b-bcce-b302099a8057", "file.read", env_);
    ASSERT_FALSE(orphan.has_value());
    EXPECT_NE(orphan.error().message().find("FOREIGN KEY"), std::string::npos);
}

// A query for one agent returns its own routes merged with the sourceless ones, lowest priority
// number first. A query without a source returns every route.
TEST_F(AgentStoreTest, RoutesOfAnAgentIncludeSourcelessOnesByPriority) {
    auto a = make_agent("A");
    auto b = make_agent("B");
    auto t = make_agent("Target", domain::AgentRole::Vision);
    // The variable names carry source and priority, and the routes are created out of priority
    // order so that insertion order cannot pass for the right answer.
    auto r_a5 = make_route(a.id, t.id, 5);
    auto r_any1 = make_route(std::nullopt, t.id, 1);
    auto r_b0 = make_route(b.id, t.id, 0);
    auto r_a3 = make_route(a.id, t.id, 3, "made.up");
    auto r_any2 = make_route(std::nullopt, t.id, 2);
    // A disabled route stays in the listing, so code that follows routes has to look at the
    // enabled flag itself.
    exec_sql(pool(), "UPDATE agent_routes SET enabled = 0 WHERE id = ?", {r_any2.id});

    auto ids = [](const std::vector<db::AgentRoute>& routes) {
        std::vector<std::string> out;
        for (const auto& r : routes) out.push_back(r.id);
        return out;
    };
    struct Case {
        std::optional<std::string> source;
        std::vector<std::string> expected;
    };
    // For agent A the merged priorities are 1, 2, 3 and 5. The target agent is the source of no
    // route, so it gets only the two sourceless ones.
    const std::vector<Case> cases = {
        {a.id, {r_any1.id, r_any2.id, r_a3.id, r_a5.id}},
        {b.id, {r_b0.id, r_any1.id, r_any2.id}},
        {t.id, {r_any1.id, r_any2.id}},
        {std::nullopt, {r_b0.id, r_any1.id, r_any2.id, r_a3.id, r_a5.id}},
    };
    for (const auto& c : cases) {
        auto routes = db::list_agent_routes(pool(), c.source);
        ASSERT_TRUE(routes.has_value()) << routes.error().full_text();
        EXPECT_EQ(ids(*routes), c.expected) << c.source.value_or("<all>");
    }

    auto all = db::list_agent_routes(pool(), a.id);
    ASSERT_TRUE(all.has_value());
    // Index 2 is the priority 3 route with the made-up capability, and index 1 is the disabled
    // sourceless one.
    const auto& odd = (*all)[2];
    EXPECT_EQ(odd.capability, "made.up");
    EXPECT_FALSE((*all)[1].enabled);
    EXPECT_FALSE(odd.condition_json.has_value());
    EXPECT_EQ(odd.fallback_policy, domain::FallbackPolicy::NextRoute);
    auto j = db::serialize_agent_route(odd);
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"id", "source_agent_id", "capability", "target_agent_id",
                                                    "priority", "condition_json", "fallback_policy", "max_attempts",
                                                    "timeout_ms", "enabled", "created_at_ms", "updated_at_ms"}));
    EXPECT_EQ(j["fallback_policy"], "next_route");
    EXPECT_EQ(j["capability"], "made.up");
    EXPECT_TRUE(j["timeout_ms"].is_null());
    // A missing source is written as an explicit null, so readers can tell a route for all agents
    // by its value.
    EXPECT_TRUE(db::serialize_agent_route(r_any1)["source_agent_id"].is_null());
}

// Deleting an agent removes its grants and the routes that lead to it, whether those routes have a
// source or not. Routes between the remaining agents must stay.
TEST_F(AgentStoreTest, DeletingAnAgentTakesItsGrantsAndRoutes) {
    auto a = make_agent("A");
    auto t = make_agent("Target");
    make_route(a.id, t.id, 0);
    make_route(std::nullopt, t.id, 1);
    ASSERT_TRUE(db::grant_agent_tool(pool(), t.id, "file.read", env_).has_value());
    // This route targets the agent that is not deleted, so it is the one expected to survive.
    auto keep = make_route(std::nullopt, a.id, 2);

    ASSERT_TRUE(db::delete_agent(pool(), t.id).has_value());
    auto routes = db::list_agent_routes(pool(), std::nullopt);
    ASSERT_TRUE(routes.has_value());
    ASSERT_EQ(routes->size(), 1u);
    EXPECT_EQ((*routes)[0].id, keep.id);
    EXPECT_EQ(count_rows(pool(), "SELECT COUNT(*) FROM agent_tool_grants"), 0);
}

TEST_F(AgentStoreTest, RouteWithUnknownFallbackPolicyFailsTheList) {
    auto a = make_agent("A");
    // The agent routes to itself, which saves a second agent; only the stored policy text matters
    // here.
    make_route(a.id, a.id, 0);
    // No WHERE clause is needed because the table holds just this route. As with roles, one
    // unknown value fails the entire list.
    exec_unchecked(pool(), "UPDATE agent_routes SET fallback_policy = 'retry'");
    auto routes = db::list_agent_routes(pool(), a.id);
    ASSERT_FALSE(routes.has_value());
    EXPECT_EQ(routes.error().message(), "invalid fallback_policy");
}

TEST_F(AgentStoreTest, DefaultModelSetting) {
    struct Case {
        std::optional<std::string> stored;  // nullopt: no row
        bool ok;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true, std::nullopt},
        {"", true, std::nullopt},
        {"01890A5D-AC96-774B-BCCE-B302099A8057", true, "01890a5d-ac96-774b-bcce-b302099a8057"},
        {"default", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<no row>"));
        // Removes what the previous case stored, so the case without a row really runs without
        // one.
        exec_sql(pool(), "DELETE FROM app_settings WHERE key = 'default_model_id'");
        if (c.stored) {
            ASSERT_TRUE(db::upsert_app_setting(pool(), "default_model_id", *c.stored, env_).has_value());
        }
        auto got = db::get_default_model_id(pool());
        // Stops here on a mismatch, so the branches below never read a value or an error that is
        // not there.
        ASSERT_EQ(got.has_value(), c.ok);
        if (c.ok) {
            // An id stored in upper case comes back in canonical lower case. A missing row is a
            // success with no value, while text such as "default" is an error.
            EXPECT_EQ(*got, c.expected);
        } else {
            EXPECT_NE(got.error().message().find("invalid"), std::string::npos) << got.error().message();
        }
    }

    // Setting replaces the value; the model need not exist.
    ASSERT_TRUE(db::set_default_model_id(pool(), "01890a5d-ac96-774b-bcce-b302099a8057", env_).has_value());
    clock_.advance(std::chrono::milliseconds(7));
    ASSERT_TRUE(db::set_default_model_id(pool(), "01890a5d-ac96-774b-bcce-b302099a8058", env_).has_value());
    auto got = db::get_default_model_id(pool());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::optional<std::string>("01890a5d-ac96-774b-bcce-b302099a8058"));
    auto row = db::get_app_setting(pool(), "default_model_id");
    ASSERT_TRUE(row.has_value() && row->has_value());
    // The clock advanced 7 ms between the two calls, so the row must carry the time of the second
    // one.
    EXPECT_EQ((*row)->updated_at_ms, clock_.now_ms());
    // Only the form of the id is checked on writing: the two ids above name no stored model and
    // were accepted, while text that is not a uuid is refused.
    EXPECT_FALSE(db::set_default_model_id(pool(), "not-a-model", env_).has_value());
}

}  // namespace
