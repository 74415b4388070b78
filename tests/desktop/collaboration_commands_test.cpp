// The collaboration commands through the real dispatcher over a real migrated store: how the
// free "input" objects are read (defaults, narrowing, another type counting as absent), the
// store's refusals, the listing, and planning, running, reading and cancelling a plan.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <tuple>

#include "agent/team/team_runtime.hpp"
#include "command_fixture.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/session.hpp"
#include "desktop/commands/collaboration.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;

// Invokes the commands by name with JSON arguments, then checks the reply or error text and, in
// several tests, the rows left in the tables. The base fixture's SetUp calls prepare() once
// state.pool is set, and the team runtime made there uses the same store, so the tests can read
// with plain SQL what the commands wrote. Pools are made through their own command, while agents
// and sessions are inserted straight through the repositories. Each test has a fixture and store
// of its own, which is why row counts are compared with absolute numbers.
class CollaborationCommandsTest : public StoreCommandFixture {
protected:
    void prepare() override {
        state.team = std::make_shared<agent::TeamRuntime>(store.shared_pool());
        register_collaboration(dispatcher);
    }
    std::string agent(const char* name) {
        auto made = db::insert_agent(store.pool(), name, domain::AgentRole::Coder, std::nullopt, std::nullopt);
        EXPECT_TRUE(made);
        return made ? made->id : std::string();
    }
    // Goes through the command, so a refusal fails the test in ok_value, and the null value it
    // then returns throws when "id" is converted to a string. The mode here defaults to
    // "parallel", unlike the command's own default of "pipeline".
    std::string pool_named(const std::string& name, const char* mode = "parallel") {
        return ok_value("create_collaboration_pool", {{"input", {{"name", name}, {"mode", mode}}}})["id"];
    }
    // First column of the first row as text. A failed query, an empty result and an SQL NULL all
    // read as "(none)", so queries over nullable columns wrap them in ifnull.
    std::string text(const std::string& sql) {
        auto got = store.pool().with([&](db::Conn& c) { return c.query_text(sql); });
        return got && *got ? **got : std::string("(none)");
    }
};

// A name missing from the contract file fails as well, because the helper compares the number of
// rows it matched with the size of this set.
TEST_F(CollaborationCommandsTest, DeclaredAsTheCommandTableSays) {
    expect_declared_as_command_table({"create_collaboration_pool", "set_collaboration_member",
                                      "set_collaboration_policy", "list_collaboration_pools", "plan_collaboration",
                                      "get_collaboration_execution_plan", "execute_collaboration_plan",
                                      "cancel_collaboration_plan"});
}

TEST_F(CollaborationCommandsTest, PoolsAreCreatedWithTheirDefaultsOrRefused) {
    // A mode of the wrong type is treated as absent, so the number 3 gives the default instead of
    // an error.
    auto reply = call("create_collaboration_pool", {{"input", {{"name", "a"}, {"mode", 3}}}});
    ASSERT_TRUE(reply.ok) << reply.error;
    // Parsing into nlohmann::json sorts the keys, so the declaration order can be seen only in the
    // raw reply text, whose first seven characters are compared below.
    const auto pool = json::parse(reply.value_json);
    // Declaration order, mode defaulted, no description, both times equal.
    EXPECT_EQ(reply.value_json.substr(0, 7), R"({"id":")");
    EXPECT_EQ(pool["mode"], "pipeline");
    EXPECT_TRUE(pool["description"].is_null());
    EXPECT_EQ(pool["enabled"], true);
    EXPECT_EQ(pool["created_at_ms"], pool["updated_at_ms"]);
    // In SQLite, joining a NULL with || makes the whole result NULL, hence the ifnull. The
    // expected text is "pipeline", then 1 for enabled, then "-" for no description.
    EXPECT_EQ(text("SELECT mode || enabled || ifnull(description, '-') FROM collaboration_pools"), "pipeline1-");

    // An empty string is still a name: the pool is created, and it is the second of the two rows
    // counted at the end.
    EXPECT_EQ(ok_value("create_collaboration_pool", {{"input", {{"name", ""}, {"description", "d"}}}})["description"], "d");
    // A name that is not a string, or an input that is not an object, reads as a missing name. A
    // mode that is a string must match exactly, so "Parallel" is refused where the number 3 above
    // fell back to the default.
    const std::tuple<json, std::string> refused[] = {
        {json{{"name", 5}}, "missing pool name"},
        {json::array({"a"}), "missing pool name"},
        {json{{"name", "b"}, {"mode", "Parallel"}}, "invalid collaboration mode"},
    };
    for (const auto& [input, want] : refused) EXPECT_EQ(error_of("create_collaboration_pool", {{"input", input}}), want);
    EXPECT_EQ(error_of("create_collaboration_pool", {{"input", {{"name", "a"}}}}),
              "A collaboration pool named \"a\" already exists");
    // The second use of the empty name is also a duplicate, but its message has no name to quote
    // and is worded differently.
    EXPECT_EQ(error_of("create_collaboration_pool", {{"input", {{"name", ""}}}}),
              "A collaboration pool with this name already exists");
    EXPECT_EQ(count("SELECT COUNT(*) FROM collaboration_pools"), 2);
}

TEST_F(CollaborationCommandsTest, MembersAreReadKeyByKeyAndUpsertedPerRole) {
    const auto pool = pool_named("p");
    const auto a = agent("A");
    // The cases below send the pool id in upper case. The later query for the stored pool_id
    // expects the form that the create command returned, which shows that the id is normalised
    // before it is written.
    auto upper = pool;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Reads one row, so it describes the member under test only while the table holds a single
    // one, as it does throughout the loop below.
    const auto row = [&] {
        return text("SELECT role || '|' || ifnull(capability, '-') || '|' || priority || '|' || cost_weight || '|' || "
                    "enabled FROM collaboration_pool_members ORDER BY role");
    };
    struct Case {
        json extra;
        std::string want;
    };
    // Strings in place of numbers or booleans give the defaults, and so does 2.5 for the integer
    // priority. 4294967297 is 2^32 + 1 and narrows to 1. A negative priority is kept, and an
    // unknown key is ignored. The fourth case follows one that set capability, cost and enabled,
    // yet expects their defaults, so an upsert replaces the whole row and does not merge with the
    // old values.
    const Case cases[] = {
        {json::object(), "custom|-|0|1.0|1"},
        {{{"priority", "5"}, {"enabled", "false"}, {"cost_weight", "2"}}, "custom|-|0|1.0|1"},
        {{{"priority", 4294967297LL}, {"capability", "code"}, {"cost_weight", 0.5}, {"enabled", false}},
         "custom|code|1|0.5|0"},
        {{{"priority", -3}, {"priority_typo", 9}}, "custom|-|-3|1.0|1"},
        {{{"priority", 2.5}}, "custom|-|0|1.0|1"},
    };
    for (const auto& c : cases) {
        // No role is given, so each case lands on the same pool, agent and "custom" role and must
        // update that one row.
        json input = {{"pool_id", upper}, {"agent_id", a}};
        input.update(c.extra);
        ASSERT_TRUE(call("set_collaboration_member", {{"input", input}}).ok);
        EXPECT_EQ(row(), c.want) << c.extra.dump();
        EXPECT_EQ(count("SELECT COUNT(*) FROM collaboration_pool_members"), 1);
    }
    // Another role is another row; the ids are stored in their canonical form.
    ASSERT_TRUE(call("set_collaboration_member", {{"input", {{"pool_id", pool}, {"agent_id", a}, {"role", "worker"}}}}).ok);
    EXPECT_EQ(count("SELECT COUNT(*) FROM collaboration_pool_members"), 2);
    EXPECT_EQ(text("SELECT DISTINCT pool_id FROM collaboration_pool_members"), pool);

    // A missing id and one of another type give the same message. Role text is case-sensitive, so
    // "Worker" is refused although "worker" was accepted above.
    const std::tuple<json, std::string> refused[] = {
        {json{{"agent_id", a}}, "missing pool_id"},
        {json{{"pool_id", 7}, {"agent_id", a}}, "missing pool_id"},
        {json{{"pool_id", pool}}, "missing agent_id"},
        {json{{"pool_id", pool}, {"agent_id", a}, {"role", "Worker"}}, "invalid role"},
    };
    for (const auto& [input, want] : refused) EXPECT_EQ(error_of("set_collaboration_member", {{"input", input}}), want);
    // This id is not a UUID at all. The test asks for some error text without fixing its wording.
    EXPECT_FALSE(error_of("set_collaboration_member", {{"input", {{"pool_id", "nope"}, {"agent_id", a}}}}).empty());
    // Foreign keys: an unknown pool or agent is the store's refusal.
    EXPECT_FALSE(error_of("set_collaboration_member", {{"input", {{"pool_id", core::new_uuid_v7()}, {"agent_id", a}}}}).empty());
    // Here the pool is real and the agent unknown, the reverse of the call above, so each
    // reference is tested by itself.
    EXPECT_FALSE(error_of("set_collaboration_member", {{"input", {{"pool_id", pool}, {"agent_id", core::new_uuid_v7()}}}}).empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM collaboration_pool_members"), 2);
}

TEST_F(CollaborationCommandsTest, PoliciesTakeTheirDefaultsAndTheStoresChecks) {
    const auto pool = pool_named("p");
    // Rounding the threshold to four places keeps tiny floating-point differences out of the
    // compared text. There is no WHERE clause, because a single pool in this test ever gets a
    // policy.
    const auto row = [&] {
        return text("SELECT max_depth || '|' || max_parallel_tasks || '|' || ifnull(max_input_tokens, '-') || '|' || "
                    "ifnull(max_output_tokens, '-') || '|' || ifnull(max_cost_micros, '-') || '|' || "
                    "ifnull(timeout_ms, '-') || '|' || requests_per_second || '|' || round(review_threshold, 4) || '|' "
                    "|| fallback_policy FROM collaboration_policies");
    };
    struct Case {
        json extra;
        std::string want;
    };
    // For max_depth, -1 gives the default 3, unlike a member's negative priority, which is kept.
    // 4294967298 is 2^32 + 2 and narrows to 2, while the cost of 9000000000 is also beyond 32 bits
    // but is stored whole. A rate of 0.05 is accepted and reads back as 0.1. The last case takes
    // the highest allowed rate and expects defaults elsewhere, so saving a policy replaces the
    // earlier one completely.
    const Case cases[] = {
        {json::object(), "3|4|-|-|-|-|10.0|0.6|next_route"},
        {{{"max_depth", -1}, {"max_parallel_tasks", 2.5}, {"max_input_tokens", "9"}}, "3|4|-|-|-|-|10.0|0.6|next_route"},
        {{{"max_depth", 4294967298LL}, {"max_input_tokens", 1000}, {"max_output_tokens", 500}, {"max_cost_micros", 9000000000LL},
          {"timeout_ms", 60000}, {"requests_per_second", 0.05}, {"review_threshold", 0.5}, {"fallback_policy", "fail"}},
         "2|4|1000|500|9000000000|60000|0.1|0.5|fail"},
        {{{"requests_per_second", 100000}}, "3|4|-|-|-|-|100000.0|0.6|next_route"},
    };
    for (const auto& c : cases) {
        json input = {{"pool_id", pool}};
        input.update(c.extra);
        auto reply = call("set_collaboration_policy", {{"input", input}});
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value_json, "null");
        EXPECT_EQ(row(), c.want) << c.extra.dump();
    }
    const std::string rate = "requests_per_second must be finite and between 0 and 100000";
    // The upper limit is inclusive, as 100000 passed above and 100000.5 fails here. Zero is
    // refused, so the lower end is not.
    const std::tuple<json, std::string> refused[] = {
        {json::object(), "missing pool_id"},
        {json{{"pool_id", pool}, {"requests_per_second", 0}}, rate},
        {json{{"pool_id", pool}, {"requests_per_second", 100000.5}}, rate},
        {json{{"pool_id", pool}, {"requests_per_second", -1}}, rate},
    };
    for (const auto& [input, want] : refused) EXPECT_EQ(error_of("set_collaboration_policy", {{"input", input}}), want);
    // The store's checks: fallback text, threshold range, unknown pool. The policy stays.
    for (const json& input : {json{{"pool_id", pool}, {"fallback_policy", "retry"}},
                              json{{"pool_id", pool}, {"review_threshold", 1.5}},
                              json{{"pool_id", core::new_uuid_v7()}}}) {
        EXPECT_FALSE(error_of("set_collaboration_policy", {{"input", input}}).empty()) << input.dump();
    }
    // Still the row written by the last accepted case, so none of the refused calls changed it.
    EXPECT_EQ(row(), "3|4|-|-|-|-|100000.0|0.6|next_route");
}

TEST_F(CollaborationCommandsTest, TheListCarriesEachPoolWithItsMembersAndPolicy) {
    EXPECT_EQ(ok_value("list_collaboration_pools"), json::array());
    // Created in the reverse of name order, so the expected alpha, beta sequence cannot come from
    // creation order.
    const auto beta = pool_named("beta");
    const auto alpha = pool_named("alpha");
    const auto a = agent("A"), b = agent("B");
    // The members are added in an order that differs from the expected one. B as worker has
    // priority 1 and comes first; the two with priority 2 are then split by role text, "merger"
    // before "worker". B appears twice because membership is per role.
    ASSERT_TRUE(call("set_collaboration_member", {{"input", {{"pool_id", beta}, {"agent_id", a}, {"role", "worker"}, {"priority", 2}}}}).ok);
    ASSERT_TRUE(call("set_collaboration_member", {{"input", {{"pool_id", beta}, {"agent_id", b}, {"role", "merger"}, {"priority", 2}}}}).ok);
    ASSERT_TRUE(call("set_collaboration_member", {{"input", {{"pool_id", beta}, {"agent_id", b}, {"role", "worker"}, {"priority", 1}}}}).ok);
    ASSERT_TRUE(call("set_collaboration_policy", {{"input", {{"pool_id", beta}}}}).ok);
    auto reply = call("list_collaboration_pools", json::object());
    ASSERT_TRUE(reply.ok);
    const auto list = json::parse(reply.value_json);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["pool"]["id"], alpha);
    EXPECT_EQ(list[0]["members"], json::array());
    EXPECT_TRUE(list[0]["policy"].is_null());
    EXPECT_EQ(list[1]["pool"]["id"], beta);
    ASSERT_EQ(list[1]["members"].size(), 3u);
    // By priority, then role text.
    EXPECT_EQ(list[1]["members"][0]["agent_id"], b);
    EXPECT_EQ(list[1]["members"][1]["role"], "merger");
    EXPECT_EQ(list[1]["members"][2]["role"], "worker");
    EXPECT_EQ(list[1]["policy"]["max_depth"], 3);
    // Objects in declaration order: pool, members, policy.
    EXPECT_EQ(reply.value_json.substr(0, 10), R"([{"pool":{)");
}

TEST_F(CollaborationCommandsTest, APlanIsMadeRunReadAndCancelled) {
    const auto pool = pool_named("pipe", "pipeline");
    const auto a = agent("A"), b = agent("B");
    // Each agent is the only holder of one capability, so a plan that requires x and y needs both
    // members.
    ASSERT_TRUE(call("set_collaboration_member", {{"input", {{"pool_id", pool}, {"agent_id", a}, {"role", "worker"}, {"capability", "x"}}}}).ok);
    ASSERT_TRUE(call("set_collaboration_member", {{"input", {{"pool_id", pool}, {"agent_id", b}, {"role", "worker"}, {"capability", "y"}}}}).ok);
    EXPECT_EQ(error_of("plan_collaboration", {{"poolId", core::new_uuid_v7()}, {"requiredCapabilities", json::array()}}),
              "collaboration pool not found");
    // The pool has no policy, and the plan is still valid and carries a null policy.
    auto planned = ok_value("plan_collaboration", {{"poolId", pool}, {"requiredCapabilities", {"x", "y"}}});
    EXPECT_EQ(planned["pool_id"], pool);
    EXPECT_TRUE(planned["policy"].is_null());
    EXPECT_EQ(planned["valid"], true);
    const std::string plan_id = planned["plan"]["id"];
    EXPECT_EQ(ok_value("get_collaboration_execution_plan", {{"planId", plan_id}}), planned["plan"]);
    // Reading an unknown plan answers null, whereas cancelling one, at the end of this test, is an
    // error.
    EXPECT_TRUE(ok_value("get_collaboration_execution_plan", {{"planId", core::new_uuid_v7()}}).is_null());

    auto session = db::create_session(store.pool(), db::NewSession{.title = "s"});
    ASSERT_TRUE(session);
    const json args = {{"planId", plan_id}, {"sessionId", session->id}, {"creatorThreadId", *session->root_thread_id}};
    auto tasks = ok_value("execute_collaboration_plan", args);
    ASSERT_EQ(tasks.size(), 2u);
    // In a pipeline the second task waits for the first, which shows as a dependency on the first
    // task's id.
    EXPECT_EQ(tasks[1]["dependencies"], json::array({tasks[0]["id"]}));
    EXPECT_EQ(tasks[0]["status"], "pending");
    EXPECT_EQ(ok_value("get_collaboration_execution_plan", {{"planId", plan_id}})["status"], "running");
    // The first execution moved the plan to "running", so repeating the same call is refused and
    // makes no second set of tasks.
    EXPECT_EQ(error_of("execute_collaboration_plan", args), "execution plan is not executable in status running");

    // The answer is the number of tasks cancelled, here both, and the table count below agrees
    // with it.
    EXPECT_EQ(ok_value("cancel_collaboration_plan", {{"planId", plan_id}}), json(2));
    EXPECT_EQ(ok_value("get_collaboration_execution_plan", {{"planId", plan_id}})["status"], "cancelled");
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_tasks WHERE status = 'cancelled'"), 2);
    // Nothing is left to cancel the second time.
    EXPECT_EQ(ok_value("cancel_collaboration_plan", {{"planId", plan_id}}), json(0));
    EXPECT_EQ(error_of("cancel_collaboration_plan", {{"planId", core::new_uuid_v7()}}), "execution plan not found");
}

}  // namespace
}  // namespace kestrune::desktop
