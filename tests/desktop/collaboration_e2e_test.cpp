// Collaboration plans in the real binary: pools, members and plans made over the bridge, the plan
// executed as team tasks that the team worker runs through the pool's agents against the
// kestrune-fake-provider program. A debate's merger runs after both workers and the plan
// completes; a pipeline cancelled after its first task keeps that task's result and stays
// cancelled once its cancelled run returns; a pipeline whose first task fails settles failed,
// and executed again runs that task and then the rest to completion.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bridge_test_client.hpp"
#include "db/pool.hpp"
#include "db/repository/agent.hpp"
#include "send_message_e2e_support.hpp"
#include "support/app_process.hpp"

namespace kestrune::desktop::send_e2e {
namespace {

// Runs whole plans in a started application process and watches them from outside. start() must
// come first, since it creates the provider, the application, the model catalogue, the session and
// a second connection to the application's database, which the other helpers use. Commands go over
// the bridge, while agents are written directly through that connection. A test then makes a pool,
// plans, executes, and polls plan and task states until they settle, because the application works
// through the tasks in its own time.
class CollaborationE2eTest : public ::testing::Test {
protected:
    // The order matters: the catalogue needs both the running provider and the application, and
    // the database is opened last, from the data folder of the application that has already
    // started.
    void start(const json& script) {
        fake = std::make_unique<FakeProviderProcess>(script);
        ASSERT_TRUE(fake->ok());
        auto started = AppProcess::start(test::AppProcessOptions{});
        ASSERT_TRUE(started) << started.error().full_text();
        app = std::move(*started);
        catalogue = make_catalogue(*app, *fake);
        session = make_session(*app, "Collaboration");
        auto pool = db::Pool::connect(app->data_root() / std::string(db::kDatabaseFileName));
        ASSERT_TRUE(pool) << pool.error().full_text();
        store = *pool;
    }
    // Unlike a bare agent row, this one is given the catalogue's model, so that the tasks assigned
    // to it have a model to call.
    std::string agent(const std::string& name) {
        auto made = db::insert_agent(*store, name, domain::AgentRole::Coder, catalogue.model_id, std::nullopt);
        EXPECT_TRUE(made) << made.error().full_text();
        return made ? made->id : std::string();
    }
    // A status other than 200 fails the test without stopping it, and the reply is returned
    // regardless. The application's output is added to the message.
    json ok(std::string_view command, const json& args) {
        auto [status, reply] = call(*app, command, args);
        EXPECT_EQ(status, 200) << command << ": " << reply << "\n" << app->output();
        return reply;
    }
    // The pool is named after its mode, and duplicate pool names are refused, so a test can make
    // one pool per mode. Every member gets a new agent and the capability "write", which leaves
    // role and priority as the differences between members.
    std::string make_pool(const char* mode, const std::vector<std::tuple<std::string, const char*, int>>& members) {
        const std::string pool = ok("create_collaboration_pool", {{"input", {{"name", mode}, {"mode", mode}}}})["id"];
        for (const auto& [name, role, priority] : members) {
            ok("set_collaboration_member", {{"input",
                                             {{"pool_id", pool},
                                              {"agent_id", agent(name)},
                                              {"role", role},
                                              {"capability", "write"},
                                              {"priority", priority}}}});
        }
        return pool;
    }
    json execute(const std::string& plan_id) {
        return ok("execute_collaboration_plan",
                  {{"planId", plan_id}, {"sessionId", session["id"]}, {"creatorThreadId", session["root_thread_id"]}});
    }
    json plan(const std::string& id) { return ok("get_collaboration_execution_plan", {{"planId", id}}); }
    // A plan object without a status reads as an empty string, so polling simply goes on.
    bool plan_reads(const std::string& id, const std::string& status) { return plan(id).value("status", "") == status; }
    // Looks the task up in a fresh snapshot, so each call sees its current state. An unknown id
    // gives JSON null, on which value() would throw; poll only ids that execute() returned.
    json task(const std::string& id) {
        for (const auto& t : ok("team_snapshot", json::object()))
            if (t["id"] == id) return t;
        return nullptr;
    }

    // Members are destroyed in reverse order: the database pool first, then the application, then
    // the provider, which therefore outlives the application that calls it.
    std::unique_ptr<FakeProviderProcess> fake;
    std::unique_ptr<AppProcess> app;
    Catalogue catalogue;
    json session;
    std::shared_ptr<db::Pool> store;
};

TEST_F(CollaborationE2eTest, ADebateMergesAfterBothWorkersAndCompletes) {
    json answer = streamed_text({"An ", "answer"});
    // This single script entry has to answer the requests of all three tasks, so its "times" limit
    // is removed.
    answer.erase("times");
    start(json::array({answer}));
    // Two workers and one merger make the three nodes expected below, so one merger is left out.
    // The one with the higher priority number is listed first, so picking by insertion order would
    // choose the wrong one.
    const auto pool = make_pool("debate", {{"w1", "worker", 0}, {"w2", "worker", 0}, {"m1", "merger", 5}, {"m2", "merger", 1}});
    const auto planned = ok("plan_collaboration", {{"poolId", pool}, {"requiredCapabilities", {"write"}}});
    const std::string plan_id = planned["plan"]["id"];
    ASSERT_EQ(planned["plan"]["nodes"].size(), 3u);
    EXPECT_EQ(planned["plan"]["merge_strategy"], "review_threshold_and_evidence");
    const auto tasks = execute(plan_id);
    ASSERT_EQ(tasks.size(), 3u);
    ASSERT_TRUE(wait_until([&] { return plan_reads(plan_id, "completed"); })) << plan(plan_id) << app->output();
    json merger;
    std::vector<json> workers;
    // The tasks returned by execute() show the state at creation, so each is read again. The
    // merger is recognised by its required capability, "merge.evidence", and the others are the
    // workers.
    for (const auto& t : tasks) {
        auto now = task(t["id"]);
        EXPECT_EQ(now["status"], "completed") << now;
        if (t["required_capability"] == "merge.evidence") merger = now;
        else workers.push_back(now);
    }
    ASSERT_FALSE(merger.is_null());
    ASSERT_EQ(workers.size(), 2u);
    // Equality is allowed, because a worker can finish and the merger start within the same
    // millisecond.
    for (const auto& w : workers) EXPECT_LE(w["completed_at_ms"].get<int64_t>(), merger["started_at_ms"].get<int64_t>());
    // The best-ranked merger (priority 1) did the merging.
    auto m2 = store->with([](db::Conn& c) { return c.query_text("SELECT id FROM agents WHERE name = 'm2'"); });
    ASSERT_TRUE(m2 && *m2);
    EXPECT_EQ(merger["assignee_agent_id"], **m2);
    EXPECT_EQ(plan(plan_id)["session_id"], session["id"]);
}

TEST_F(CollaborationE2eTest, APipelineCancelledAfterItsFirstTaskKeepsThatResult) {
    // The quick reply keeps its "times" limit and is used up by the first task; the later requests
    // get the held one. That reply is long and slowed down so that the second task is still
    // running when the cancel arrives.
    json quick = streamed_text({"First ", "done"});
    std::vector<std::string> slow;
    for (int i = 0; i < 40; ++i) slow.push_back("w" + std::to_string(i) + " ");
    json held = streamed_text(slow, 500);
    held.erase("times");
    start(json::array({quick, held}));
    const auto pool = make_pool("pipeline", {{"a", "worker", 0}});
    // Repeated capabilities are not merged: three entries give three tasks, all for the pool's
    // only member.
    const auto planned = ok("plan_collaboration", {{"poolId", pool}, {"requiredCapabilities", {"write", "write", "write"}}});
    const std::string plan_id = planned["plan"]["id"];
    const auto tasks = execute(plan_id);
    ASSERT_EQ(tasks.size(), 3u);
    const std::string first = tasks[0]["id"], second = tasks[1]["id"];
    // Once the second task runs, the first must have completed, since a pipeline starts a task
    // after the one before it.
    ASSERT_TRUE(wait_until([&] { return task(second).value("status", "") == "running"; })) << app->output();
    EXPECT_EQ(task(first)["status"], "completed");
    // Two are cancelled, the running task and the one behind it. The completed task is not counted
    // and keeps its status.
    EXPECT_EQ(ok("cancel_collaboration_plan", {{"planId", plan_id}}), json(2));
    EXPECT_EQ(task(first)["status"], "completed");
    EXPECT_EQ(task(second)["status"], "cancelled");
    EXPECT_EQ(task(tasks[2]["id"])["status"], "cancelled");
    // The cancelled run returns and settles nothing: the plan stays the user's "cancelled".
    ASSERT_TRUE(wait_until([&] { return ok("team_snapshot", json::object()).size() == 3u; }));
    // The point is that nothing changes, so there is no state to poll for; a fixed pause gives a
    // late result time to arrive.
    std::this_thread::sleep_for(milliseconds(1500));
    const auto after = plan(plan_id);
    EXPECT_EQ(after["status"], "cancelled");
    EXPECT_TRUE(after["error"].is_null());
    EXPECT_EQ(task(first)["status"], "completed");
}

TEST_F(CollaborationE2eTest, AFailedPipelineRunsAgainToCompletion) {
    // Only one request is refused. The test depends on a 400 not being retried, because a second
    // attempt would get the normal answer and the plan would not fail.
    const json refused = {{"method", "POST"},
                          {"path", "/v1/chat/completions"},
                          {"times", 1},
                          {"status", 400},
                          {"body", {{"error", {{"message", "bad request"}, {"type", "invalid_request_error"}}}}}};
    json answer = streamed_text({"Fine"});
    answer.erase("times");
    start(json::array({refused, answer}));
    const auto pool = make_pool("pipeline", {{"a", "worker", 0}});
    const auto planned = ok("plan_collaboration", {{"poolId", pool}, {"requiredCapabilities", {"write", "write"}}});
    const std::string plan_id = planned["plan"]["id"];
    const auto tasks = execute(plan_id);
    ASSERT_TRUE(wait_until([&] { return plan_reads(plan_id, "failed"); })) << plan(plan_id) << app->output();
    // A failed plan carries an error, while the cancelled one in the test above has none.
    EXPECT_FALSE(plan(plan_id)["error"].is_null());
    EXPECT_EQ(task(tasks[1]["id"])["status"], "queued");  // waiting behind the failure

    // A failed plan may be executed again, with the same arguments. It answers with two tasks, and
    // the checks below find the original ids completed and still two tasks in the snapshot, so the
    // rerun reuses them instead of adding more.
    const auto again = execute(plan_id);
    ASSERT_EQ(again.size(), 2u);
    ASSERT_TRUE(wait_until([&] { return plan_reads(plan_id, "completed"); })) << plan(plan_id) << app->output();
    for (const auto& t : tasks) EXPECT_EQ(task(t["id"])["status"], "completed");
    EXPECT_EQ(ok("team_snapshot", json::object()).size(), 2u);
}

}  // namespace
}  // namespace kestrune::desktop::send_e2e
