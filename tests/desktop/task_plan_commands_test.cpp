// The task graph questions and the stored task plans, through the real dispatcher over a real
// migrated store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "agent/team/team_runtime.hpp"
#include "command_fixture.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/session.hpp"
#include "desktop/commands/team.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;

class TaskPlanCommandsTest : public StoreCommandFixture {
protected:
    void prepare() override {
        state.team = std::make_shared<agent::TeamRuntime>(store.shared_pool());
        register_team(dispatcher);
    }

    static json node(std::string id, json deps = json::array()) {
        return {{"task_id", id},
                {"title", "Title " + id},
                {"description", "do " + id},
                {"assignee_agent_id", "agent"},
                {"required_capability", "code"},
                {"dependencies", deps},
                {"budget", {{"max_tokens", 5}, {"max_cost_micros", nullptr}, {"timeout_ms", nullptr}}}};
    }
    // A valid plan of two tasks with keys the decoder does not know, nested and out of order.
    static json plan() {
        return {{"schema_version", 1},
                {"plan_id", " plan one "},
                {"session_id", "not-a-stored-session"},
                {"creator_thread_id", "thread"},
                {"merge_strategy", "ordered_dependencies"},
                {"tasks", json::array({node("a"), node("b", {"a"})})},
                {"zeta", {{"y", 1}, {"b", json::array({json{{"z", 0}, {"a", 0}}})}}}};
    }
    static json without(const char* key) {
        json p = plan();
        p.erase(key);
        return p;
    }
    static json with(const char* key, json value) {
        json p = plan();
        p[key] = std::move(value);
        return p;
    }
    db::Session new_session(const char* title) {
        auto created = db::create_session(store.pool(), db::NewSession{.title = title});
        EXPECT_TRUE(created);
        return created ? *created : db::Session{};
    }
    void execute(const std::string& sql) {
        auto done = store.pool().with([&](db::Conn& c) { return c.execute(sql); });
        ASSERT_TRUE(done) << sql;
    }
    int64_t stored_plans() { return count("SELECT COUNT(*) FROM planner_plans"); }
};

TEST_F(TaskPlanCommandsTest, DeclaredAsTheCommandTableSays) {
    expect_declared_as_command_table({"team_dag_has_cycle", "team_dag_topological_sort", "team_validate_task_plan",
                                      "team_save_task_plan", "team_get_task_plan", "team_list_task_plans"});
}

TEST_F(TaskPlanCommandsTest, GraphQuestionsOnAnEmptyAndAnOrderedGraph) {
    EXPECT_EQ(ok_value("team_dag_has_cycle"), json(false));
    EXPECT_EQ(ok_value("team_dag_topological_sort"), json::array());

    // Held in memory only, so a dependency can name a task the graph does not hold.
    state.team = std::make_shared<agent::TeamRuntime>();
    auto task = [](std::string id, std::vector<std::string> deps) {
        agent::AgentTask t;
        t.id = std::move(id);
        t.title = "T";
        t.description = "d";
        t.dependencies = std::move(deps);
        return t;
    };
    ASSERT_TRUE(state.team->add_durable_task(task("c", {"a", "b"})));
    ASSERT_TRUE(state.team->add_durable_task(task("a", {})));
    ASSERT_TRUE(state.team->add_durable_task(task("b", {"elsewhere"})));
    EXPECT_EQ(ok_value("team_dag_has_cycle"), json(false));
    auto order = ok_value("team_dag_topological_sort");
    ASSERT_EQ(order.size(), 3u) << order.dump();
    EXPECT_EQ(order[2], "c");
    EXPECT_EQ((std::set<std::string>{order[0], order[1]}), (std::set<std::string>{"a", "b"}));
}

TEST_F(TaskPlanCommandsTest, ACycleIsReportedAndItsTasksAndDependentsLeftOutOfTheOrder) {
    auto session = new_session("cycle");
    for (const char* id : {"x", "y", "z", "free"}) {
        json t = paused_task_json(id, session, "T", "d");
        auto added = call("team_add_task", {{"task", t}});
        ASSERT_TRUE(added.ok) << id << ": " << added.error;
    }
    // Only the store can hold a cycle: the runtime refuses to add one.
    execute("INSERT INTO agent_task_dependencies(task_id, depends_on_task_id) VALUES ('x','y'),('y','x'),('z','x')");
    // The commands answer from the graph as held: not reloaded, it has no cycle yet.
    EXPECT_EQ(ok_value("team_dag_has_cycle"), json(false));
    EXPECT_EQ(ok_value("team_dag_topological_sort").size(), 4u);

    state.team = std::make_shared<agent::TeamRuntime>(store.shared_pool());
    ASSERT_TRUE(state.team->register_stored_tasks());
    EXPECT_EQ(ok_value("team_dag_has_cycle"), json(true));
    EXPECT_EQ(ok_value("team_dag_topological_sort"), json::array({"free"}));
}

TEST_F(TaskPlanCommandsTest, ValidateRepliesThePlanFactsOrTheFirstFailedCheck) {
    auto reply = call("team_validate_task_plan", {{"plan", plan()}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value_json, R"({"plan_id":" plan one ","schema_version":1,"task_count":2,"valid":true})");

    const std::pair<json, std::string> refused[] = {
        {with("schema_version", 3), "unsupported task decomposition schema version: 3"},
        {with("merge_strategy", " \t"), "task decomposition merge_strategy must not be empty"},
        {with("tasks", json::array()), "task decomposition must contain at least one task"},
        {with("tasks", json::array({node("a", {"a"})})), "task a cannot depend on itself"},
        {with("tasks", json::array({node("a", {"b"}), node("b", {"a"})})),
         "task decomposition contains a dependency cycle"},
    };
    for (const auto& [value, want] : refused) EXPECT_EQ(error_of("team_validate_task_plan", {{"plan", value}}), want);

    // The reader's texts name what is wrong.
    const std::pair<json, std::string> unreadable[] = {
        {without("merge_strategy"), "merge_strategy"},
        {with("schema_version", -1), "-1"},
        {with("tasks", "none"), "string"},
        {json::array(), "TaskDecompositionPlan"},
    };
    for (const auto& [value, names] : unreadable) {
        auto text = error_of("team_validate_task_plan", {{"plan", value}});
        EXPECT_NE(text.find(names), std::string::npos) << text;
    }
    EXPECT_NE(error_of("team_validate_task_plan", json::object()).find("invalid args"), std::string::npos);
    // Nothing is stored by a check.
    EXPECT_EQ(stored_plans(), 0);
}

TEST_F(TaskPlanCommandsTest, ASavedPlanReadsBackAsReceived) {
    auto session = new_session("plans");
    const json sent = plan();
    auto saved = ok_value("team_save_task_plan",
                          {{"plan", sent}, {"sessionId", session.id}, {"creatorThreadId", *session.root_thread_id}});
    ASSERT_TRUE(saved.is_object()) << saved.dump();
    EXPECT_EQ(saved.size(), 6u);
    EXPECT_EQ(saved["status"], "planned");
    EXPECT_EQ(saved["schema_version"], 1);
    EXPECT_EQ(saved["plan_id"], " plan one ");
    EXPECT_EQ(saved["task_count"], 2);
    const auto id = saved["id"].get<std::string>();
    EXPECT_EQ(core::parse_uuid(id).value_or(""), id);

    auto full = ok_value("team_get_task_plan", {{"planId", id}});
    EXPECT_EQ(full["id"], id);
    EXPECT_EQ(full["session_id"], session.id);
    EXPECT_EQ(full["creator_thread_id"], *session.root_thread_id);
    EXPECT_EQ(full["plan"], sent);
    EXPECT_EQ(full["request"], json::parse(R"({"creator_thread_id":"thread","plan_id":" plan one ",
        "schema_version":1,"session_id":"not-a-stored-session"})"));
    EXPECT_EQ(full["status"], "planned");
    EXPECT_TRUE(full["error"].is_null());
    EXPECT_EQ(full["created_at_ms"], saved["created_at_ms"]);
    EXPECT_EQ(full["updated_at_ms"], saved["created_at_ms"]);

    // Stored compact, keys sorted at every level, unknown keys kept.
    auto texts = store.pool().with([&](db::Conn& c) {
        return c.query_text("SELECT request_json || '|' || plan_json FROM planner_plans");
    });
    ASSERT_TRUE(texts && *texts);
    const std::string want_request =
        R"({"creator_thread_id":"thread","plan_id":" plan one ","schema_version":1,"session_id":"not-a-stored-session"})";
    EXPECT_EQ(**texts, want_request + "|" + sent.dump());
    EXPECT_NE((*texts)->find(R"("zeta":{"b":[{"a":0,"z":0}],"y":1})"), std::string::npos) << **texts;

    // A well-formed id naming no plan is no error.
    EXPECT_EQ(ok_value("team_get_task_plan", {{"planId", core::new_uuid_v7()}}), json(nullptr));
    // An upper-case id names the same plan.
    std::string upper = id;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(ok_value("team_get_task_plan", {{"planId", upper}})["id"], id);
}

TEST_F(TaskPlanCommandsTest, ListsASessionsPlansNewestFirstWithinTheLimit) {
    auto session = new_session("list");
    auto other = new_session("other");
    EXPECT_EQ(ok_value("team_list_task_plans", {{"sessionId", session.id}}), json::array());

    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto saved = ok_value("team_save_task_plan", {{"plan", with("plan_id", "p" + std::to_string(i))},
                                                      {"sessionId", session.id}});
        ids.push_back(saved["id"].get<std::string>());
        // Distinct creation times, so newest first is one order.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // Neither a plan of another session nor one saved without a session is listed.
    ASSERT_TRUE(call("team_save_task_plan", {{"plan", plan()}, {"sessionId", other.id}}).ok);
    ASSERT_TRUE(call("team_save_task_plan", {{"plan", plan()}}).ok);
    EXPECT_EQ(count("SELECT COUNT(*) FROM planner_plans WHERE session_id IS NULL AND creator_thread_id IS NULL"), 1);

    auto listed = ok_value("team_list_task_plans", {{"sessionId", session.id}});
    ASSERT_EQ(listed.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(listed[i]["id"], ids[2 - i]);
        EXPECT_EQ(listed[i]["plan"]["plan_id"], "p" + std::to_string(2 - i));
        EXPECT_EQ(listed[i].size(), 6u);
        for (const char* key : {"id", "status", "plan", "error", "created_at_ms", "updated_at_ms"})
            EXPECT_TRUE(listed[i].contains(key)) << key;
    }
    const std::tuple<json, std::size_t> limits[] = {{0, 1}, {1, 1}, {2, 2}, {5000, 3}, {nullptr, 3}};
    for (const auto& [limit, want] : limits) {
        auto got = ok_value("team_list_task_plans", {{"sessionId", session.id}, {"limit", limit}});
        ASSERT_EQ(got.size(), want) << limit.dump();
        EXPECT_EQ(got[0]["id"], ids[2]);
    }
    EXPECT_NE(error_of("team_list_task_plans", {{"sessionId", session.id}, {"limit", -1}}).find("invalid args"),
              std::string::npos);
}

TEST_F(TaskPlanCommandsTest, RefusedSavesWriteNothing) {
    auto session = new_session("refused");
    auto gone = new_session("gone");
    execute("UPDATE sessions SET is_deleted = 1 WHERE id = '" + gone.id + "'");
    const auto parser_text = [](const char* text) { return core::parse_uuid(text).error().full_text(); };
    const std::pair<json, std::string> cases[] = {
        {{{"plan", with("schema_version", 3)}, {"sessionId", "bad"}}, "unsupported task decomposition schema version: 3"},
        {{{"plan", plan()}, {"sessionId", "bad"}}, parser_text("bad")},
        {{{"plan", plan()}, {"sessionId", session.id}, {"creatorThreadId", "x-y"}}, parser_text("x-y")},
        {{{"plan", plan()}, {"sessionId", gone.id}}, "session not found"},
        {{{"plan", plan()}, {"sessionId", core::new_uuid_v7()}}, "session not found"},
        {{{"plan", plan()}, {"sessionId", session.id}, {"creatorThreadId", core::new_uuid_v7()}},
         "creator thread not found"},
    };
    for (const auto& [args, want] : cases) EXPECT_EQ(error_of("team_save_task_plan", args), want) << args.dump();
    EXPECT_NE(error_of("team_save_task_plan", {{"plan", without("merge_strategy")}}).find("merge_strategy"),
              std::string::npos);
    EXPECT_EQ(stored_plans(), 0);
    EXPECT_EQ(error_of("team_get_task_plan", {{"planId", "bad"}}), parser_text("bad"));
    EXPECT_EQ(error_of("team_list_task_plans", {{"sessionId", "bad"}}), parser_text("bad"));
}

TEST_F(TaskPlanCommandsTest, AStoredPlanThatDoesNotReadFailsTheGetAndTheList) {
    auto session = new_session("broken");
    auto saved = ok_value("team_save_task_plan", {{"plan", plan()}, {"sessionId", session.id}});
    ASSERT_TRUE(call("team_save_task_plan", {{"plan", plan()}, {"sessionId", session.id}}).ok);
    execute("UPDATE planner_plans SET plan_json = '{\"open\":' WHERE id = '" + saved["id"].get<std::string>() + "'");
    const auto get = error_of("team_get_task_plan", {{"planId", saved["id"]}});
    EXPECT_FALSE(get.empty());
    EXPECT_EQ(error_of("team_list_task_plans", {{"sessionId", session.id}}), get);
}

}  // namespace
}  // namespace kestrune::desktop
