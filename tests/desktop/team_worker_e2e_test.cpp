// The durable team worker in the real binary: a task added with team_add_task runs through the
// Default agent against the kestrune-fake-provider program; /events carries its start, its agent
// messages and its end in that order, and the store keeps the messages, the child thread and the
// result item. Then a process killed while five tasks stream is started again on the same data:
// every task runs once more and ends once, dependents after their dependency, no turn or thread
// stays running and the store passes its integrity check. A review asking for rework reaches
// /events and the store; a takeover naming an unknown agent changes nothing.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bridge_test_client.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "send_message_e2e_support.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop::send_e2e {
namespace {

std::vector<json> team_session_events(const test::EventStreamReader& reader, const std::string& session_id) {
    std::vector<json> out;
    for (const auto& e : reader.events()) {
        if (e.value("event", "") == "session-event" && e["payload"].value("session_id", "") == session_id)
            out.push_back(e["payload"]);
    }
    return out;
}

std::string text_query(db::Conn& conn, std::string_view sql, const db::Params& params = {}) {
    auto got = conn.query_text(sql, params);
    return got && *got ? **got : std::string();
}

int64_t count_query(db::Conn& conn, std::string_view sql, const db::Params& params = {}) {
    auto got = conn.query_int64(sql, params);
    return got && *got ? **got : -1;
}

json team_task(const json& session, const std::string& agent_id, const std::string& id,
               std::vector<std::string> deps = {}, int32_t priority = 0) {
    return {{"id", id},
            {"session_id", session["id"]},
            {"creator_thread_id", session["root_thread_id"]},
            {"assignee_agent_id", agent_id},
            {"title", "Title of " + id},
            {"description", "Please do " + id},
            {"required_capability", ""},
            {"status", "queued"},
            {"priority", priority},
            {"dependencies", deps},
            {"created_at_ms", 1},
            {"budget", json::object()},
            {"usage", {{"input_tokens", 0}, {"output_tokens", 0}, {"cost_micros", 0}, {"elapsed_ms", 0}}}};
}

// The Default agent that creating the first model made.
std::string default_agent_id(const AppProcess& app) {
    auto conn = open_store(app);
    return conn ? text_query(*conn, "SELECT id FROM agents WHERE name = 'Default'") : std::string();
}

std::vector<std::string> types_of(const std::vector<json>& events, const std::string& task_id) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.value("task_id", "") != task_id) continue;
        std::string t = e["type"];
        if (t == "agent_message") t += ":" + e["direction"].get<std::string>();
        out.push_back(t);
    }
    return out;
}

TEST(TeamWorkerE2eTest, AnAddedTaskRunsThroughTheDefaultAgentAndReportsItsWay) {
    AppWithEvents run(json::array({streamed_text({"Task ", "finished"})}));
    ASSERT_TRUE(run.ok());
    auto [fake, app, reader] = run.parts();
    make_catalogue(app, fake);
    const json session = make_session(app, "Team");
    const std::string agent_id = default_agent_id(app);
    ASSERT_FALSE(agent_id.empty());
    const std::string sid = session["id"];

    auto [status, reply] = call(app, "team_add_task", {{"task", team_task(session, agent_id, "task-e2e")}});
    ASSERT_EQ(status, 200) << reply;
    EXPECT_TRUE(reply.is_null()) << reply;

    ASSERT_TRUE(wait_until([&] {
        for (const auto& e : team_session_events(reader, sid))
            if (e["type"] == "task_completed" || e["type"] == "task_failed") return true;
        return false;
    })) << app.output();
    const auto events = team_session_events(reader, sid);
    EXPECT_EQ(types_of(events, "task-e2e"),
              (std::vector<std::string>{"task_started", "agent_message:to_subagent", "agent_message:from_subagent",
                                        "task_completed"}));
    json started_event, sent, answered, completed;
    for (const auto& e : events) {
        if (e.value("task_id", "") != "task-e2e") continue;
        if (e["type"] == "task_started") started_event = e;
        if (e["type"] == "task_completed") completed = e;
        if (e["type"] == "agent_message" && e["direction"] == "to_subagent") sent = e;
        if (e["type"] == "agent_message" && e["direction"] == "from_subagent") answered = e;
    }
    EXPECT_EQ(started_event["title"], "Title of task-e2e");
    EXPECT_EQ(started_event["assignee_agent_id"], agent_id);
    EXPECT_EQ(started_event["thread_id"], session["root_thread_id"]);
    EXPECT_EQ(sent["content"], (json{{"text", "Please do task-e2e"}, {"title", "Title of task-e2e"}}));
    EXPECT_EQ(answered["content"]["text"], "Task finished");
    EXPECT_EQ(completed["usage"]["input_tokens"], 5);
    EXPECT_EQ(completed["usage"]["output_tokens"], 3);
    // The subagent's own turn events come through as well.
    bool child_turn_completed = false;
    for (const auto& e : events)
        child_turn_completed |= e["type"] == "turn_completed" && e["thread_id"] == answered["content"]["thread_id"];
    EXPECT_TRUE(child_turn_completed);

    auto conn = open_store(app);
    ASSERT_TRUE(conn);
    EXPECT_EQ(text_query(*conn, "SELECT status FROM agent_tasks WHERE id = 'task-e2e'"), "completed");
    const std::string child = text_query(*conn, "SELECT assignee_thread_id FROM agent_tasks WHERE id = 'task-e2e'");
    EXPECT_EQ(child, answered["content"]["thread_id"]);
    EXPECT_EQ(text_query(*conn, "SELECT parent_thread_id FROM threads WHERE id = ?", {child}),
              session["root_thread_id"]);
    const std::string result_item = text_query(*conn, "SELECT result_item_id FROM agent_tasks WHERE id = 'task-e2e'");
    EXPECT_EQ(result_item, completed["result_item_id"]);
    EXPECT_EQ(text_query(*conn, "SELECT kind FROM items WHERE id = ?", {result_item}), "agent_message");
    EXPECT_EQ(text_query(*conn, "SELECT thread_id FROM items WHERE id = ?", {result_item}), session["root_thread_id"]);
    EXPECT_EQ(text_query(*conn, "SELECT t.status FROM items i JOIN turns t ON t.id = i.turn_id WHERE i.id = ?",
                         {result_item}),
              "completed");
    EXPECT_EQ(text_query(*conn, "SELECT group_concat(direction, ',') FROM (SELECT direction FROM agent_messages "
                                "WHERE task_id = 'task-e2e' ORDER BY created_at_ms, id)"),
              "to_subagent,from_subagent");

    auto [ss, snapshot] = call(app, "team_snapshot", json::object());
    ASSERT_EQ(ss, 200) << snapshot;
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0]["status"], "completed");
    EXPECT_EQ(snapshot[0]["usage"]["input_tokens"], 5);
    EXPECT_EQ(snapshot[0]["result_item_id"], result_item);
}

TEST(TeamWorkerE2eTest, KilledWhileFiveTasksRunEveryTaskRunsAgainAndEndsOnce) {
    // The first process gets answers that take a minute; after the restart every answer is quick.
    std::vector<std::string> slow;
    for (int i = 0; i < 60; ++i) slow.push_back("w" + std::to_string(i) + " ");
    json held = streamed_text(slow, 1000);
    held.erase("times");
    FakeProviderProcess fake(json::array({held}));
    ASSERT_TRUE(fake.ok());
    test::TempDir root("kestrune-team-crash");
    json session;
    std::string agent_id;
    const std::vector<std::string> first_five{"c1", "c2", "c3", "c4", "c5"};
    {
        auto started = kestrune::test::start_app_in(root.path());
        ASSERT_TRUE(started);
        auto& app = *started;
        make_catalogue(app, fake);
        session = make_session(app, "Crash team");
        agent_id = default_agent_id(app);
        ASSERT_FALSE(agent_id.empty());
        {
            // Five runs of the one agent, provider and model at once.
            auto conn = open_store(app);
            ASSERT_TRUE(conn);
            for (const char* table : {"agents", "providers", "models"})
                ASSERT_TRUE(conn->execute(std::string("UPDATE ") + table + " SET max_parallelism = 5"));
        }
        // The five wait for a gate that is opened in the store once all are added, so that one
        // pass finds them ready together.
        json gate = team_task(session, agent_id, "gate");
        gate["status"] = "running";
        auto [gs, gr] = call(app, "team_add_task", {{"task", gate}});
        ASSERT_EQ(gs, 200) << gr;
        for (const auto& id : first_five) {
            auto [status, reply] = call(app, "team_add_task", {{"task", team_task(session, agent_id, id, {"gate"})}});
            ASSERT_EQ(status, 200) << reply;
        }
        // Waits for "c1"; lowest priority, so it would be first if it were ready.
        auto [ds, dr] = call(app, "team_add_task", {{"task", team_task(session, agent_id, "after-c1", {"c1"}, -1)}});
        ASSERT_EQ(ds, 200) << dr;
        {
            auto conn = open_store(app);
            ASSERT_TRUE(conn);
            ASSERT_TRUE(conn->execute("UPDATE agent_tasks SET status = 'completed' WHERE id = 'gate'"));
        }
        // All five runs have sent their task and the provider holds the streams that the model-call
        // gates let through (the others wait for a permit inside their turns).
        ASSERT_TRUE(wait_until([&] {
            auto conn = open_store(app);
            return conn && fake.chat_requests().size() >= 1 &&
                   count_query(*conn, "SELECT count(*) FROM agent_messages WHERE direction = 'to_subagent' "
                                             "AND json_extract(content_json, '$.text') IS NOT NULL") == 5;
        })) << app.output();
        auto conn = open_store(app);
        ASSERT_TRUE(conn);
        EXPECT_EQ(count_query(*conn, "SELECT count(*) FROM agent_tasks WHERE status = 'running'"), 5);
        ASSERT_EQ(::kill(-app.pid(), SIGKILL), 0);
        app.stop();
    }
    const std::size_t calls_before = fake.chat_requests().size();
    ASSERT_TRUE(fake.swap(json::array({[] {
        json quick = streamed_text({"done"});
        quick.erase("times");
        return quick;
    }()})));

    auto restarted = kestrune::test::start_app_in(root.path());
    ASSERT_TRUE(restarted);
    auto& app = *restarted;
    test::EventStreamReader reader(app.port(), app.token());
    ASSERT_TRUE(reader.wait_open());
    const std::string sid = session["id"];
    auto all_ended = [&] {
        auto conn = open_store(app);
        return conn && count_query(*conn, "SELECT count(*) FROM agent_tasks WHERE status IN ('completed', 'failed')") == 7;
    };
    ASSERT_TRUE(wait_until(all_ended)) << app.output();
    // Each task once: one start, one end, one model call after the restart.
    ASSERT_TRUE(wait_until([&] {
        int ends = 0;
        for (const auto& e : team_session_events(reader, sid)) ends += e["type"] == "task_completed";
        return ends >= 6;
    }));
    std::this_thread::sleep_for(milliseconds(600));  // a second end would have come by now
    // The event stream opens after start-up, so a start may come before it; every end comes after.
    std::map<std::string, int> ends;
    for (const auto& e : team_session_events(reader, sid))
        if (e["type"] == "task_completed") ++ends[e["task_id"]];
    for (const auto& id : {"c1", "c2", "c3", "c4", "c5", "after-c1"}) EXPECT_EQ(ends[id], 1) << id;
    {
        auto conn = open_store(app);
        ASSERT_TRUE(conn);
        // What each run sent and got back: the killed runs sent once before the kill. (A task that
        // waits for another also records the comparison of its dependencies' answers before its
        // prompt; only the prompts are counted here.)
        for (const auto& id : first_five) {
            EXPECT_EQ(count_query(*conn, "SELECT count(*) FROM agent_messages WHERE task_id = ? AND direction = "
                                         "'to_subagent' AND json_extract(content_json, '$.text') IS NOT NULL", {id}),
                      2)
                << id;
            EXPECT_EQ(count_query(*conn, "SELECT count(*) FROM agent_messages WHERE task_id = ? AND direction = "
                                         "'from_subagent'", {id}), 1) << id;
        }
        // Its dependencies' comparison, its prompt and its answer.
        EXPECT_EQ(count_query(*conn, "SELECT count(*) FROM agent_messages WHERE task_id = 'after-c1'"), 3);
        // The dependent started only once its dependency had completed.
        EXPECT_EQ(count_query(*conn, "SELECT count(*) FROM agent_tasks a JOIN agent_tasks c ON c.id = 'c1' "
                                     "WHERE a.id = 'after-c1' AND a.started_at_ms >= c.completed_at_ms"), 1);
    }
    EXPECT_EQ(fake.chat_requests().size() - calls_before, 6u);

    const auto db_path = app.data_root() / std::string(db::kDatabaseFileName);
    app.stop();
    auto conn = db::Conn::open(db_path.string(), milliseconds(2000));
    ASSERT_TRUE(conn);
    EXPECT_EQ(count_query(**conn, "SELECT count(*) FROM agent_tasks WHERE status = 'completed'"), 7);
    EXPECT_EQ(count_query(**conn, "SELECT count(*) FROM turns WHERE status = 'running'"), 0);
    EXPECT_EQ(count_query(**conn, "SELECT count(*) FROM threads WHERE status IN ('running', 'waiting_approval')"), 0);
    // The five turns the killed runs had opened in the creator thread.
    EXPECT_EQ(count_query(**conn, "SELECT count(*) FROM turns WHERE status = 'interrupted' AND thread_id = ?",
                          {session["root_thread_id"].get<std::string>()}),
              5);
    auto check = (*conn)->query_text("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->value_or(""), "ok");
}

TEST(TeamWorkerE2eTest, AReworkReviewIsPublishedAndStoredAndAnUnknownTakeoverChangesNothing) {
    auto started = AppProcess::start(test::AppProcessOptions{});
    ASSERT_TRUE(started) << started.error().full_text();
    auto& app = **started;
    test::EventStreamReader reader(app.port(), app.token());
    ASSERT_TRUE(reader.wait_open());
    const json session = make_session(app, "Review");
    const std::string sid = session["id"];
    // "job" waits for a paused task, so the worker leaves it alone once it is queued again.
    json gate = team_task(session, "", "gate");
    gate["status"] = "paused";
    ASSERT_EQ(call(app, "team_add_task", {{"task", gate}}).first, 200);
    json job = team_task(session, "", "job", {"gate"});
    job["status"] = "failed";
    ASSERT_EQ(call(app, "team_add_task", {{"task", job}}).first, 200);

    auto [status, reply] = call(app, "team_review_task", {{"taskId", "job"}, {"approved", false}, {"feedback", "tighter"}});
    ASSERT_EQ(status, 200) << reply;
    EXPECT_TRUE(reply.is_null());
    json review;
    ASSERT_TRUE(wait_until([&] {
        for (const auto& e : team_session_events(reader, sid))
            if (e["type"] == "task_review") review = e;
        return !review.is_null();
    })) << app.output();
    EXPECT_EQ(review, (json{{"type", "task_review"},
                            {"session_id", sid},
                            {"thread_id", session["root_thread_id"]},
                            {"task_id", "job"},
                            {"action", "rework_requested"},
                            {"feedback", "tighter"},
                            {"alternative_agent_id", nullptr}}));

    auto conn = open_store(app);
    ASSERT_TRUE(conn);
    const std::string row_sql =
        "SELECT status || '|' || coalesce(assignee_agent_id, '-') || '|' || coalesce(metadata_json, '-') || '|' || "
        "updated_at_ms FROM agent_tasks WHERE id = 'job'";
    const std::string row = text_query(*conn, row_sql);
    EXPECT_TRUE(row.starts_with("queued|-|")) << row;
    EXPECT_NE(row.find(R"("error":"tighter")"), std::string::npos) << row;
    EXPECT_EQ(text_query(*conn, "SELECT content_json FROM agent_messages WHERE task_id = 'job'"),
              R"({"alternative_agent_id":"","event":"review_rejected","feedback":"tighter"})");

    auto [refused, error] = call(app, "team_takeover_task", {{"taskId", "job"}, {"agentId", "no-such-agent"}});
    EXPECT_EQ(refused, 400);
    EXPECT_NE(error.value("error", "").find("This refers to something that no longer exists"), std::string::npos)
        << error;
    EXPECT_EQ(text_query(*conn, row_sql), row);
    EXPECT_EQ(count_query(*conn, "SELECT count(*) FROM agent_messages WHERE task_id = 'job'"), 1);
    auto [snap_status, snapshot] = call(app, "team_snapshot", json::object());
    ASSERT_EQ(snap_status, 200);
    for (const auto& t : snapshot) {
        if (t["id"] != "job") continue;
        EXPECT_EQ(t["status"], "queued");
        EXPECT_EQ(t["error"], "tighter");
        EXPECT_EQ(t["assignee_agent_id"], "");
    }
    // No run started: the gate is still paused.
    for (const auto& e : team_session_events(reader, sid)) EXPECT_NE(e["type"], "task_started") << e;
}

}  // namespace
}  // namespace kestrune::desktop::send_e2e
