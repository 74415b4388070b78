/*
 * Stores execution plans and planner plans and reads them back, checking both the records and the
 * exact text in their JSON columns. The fixture gives each test a session and a collaboration
 * pool, builds a two-node plan and wraps insert and read. Tests of the reader first store a valid
 * plan, then overwrite columns with raw SQL, because the insert functions would not write such
 * text. The rest covers status changes, what happens to a plan when its pool or session is
 * deleted, and how lists are limited.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "conversation_seed.hpp"
#include "core/json.hpp"
#include "db/repository/collaboration.hpp"
#include "db/repository/planner.hpp"

namespace {

using namespace kestrune::test::conversation;

// Well-formed ids that differ in the last digit. No stored plan or session has them, so the first
// also serves below as an id that finds nothing.
const std::string kNodeA = "01890a5d-ac96-774b-bcce-b302099a8057";
const std::string kNodeB = "01890a5d-ac96-774b-bcce-b302099a8058";
const std::string kAgent = "01890a5d-ac96-774b-bcce-b302099a8059";

// " at line 1 column C" for the 1-based column of the byte at `offset`.
std::string at_column(std::size_t offset) {
    // Offsets count from 0 and columns from 1, so offset 3 gives column 4. This holds for text
    // without a line break before the offset.
    return " at line 1 column " + std::to_string(offset + 1);
}

class PlannerStoreTest : public ConversationStoreTest {
protected:
    // The base set-up has to run first, since the session and the collaboration pool are written
    // to the store it prepares. A failed ASSERT in here keeps the test body from running.
    void SetUp() override {
        ConversationStoreTest::SetUp();
        session_ = make_session();
        auto p = db::insert_collaboration_pool(pool(), "team", std::nullopt, domain::CollaborationMode::Parallel, env_);
        ASSERT_TRUE(p.has_value()) << p.error().full_text();
        pool_ = *p;
    }

    // Each call draws a new id. The capabilities are not in alphabetical order, so a store that
    // sorted them would be noticed. The second node depends on the first, which puts both an empty
    // and a filled dependency list into the JSON. Session, thread and error stay unset, and the
    // fixed time of 100 sets later updates apart.
    db::ExecutionPlan two_node_plan() {
        db::ExecutionPlan plan;
        plan.id = ids_.next_id();
        plan.pool_id = pool_.id;
        plan.required_capabilities = {"vision.input", "text.generate"};
        plan.nodes = {
            db::DurablePlanNode{kNodeA, "vision.input", kAgent, db::PoolMemberRole::Worker, {}},
            db::DurablePlanNode{kNodeB, "text.generate", kAgent, db::PoolMemberRole::Reviewer, {kNodeA}},
        };
        plan.merge_strategy = "concat";
        plan.mode = domain::CollaborationMode::Pipeline;
        plan.status = "planned";
        plan.created_at_ms = 100;
        plan.updated_at_ms = 100;
        return plan;
    }

    // A failed ASSERT leaves this helper but not the calling test, which goes on with nothing
    // stored.
    void store(const db::ExecutionPlan& plan) {
        auto st = db::insert_execution_plan(pool(), plan);
        ASSERT_TRUE(st.has_value()) << st.error().full_text();
    }

    // An absent plan gives a default record without a failure of its own. A test that must tell
    // absence from an error calls get_execution_plan directly.
    db::ExecutionPlan read(const std::string& id) {
        auto p = db::get_execution_plan(pool(), id);
        EXPECT_TRUE(p.has_value()) << p.error().full_text();
        if (!p || !*p) return {};
        return **p;
    }

    db::Session session_;
    // The collaboration pool that plans refer to, not the connection pool returned by pool().
    db::CollaborationPool pool_;
};

TEST_F(PlannerStoreTest, ExecutionPlanRoundTripsWithTheExactColumnLayout) {
    auto plan = two_node_plan();
    store(plan);
    EXPECT_EQ(read(plan.id), plan);
    EXPECT_EQ(text_of(pool(), "SELECT required_capabilities_json FROM execution_plans"),
              R"(["vision.input","text.generate"])");
    // The text is compared byte for byte, which fixes the key order, the lack of spaces and the
    // lower-case role names. Rows already written depend on this layout.
    EXPECT_EQ(text_of(pool(), "SELECT nodes_json FROM execution_plans"),
              R"([{"node_id":")" + kNodeA + R"(","capability":"vision.input","target_agent_id":")" + kAgent +
                  R"(","role":"worker","depends_on":[]},{"node_id":")" + kNodeB +
                  R"(","capability":"text.generate","target_agent_id":")" + kAgent +
                  R"(","role":"reviewer","depends_on":[")" + kNodeA + R"("]}])");

    // The interface form keeps the record's declaration order at every level, node objects as
    // nodes_json holds them.
    auto j = db::serialize_execution_plan(read(plan.id));
    EXPECT_EQ(core::json::dump(j["nodes"][1]), R"({"node_id":")" + kNodeB +
                                                   R"(","capability":"text.generate","target_agent_id":")" + kAgent +
                                                   R"(","role":"reviewer","depends_on":[")" + kNodeA + R"("]})");
    std::vector<std::string> keys;
    // Iteration follows the order held by the object. A plain nlohmann::json would list the keys
    // alphabetically, so this also holds the serializer to an ordered type.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "pool_id", "session_id", "creator_thread_id",
                                              "required_capabilities", "nodes", "merge_strategy", "mode", "status",
                                              "error", "created_at_ms", "updated_at_ms"}));
    EXPECT_EQ(j["mode"], "pipeline");
    // An unset optional is written as null and keeps its key, as the full key list above requires.
    EXPECT_TRUE(j["session_id"].is_null());
    EXPECT_EQ(j["required_capabilities"], nlohmann::json::array({"vision.input", "text.generate"}));
}

// Each text is put into nodes_json of one stored plan and must either decode to the given nodes or
// fail with the given message. The expected columns are computed from the text itself, so they
// stay right if the ids change length.
TEST_F(PlannerStoreTest, NodesColumnIsReadStrictlyWithTheReaderTexts) {
    auto plan = two_node_plan();
    plan.nodes.clear();
    store(plan);

    const std::string a = "\"" + kNodeA + "\"";
    const std::string t = "\"" + kAgent + "\"";
    const std::string roles = "expected one of `planner`, `worker`, `reviewer`, `merger`, `custom`";
    struct Case {
        std::string name;
        std::string text;
        // Empty: decodes to `nodes`.
        std::string error;
        std::vector<db::DurablePlanNode> nodes;
    };
    // What three of the accepted texts must decode to: the object with an extra key, the array
    // form and the upper-case id.
    const db::DurablePlanNode node_a{kNodeA, "c", kAgent, db::PoolMemberRole::Worker, {}};
    std::vector<Case> cases;
    cases.push_back({"empty array", "[]", "", {}});
    cases.push_back({"white space after the array", "[ ] \n ", "", {}});
    cases.push_back({"extra key ignored",
                     "[{\"node_id\":" + a + ",\"extra\":{\"x\":[1]},\"capability\":\"c\",\"target_agent_id\":" + t +
                         ",\"role\":\"worker\",\"depends_on\":[]}]",
                     "",
                     {node_a}});
    // A node may also be an array of its five fields in declaration order, without keys.
    cases.push_back({"array form", "[[" + a + ",\"c\"," + t + ",\"worker\",[]]]", "", {node_a}});
    // The expected node holds the lower-case id, so ids are normalised on reading and compare
    // equal however they were written.
    cases.push_back({"upper-case ids are read in canonical form",
                     "[[\"01890A5D-AC96-774B-BCCE-B302099A8057\",\"c\"," + t + ",\"worker\",[]]]",
                     "",
                     {node_a}});
    {
        std::string text =
            "[{\"node_id\":" + a + ",\"capability\":\"c\",\"target_agent_id\":" + t + ",\"depends_on\":[]}]";
        // A missing field can be known only when the object ends, so the position is that of its
        // closing brace, the last one in the text.
        cases.push_back({"missing role", text, "missing field `role`" + at_column(text.rfind('}')), {}});
    }
    {
        std::string text = "[{\"node_id\":" + a + ",\"capability\":\"c\",\"capability\":\"d\"}]";
        // The inner find gives the first key and the search goes on one byte later, which finds
        // the second. The quoted key has 12 characters, so adding 11 lands on its closing quote,
        // where the repeat is reported.
        std::size_t second_key_end = text.find("\"capability\"", text.find("\"capability\"") + 1) + 11;
        cases.push_back({"repeated key", text, "duplicate field `capability`" + at_column(second_key_end), {}});
    }
    {
        std::string text = "[[" + a + ",\"c\"," + t + ",\"worker\"]]";
        // The first `]]` begins with the bracket that closes the node, and there the reader finds
        // that the fifth element is missing.
        cases.push_back(
            {"four-element array",
             text,
             "invalid length 4, expected struct DurablePlanNode with 5 elements" + at_column(text.find("]]")),
             {}});
    }
    {
        std::string text = "[[" + a + ",\"c\"," + t + ",\"Worker\",[]]]";
        // Role names are matched with their case. The quoted word has 8 characters, so 7 past its
        // start is the closing quote.
        cases.push_back({"capitalised role",
                         text,
                         "unknown variant `Worker`, " + roles + at_column(text.find("\"Worker\"") + 7),
                         {}});
    }
    {
        std::string text = "[[5,\"c\"," + t + ",\"worker\",[]]]";
        // The 5 follows two brackets, which is offset 2 and column 3.
        cases.push_back({"id that is not a string",
                         text,
                         "invalid type: integer `5`, expected a formatted UUID string" + at_column(2),
                         {}});
    }
    {
        std::string text = "[[" + a + ",\"c\"," + t + ",\"worker\",[\"not-a-uuid\"]]]";
        // Just the start of the message is given; without a position in the expected text, the
        // loop below compares a prefix.
        cases.push_back({"dependency that is not a uuid", text, "UUID parsing failed: ", {}});
    }
    {
        std::string text = "[] []";
        cases.push_back({"text after the array", text, "trailing characters" + at_column(3), {}});
    }
    cases.push_back({"not an array", "{}", "invalid type: map, expected a sequence", {}});
    // Checks that lines are counted. On the second line two spaces, a brace, the 9 characters of
    // the quoted key and a colon take 13 columns. The quoted id adds 38, so the closing brace is
    // at column 52.
    cases.push_back({"second line",
                     "[\n  {\"node_id\":" + a + "}\n]",
                     "missing field `capability` at line 2 column " + std::to_string(14 + a.size()),
                     {}});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec_sql(pool(), "UPDATE execution_plans SET nodes_json = ? WHERE id = ?", {c.text, plan.id});
        auto got = db::get_execution_plan(pool(), plan.id);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error().full_text();
            ASSERT_TRUE(got->has_value());
            EXPECT_EQ((*got)->nodes, c.nodes);
        } else {
            ASSERT_FALSE(got.has_value());
            if (c.error.find(" at line ") != std::string::npos) {
                EXPECT_EQ(got.error().message(), c.error);
            } else {
                EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error().message();
                EXPECT_NE(got.error().message().find(" at line 1 column "), std::string::npos);
            }
        }
        // The same rules hold for the text reader on its own.
        auto direct = db::parse_plan_nodes(c.text);
        EXPECT_EQ(direct.has_value(), c.error.empty());
    }
}

// When several columns are broken, the error must come from the first in decoding order:
// capabilities, nodes, mode. The first two cases therefore spoil a later column as well, whose
// error must not appear.
TEST_F(PlannerStoreTest, RowDecodingChecksColumnsInOrder) {
    auto plan = two_node_plan();
    store(plan);
    struct Case {
        std::string name;
        std::string update;
        std::string error;  // start of the message
    };
    const std::vector<Case> cases = {
        {"capabilities first", "UPDATE execution_plans SET required_capabilities_json = '[1]', nodes_json = '{'",
         "invalid type: integer `1`, expected a string at line 1 column 2"},
        {"then nodes", "UPDATE execution_plans SET nodes_json = '[{]', mode = 'swarm'", "key must be a string"},
        {"mode", "UPDATE execution_plans SET mode = 'swarm'", "invalid execution plan mode"},
        {"capitalised mode", "UPDATE execution_plans SET mode = 'Parallel'", "invalid execution plan mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Storing the plan afresh undoes the previous case, so its damage cannot hide the error
        // expected next. The updates have no WHERE and rely on this being the single row.
        exec_sql(pool(), "DELETE FROM execution_plans");
        store(plan);
        exec_unchecked(pool(), c.update);
        auto got = db::get_execution_plan(pool(), plan.id);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error().message();
    }
    exec_sql(pool(), "DELETE FROM execution_plans");
    store(plan);
    // Empty arrays are valid in both columns and give empty lists, not errors.
    exec_sql(pool(), "UPDATE execution_plans SET required_capabilities_json = '[]', nodes_json = '[]'");
    auto empty = read(plan.id);
    EXPECT_TRUE(empty.required_capabilities.empty());
    EXPECT_TRUE(empty.nodes.empty());
}

TEST_F(PlannerStoreTest, InsertRefusesIdsTheReaderWouldRefuse) {
    auto plan = two_node_plan();
    // The dependency is not a UUID. Refusing it on insert keeps a row out of the table that the
    // reader could not decode afterwards.
    plan.nodes[1].depends_on = {"node-a"};
    EXPECT_FALSE(db::insert_execution_plan(pool(), plan).has_value());
    plan = two_node_plan();
    plan.mode = domain::CollaborationMode::Debate;
    plan.status = "paused";
    // The status is refused by the table's CHECK, whose name shows up in the message. A fresh plan
    // is used so that the bad dependency from above cannot be the reason.
    auto bad_status = db::insert_execution_plan(pool(), plan);
    ASSERT_FALSE(bad_status.has_value());
    EXPECT_NE(bad_status.error().message().find("CHECK"), std::string::npos);
    EXPECT_EQ(count_rows(pool(), "SELECT COUNT(*) FROM execution_plans"), 0);
}

TEST_F(PlannerStoreTest, StatusBindingAndReferences) {
    auto plan = two_node_plan();
    store(plan);
    // Moves the clock so that the updated time can be told from the 100 the plan was stored with.
    clock_.advance(std::chrono::milliseconds(50));
    const std::string thread = session_.root_thread_id.value_or("");
    ASSERT_TRUE(db::bind_execution_plan(pool(), plan.id, session_.id, thread, env_).has_value());
    ASSERT_TRUE(
        db::update_execution_plan_status(pool(), plan.id, "failed", std::string("worker crashed"), env_).has_value());
    auto failed = read(plan.id);
    EXPECT_EQ(failed.session_id, std::optional<std::string>(session_.id));
    EXPECT_EQ(failed.creator_thread_id, std::optional<std::string>(thread));
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.error, std::optional<std::string>("worker crashed"));
    EXPECT_EQ(failed.updated_at_ms, clock_.now_ms());

    // Passing no error clears the earlier one, so a plan that runs again does not keep 'worker
    // crashed'.
    ASSERT_TRUE(db::update_execution_plan_status(pool(), plan.id, "running", std::nullopt, env_).has_value());
    EXPECT_FALSE(read(plan.id).error.has_value());
    // No plan has this id. The update then changes nothing and still counts as success, whereas an
    // unknown status is refused.
    EXPECT_TRUE(db::update_execution_plan_status(pool(), kNodeA, "running", std::nullopt, env_).has_value());
    EXPECT_FALSE(db::update_execution_plan_status(pool(), plan.id, "waiting", std::nullopt, env_).has_value());

    // The two parents behave differently: without its pool the plan stays with an empty pool_id,
    // but it is deleted together with its session. The last read succeeds and holds no plan.
    exec_sql(pool(), "DELETE FROM collaboration_pools WHERE id = ?", {pool_.id});
    EXPECT_FALSE(read(plan.id).pool_id.has_value());
    exec_sql(pool(), "DELETE FROM sessions WHERE id = ?", {session_.id});
    auto gone = db::get_execution_plan(pool(), plan.id);
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->has_value());
}

TEST_F(PlannerStoreTest, PlannerPlansKeepTheirJsonValues) {
    // The keys are out of order on purpose. nlohmann::json sorts object keys, so the stored text
    // starts with alpha and ends with zeta, with the Chinese text unescaped. The values still
    // compare equal, as key order is not part of them.
    const auto request = nlohmann::json::parse(R"({"zeta":1,"alpha":{"b":[1,2],"a":null},"text":"计划"})");
    const auto plan = nlohmann::json::parse(R"([{"title":"step","deps":[]},"free",3.5])");
    auto stored = db::insert_planner_plan(pool(), session_.id, session_.root_thread_id, request, plan, "planned", env_);
    ASSERT_TRUE(stored.has_value()) << stored.error().full_text();
    EXPECT_FALSE(stored->error.has_value());
    EXPECT_EQ(stored->created_at_ms, clock_.now_ms());
    EXPECT_EQ(stored->updated_at_ms, stored->created_at_ms);
    EXPECT_EQ(stored->status, "planned");
    ASSERT_TRUE(stored->request && stored->plan);
    EXPECT_EQ(*stored->request, request);
    EXPECT_EQ(*stored->plan, plan);
    EXPECT_EQ(text_of(pool(), "SELECT request_json FROM planner_plans"),
              R"({"alpha":{"a":null,"b":[1,2]},"text":"计划","zeta":1})");

    auto j = db::serialize_planner_plan(*stored);
    EXPECT_EQ(j["request"], request);
    EXPECT_EQ(j["plan"], plan);
    EXPECT_TRUE(j["error"].is_null());
    // Here the keys come out sorted, so created_at_ms is first, unlike the execution plan with its
    // declaration order.
    EXPECT_EQ(core::json::dump(j).rfind(R"({"created_at_ms":)", 0), 0u);

    // A JSON null is a value of its own: the request reads back as present and null, not as an
    // unset optional. Session and thread may both be left out.
    auto none = db::insert_planner_plan(pool(), std::nullopt, std::nullopt, nlohmann::json(nullptr),
                                        nlohmann::json::object(), "planned", env_);
    ASSERT_TRUE(none.has_value()) << none.error().full_text();
    EXPECT_FALSE(none->session_id.has_value());
    EXPECT_TRUE(none->request->is_null());

    // The id is well formed but belongs to no session, so the refusal comes from the foreign key
    // and not from a check of the format.
    auto bad = db::insert_planner_plan(pool(), std::string("01890a5d-ac96-774b-bcce-b302099a8057"), std::nullopt,
                                       request, plan, "planned", env_);
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().message().find("FOREIGN KEY"), std::string::npos);
}

TEST_F(PlannerStoreTest, PlannerPlanListClampsItsLimitAndStopsAtABadRow) {
    // 1005 plans of the session, written directly; created_at_ms grows with n.
    exec_sql(pool(),
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
             "INSERT INTO planner_plans (id, session_id, request_json, plan_json, status, created_at_ms, "
             "updated_at_ms) SELECT printf('01890a5d-ac96-774b-bcce-%012d', i), ?, '{}', '[]', 'planned', i, i "
             "FROM n",
             {session_.id});
    struct Case {
        uint32_t limit;
        std::size_t expected;
    };
    // With 1005 rows the cap of 1000 can be seen: 5000 gives 1000, and 0 is raised to 1. Newest
    // come first, so limit 7 runs from 1005 down to 1005 - 7 + 1 = 999, and 1000 ends at 6.
    for (const auto& c : std::vector<Case>{{0, 1}, {1, 1}, {7, 7}, {1000, 1000}, {5000, 1000}}) {
        auto list = db::list_planner_plans(pool(), session_.id, c.limit);
        ASSERT_TRUE(list.has_value()) << list.error().full_text();
        ASSERT_EQ(list->size(), c.expected) << c.limit;
        EXPECT_EQ((*list)[0].created_at_ms, 1005);
        EXPECT_EQ(list->back().created_at_ms, static_cast<int64_t>(1005 - c.expected + 1));
    }
    auto other = db::list_planner_plans(pool(), "01890a5d-ac96-774b-bcce-b302099a8057", 10);
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->empty());

    // The row with i = 1004, the second newest. A limit of 10 reaches it and the whole list fails
    // instead of skipping it, while a limit of 1 reads just row 1005 and succeeds.
    const std::string broken = "01890a5d-ac96-774b-bcce-000000001004";
    exec_sql(pool(), "UPDATE planner_plans SET plan_json = '{\"a\":' WHERE id = ?", {broken});
    auto one = db::get_planner_plan(pool(), broken);
    ASSERT_FALSE(one.has_value());
    EXPECT_NE(one.error().message().find(" at line 1 column "), std::string::npos) << one.error().message();
    EXPECT_FALSE(db::list_planner_plans(pool(), session_.id, 10).has_value());
    auto newest = db::list_planner_plans(pool(), session_.id, 1);
    EXPECT_TRUE(newest.has_value());
}

}  // namespace
