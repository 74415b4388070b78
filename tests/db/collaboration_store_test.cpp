#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "conversation_seed.hpp"
#include "core/json.hpp"
#include "db/error.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/collaboration.hpp"

namespace {

using namespace kestrune::test::conversation;

class CollaborationStoreTest : public ConversationStoreTest {
protected:
    db::CollaborationPool make_pool(const std::string& name,
                                    domain::CollaborationMode mode = domain::CollaborationMode::Pipeline) {
        auto p = db::insert_collaboration_pool(pool(), name, std::nullopt, mode, env_);
        EXPECT_TRUE(p.has_value()) << p.error().full_text();
        return p ? *p : db::CollaborationPool{};
    }
    db::Agent make_agent(const std::string& name) {
        auto a = db::insert_agent(pool(), name, domain::AgentRole::Coder, std::nullopt, std::nullopt, env_);
        EXPECT_TRUE(a.has_value()) << a.error().full_text();
        return a ? *a : db::Agent{};
    }
    db::PoolMember member(const db::CollaborationPool& p, const db::Agent& a, db::PoolMemberRole role,
                          int32_t priority = 0) {
        db::PoolMember m;
        m.pool_id = p.id;
        m.agent_id = a.id;
        m.role = role;
        m.priority = priority;
        return m;
    }
};

TEST_F(CollaborationStoreTest, PoolsAreInsertedEnabledAndListedByName) {
    auto described = db::insert_collaboration_pool(pool(), "review", std::string("two eyes"),
                                                   domain::CollaborationMode::Debate, env_);
    ASSERT_TRUE(described.has_value()) << described.error().full_text();
    EXPECT_TRUE(described->enabled);
    EXPECT_EQ(described->created_at_ms, clock_.now_ms());
    EXPECT_EQ(described->updated_at_ms, described->created_at_ms);
    auto back = db::get_collaboration_pool(pool(), described->id);
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ(**back, *described);

    auto plain = make_pool("Review", domain::CollaborationMode::Single);
    make_pool("alpha");
    auto j = db::serialize_collaboration_pool(plain);
    // Keys in the record's declaration order.
    EXPECT_EQ(core::json::dump(j), R"({"id":")" + plain.id + R"(","name":"Review","description":null,"mode":"single",)" +
                                       R"("enabled":true,"created_at_ms":)" + std::to_string(plain.created_at_ms) +
                                       R"(,"updated_at_ms":)" + std::to_string(plain.updated_at_ms) + "}");

    // Names are unique byte for byte: another case is a different name.
    auto dup = db::insert_collaboration_pool(pool(), "review", std::nullopt, domain::CollaborationMode::Single, env_);
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().message(), "A collaboration pool named \"review\" already exists");
    EXPECT_TRUE(db::is_sqlite_code(dup.error(), SQLITE_CONSTRAINT));

    auto all = db::list_collaboration_pool_rows(pool());
    ASSERT_TRUE(all.has_value()) << all.error().full_text();
    std::vector<std::string> names;
    for (const auto& p : *all) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Review", "alpha", "review"}));

    auto none = db::get_collaboration_pool(pool(), "01890a5d-ac96-774b-bcce-b302099a8057");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

TEST_F(CollaborationStoreTest, PoolRowsWithUnknownModesOrIdsFail) {
    struct Case {
        std::string name;
        std::string sql;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"mode outside the list",
         "INSERT INTO collaboration_pools (id,name,mode,enabled,created_at_ms,updated_at_ms) VALUES "
         "('01890a5d-ac96-774b-bcce-b302099a8057','x','swarm',1,1,1)",
         "invalid collaboration mode"},
        {"capitalised mode",
         "INSERT INTO collaboration_pools (id,name,mode,enabled,created_at_ms,updated_at_ms) VALUES "
         "('01890a5d-ac96-774b-bcce-b302099a8057','x','Single',1,1,1)",
         "invalid collaboration mode"},
        {"id not a uuid",
         "INSERT INTO collaboration_pools (id,name,mode,enabled,created_at_ms,updated_at_ms) VALUES "
         "('pool-1','x','single',1,1,1)",
         "invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec_sql(pool(), "DELETE FROM collaboration_pools");
        exec_unchecked(pool(), c.sql);
        auto all = db::list_collaboration_pool_rows(pool());
        ASSERT_FALSE(all.has_value());
        EXPECT_NE(all.error().full_text().find(c.expected), std::string::npos) << all.error().full_text();
    }
    exec_sql(pool(), "DELETE FROM collaboration_pools");
    exec_unchecked(pool(),
                   "INSERT INTO collaboration_pools (id,name,mode,enabled,created_at_ms,updated_at_ms) VALUES "
                   "('01890a5d-ac96-774b-bcce-b302099a8057','x','swarm',1,1,1)");
    auto one = db::get_collaboration_pool(pool(), "01890a5d-ac96-774b-bcce-b302099a8057");
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error().message(), "invalid collaboration mode");
}

TEST_F(CollaborationStoreTest, MembersUpsertByPoolAgentAndRoleAndListByPriorityThenRole) {
    auto p = make_pool("team");
    auto a = make_agent("a");
    auto b = make_agent("b");
    auto c = make_agent("c");

    auto worker = member(p, a, db::PoolMemberRole::Worker, 1);
    ASSERT_TRUE(db::upsert_pool_member(pool(), worker).has_value());
    ASSERT_TRUE(db::upsert_pool_member(pool(), member(p, b, db::PoolMemberRole::Reviewer, 0)).has_value());
    ASSERT_TRUE(db::upsert_pool_member(pool(), member(p, c, db::PoolMemberRole::Planner, 0)).has_value());
    auto listed = db::list_pool_members(pool(), p.id);
    ASSERT_TRUE(listed.has_value()) << listed.error().full_text();
    std::vector<db::PoolMemberRole> roles;
    for (const auto& m : *listed) roles.push_back(m.role);
    EXPECT_EQ(roles, (std::vector<db::PoolMemberRole>{db::PoolMemberRole::Planner, db::PoolMemberRole::Reviewer,
                                                      db::PoolMemberRole::Worker}));

    // The same pool, agent and role again replaces the other fields; another role adds a row.
    worker.capability = "vision.input";
    worker.priority = 7;
    worker.cost_weight = 0.3f;
    worker.enabled = false;
    ASSERT_TRUE(db::upsert_pool_member(pool(), worker).has_value());
    ASSERT_TRUE(db::upsert_pool_member(pool(), member(p, a, db::PoolMemberRole::Merger, 9)).has_value());
    EXPECT_EQ(count_rows(pool(), "SELECT COUNT(*) FROM collaboration_pool_members WHERE agent_id = ?", {a.id}), 2);
    listed = db::list_pool_members(pool(), p.id);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 4u);
    EXPECT_EQ((*listed)[2], worker);  // disabled members are listed; cost weight as a float
    EXPECT_EQ((*listed)[3].role, db::PoolMemberRole::Merger);

    auto j = db::serialize_pool_member((*listed)[2]);
    EXPECT_EQ(core::json::dump(j), R"({"pool_id":")" + p.id + R"(","agent_id":")" + a.id +
                                       R"(","role":"worker","capability":"vision.input","priority":7,"cost_weight":)" +
                                       core::json::dump(nlohmann::json(static_cast<double>(0.3f))) +
                                       R"(,"enabled":false})");

    // Members for a missing pool or agent are refused; deleting an agent removes its memberships.
    auto ghost = member(p, a, db::PoolMemberRole::Custom);
    ghost.agent_id = "01890a5d-ac96-774b-bcce-b302099a8057";
    auto refused = db::upsert_pool_member(pool(), ghost);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("FOREIGN KEY"), std::string::npos);
    ASSERT_TRUE(db::delete_agent(pool(), a.id).has_value());
    EXPECT_EQ(count_rows(pool(), "SELECT COUNT(*) FROM collaboration_pool_members"), 2);
}

TEST_F(CollaborationStoreTest, PolicyClampsTheRequestRateAndNarrowsFloats) {
    auto p = make_pool("team");
    struct Case {
        double given;
        double stored;
    };
    const std::vector<Case> cases = {
        {0.0, 0.1}, {-3.0, 0.1}, {0.05, 0.1}, {0.1, 0.1}, {25.0, 25.0}, {std::numeric_limits<double>::quiet_NaN(), 0.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        db::CollaborationPolicy policy;
        policy.pool_id = p.id;
        policy.requests_per_second = c.given;
        ASSERT_TRUE(db::upsert_collaboration_policy(pool(), policy).has_value());
        auto back = db::get_collaboration_policy(pool(), p.id);
        ASSERT_TRUE(back.has_value() && back->has_value());
        EXPECT_EQ((*back)->requests_per_second, c.stored);
    }
    EXPECT_EQ(count_rows(pool(), "SELECT COUNT(*) FROM collaboration_policies"), 1);

    db::CollaborationPolicy full;
    full.pool_id = p.id;
    full.max_depth = 5;
    full.max_parallel_tasks = 2;
    full.max_input_tokens = 4000;
    full.max_output_tokens = 1000;
    full.max_cost_micros = 9'000'000'000LL;
    full.timeout_ms = 120'000;
    full.requests_per_second = 2.5;
    full.review_threshold = 0.6f;
    full.fallback_policy = "ask_user";
    ASSERT_TRUE(db::upsert_collaboration_policy(pool(), full).has_value());
    auto back = db::get_collaboration_policy(pool(), p.id);
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ(**back, full);
    EXPECT_EQ((*back)->review_threshold, 0.6f);
    auto j = db::serialize_collaboration_policy(**back);
    EXPECT_EQ(j["review_threshold"].get<double>(), static_cast<double>(0.6f));
    EXPECT_EQ(core::json::dump(j),
              R"({"pool_id":")" + p.id +
                  R"(","max_depth":5,"max_parallel_tasks":2,"max_input_tokens":4000,"max_output_tokens":1000,)"
                  R"("max_cost_micros":9000000000,"timeout_ms":120000,"requests_per_second":2.5,"review_threshold":)" +
                  core::json::dump(nlohmann::json(static_cast<double>(0.6f))) + R"(,"fallback_policy":"ask_user"})");

    // A row written outside the store with a plain 0.6 reads back as the nearest float.
    exec_sql(pool(), "UPDATE collaboration_policies SET review_threshold = 0.6, max_input_tokens = NULL");
    back = db::get_collaboration_policy(pool(), p.id);
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ((*back)->review_threshold, 0.6f);
    EXPECT_FALSE((*back)->max_input_tokens.has_value());
    EXPECT_TRUE(db::serialize_collaboration_policy(**back)["max_input_tokens"].is_null());

    // Store checks: threshold outside 0..1, unknown fallback text, missing pool.
    auto too_high = full;
    too_high.review_threshold = 1.5f;
    auto unknown_fallback = full;
    unknown_fallback.fallback_policy = "retry";
    auto no_pool = full;
    no_pool.pool_id = "01890a5d-ac96-774b-bcce-b302099a8057";
    for (const auto& bad : {too_high, unknown_fallback, no_pool}) {
        auto st = db::upsert_collaboration_policy(pool(), bad);
        EXPECT_FALSE(st.has_value());
    }
    back = db::get_collaboration_policy(pool(), p.id);
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ((*back)->fallback_policy, "ask_user");
}

TEST_F(CollaborationStoreTest, PolicyReadsAndPoolDeletion) {
    auto p = make_pool("team");
    auto a = make_agent("a");
    auto none = db::get_collaboration_policy(pool(), p.id);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    db::CollaborationPolicy policy;
    policy.pool_id = p.id;
    ASSERT_TRUE(db::upsert_collaboration_policy(pool(), policy).has_value());
    // An unreadable rate reads as 10 requests per second.
    exec_unchecked(pool(), "UPDATE collaboration_policies SET requests_per_second = 'fast'");
    auto lenient = db::get_collaboration_policy(pool(), p.id);
    ASSERT_TRUE(lenient.has_value() && lenient->has_value()) << (lenient ? "" : lenient.error().full_text());
    EXPECT_EQ((*lenient)->requests_per_second, 10.0);
    // Other columns are strict.
    exec_unchecked(pool(), "UPDATE collaboration_policies SET max_depth = 'deep'");
    auto strict = db::get_collaboration_policy(pool(), p.id);
    ASSERT_FALSE(strict.has_value());
    EXPECT_NE(strict.error().full_text().find("max_depth"), std::string::npos);

    ASSERT_TRUE(db::upsert_pool_member(pool(), member(p, a, db::PoolMemberRole::Worker)).has_value());
    exec_sql(pool(), "DELETE FROM collaboration_pools WHERE id = ?", {p.id});
    EXPECT_EQ(count_rows(pool(), "SELECT COUNT(*) FROM collaboration_policies"), 0);
    EXPECT_EQ(count_rows(pool(), "SELECT COUNT(*) FROM collaboration_pool_members"), 0);
}

TEST_F(CollaborationStoreTest, MemberRoleTexts) {
    const std::vector<std::pair<std::string, std::optional<db::PoolMemberRole>>> cases = {
        {"planner", db::PoolMemberRole::Planner},
        {"worker", db::PoolMemberRole::Worker},
        {"reviewer", db::PoolMemberRole::Reviewer},
        {"merger", db::PoolMemberRole::Merger},
        {"custom", db::PoolMemberRole::Custom},
        {"Worker", std::nullopt},
        {" worker", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, role] : cases) {
        EXPECT_EQ(db::parse_pool_member_role(text), role) << text;
        if (role) {
            EXPECT_EQ(db::as_str(*role), text);
        }
    }
}

}  // namespace
