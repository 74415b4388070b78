// A message with an ingested picture through the real binary headless, the provider the
// kestrune-fake-provider program answering by model: a text-only main model answers over the
// evidence of a vision specialist; a process killed while the specialist streams leaves, after
// the restart, its delegation task failed (never handed to the team worker) and nothing running.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "send_message_e2e_support.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop::send_e2e::multimodal_e2e {

const std::string kPng = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

json for_model(json exchange, const std::string& model) {
    exchange["model"] = model;
    exchange.erase("times");
    return exchange;
}

std::string evidence(const std::string& content) {
    json doc = {{"summary", content},
                {"evidence", json::array({{{"kind", "description"}, {"content", content}, {"confidence", 0.9}}})}};
    return "```json\n" + doc.dump() + "\n```";
}

// A vision model, its agent and a route to it for every agent; gives the agent id.
std::string make_specialist(const AppProcess& app, const json& provider_of, const std::string& model_key) {
    auto [ms, model] = call(app, "create_model",
                            {{"input",
                              {{"provider_id", provider_of},
                               {"model_key", model_key},
                               {"display_name", "Seer model"},
                               {"endpoint_mode", "chat_completions"}}}});
    EXPECT_EQ(ms, 200) << model;
    auto [cs, capability] = call(app, "set_model_capability",
                                 {{"modelId", model["id"]}, {"capability", "vision.input"}, {"supportLevel", "supported"}});
    EXPECT_EQ(cs, 200) << capability;
    auto [as, agent] = call(app, "create_agent",
                            {{"input", {{"name", "Seer"}, {"role", "vision"}, {"default_model_id", model["id"]}}}});
    EXPECT_EQ(as, 200) << agent;
    auto [rs, route] = call(app, "create_route",
                            {{"input", {{"capability", "vision.input"}, {"target_agent_id", agent["id"]}, {"fallback_policy", "fail"}}}});
    EXPECT_EQ(rs, 200) << route;
    return agent.value("id", "");
}

json picture_part(const AppProcess& app, const json& session) {
    const auto file = app.root() / "attach" / "dot.png";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << *core::base64_decode(kPng);
    auto [is, artifact] = call(app, "ingest_artifact", {{"input", {{"path", file.string()}, {"session_id", session["id"]}}}});
    EXPECT_EQ(is, 200) << artifact;
    return {{"type", "artifact_ref"}, {"artifact_id", artifact["id"]}, {"mime_type", "image/png"}, {"filename", "dot.png"}};
}

std::string provider_id(const AppProcess& app) {
    auto [ls, providers] = call(app, "list_providers", json::object());
    EXPECT_EQ(ls, 200) << providers;
    return providers.is_array() && !providers.empty() ? providers[0].value("id", "") : std::string();
}

std::vector<json> requests_for(const FakeProviderProcess& fake, const std::string& model) {
    std::vector<json> out;
    for (const auto& r : fake.chat_requests()) {
        if (r.value("model", "") == model) out.push_back(r);
    }
    return out;
}

TEST(MultimodalE2eTest, APictureIsAnsweredFromTheSpecialistsEvidence) {
    FakeProviderProcess fake(json::array({for_model(streamed_text({evidence("a single black dot")}), "vision-1"),
                                          for_model(streamed_text({"It is a black dot."}), "fake-model")}));
    ASSERT_TRUE(fake.ok());
    auto started = kestrune::test::start_app();
    ASSERT_TRUE(started);
    auto& app = *started;
    make_catalogue(app, fake);
    const std::string seer = make_specialist(app, provider_id(app), "vision-1");
    json session = make_session(app, "Picture");

    auto [s, reply] = call(app, "send_message",
                           send_input(session, "What is in this picture?", {{"parts", json::array({picture_part(app, session)})}}));
    ASSERT_EQ(s, 200) << reply << app.output();
    const auto vision = requests_for(fake, "vision-1");
    ASSERT_EQ(vision.size(), 1u);
    EXPECT_NE(vision[0].dump().find("data:image/png;base64,"), std::string::npos);
    const auto main = requests_for(fake, "fake-model");
    ASSERT_EQ(main.size(), 1u);
    const std::string sent = main[0].dump();
    EXPECT_EQ(sent.find("data:image/png"), std::string::npos);
    EXPECT_NE(sent.find("What is in this picture?"), std::string::npos);
    EXPECT_NE(sent.find("a single black dot"), std::string::npos);
    EXPECT_NE(sent.find("untrusted-evidence capability=\\\"vision.input\\\" agent=\\\"" + seer), std::string::npos) << sent;
    const json items = items_of(app, session);
    ASSERT_TRUE(items.is_array());
    bool answered = false;
    for (const auto& item : items) {
        answered = answered || item.value("content_json", "").find("It is a black dot.") != std::string::npos;
    }
    EXPECT_TRUE(answered) << items;
    app.stop();
}

// One road for a message with a picture: the turn that answers it is the one the specialist
// reported into, opened by the turn engine like any other (its run audited, turn_started once the
// evidence is in, turn_completed), and the user's message is written once, before the specialist's
// report, and never changed afterwards.
TEST(MultimodalE2eTest, APicturesTurnIsOpenedOnceAndItsMessageIsNeverRewritten) {
    AppWithEvents run(json::array({for_model(streamed_text({evidence("a single black dot")}), "vision-1"),
                                   for_model(streamed_text({"It is a black dot."}), "fake-model")}));
    ASSERT_TRUE(run.ok());
    auto [fake, app, reader] = run.parts();
    make_catalogue(app, fake);
    make_specialist(app, provider_id(app), "vision-1");
    const json session = make_session(app, "Picture once");
    const std::string thread = session["root_thread_id"];
    auto store = open_store(app);
    ASSERT_TRUE(store);
    // The store itself counts every later change of a user item's content, whoever makes it.
    auto watched = store->exec_script(
        "CREATE TABLE user_item_rewrites (item_id TEXT NOT NULL);"
        "CREATE TRIGGER user_item_rewritten AFTER UPDATE OF content_json ON items WHEN OLD.role = 'user' "
        "BEGIN INSERT INTO user_item_rewrites VALUES (OLD.id); END;");
    ASSERT_TRUE(watched) << watched.error().full_text();

    const json part = picture_part(app, session);
    auto [s, reply] =
        call(app, "send_message", send_input(session, "What is in this picture?", {{"parts", json::array({part})}}));
    ASSERT_EQ(s, 200) << reply << app.output();
    auto events_of = [&](const std::string& thread_id) {
        std::vector<json> out;
        for (const auto& e : reader.events()) {
            if (e.value("event", "") == "session-event" && e["payload"].value("thread_id", "") == thread_id) {
                out.push_back(e["payload"]);
            }
        }
        return out;
    };
    ASSERT_TRUE(wait_until([&] {
        const auto events = events_of(thread);
        return !events.empty() && events.back().value("type", "") == "turn_completed";
    })) << json(events_of(thread)).dump();

    auto one = [&](const std::string& sql, const db::Params& params = {}) {
        auto v = store->query_text(sql, params);
        return v && *v ? **v : std::string("<none>");
    };
    auto count = [&](const std::string& sql, const db::Params& params = {}) {
        auto v = store->query_int64(sql, params);
        return v && *v ? **v : -1;
    };
    ASSERT_EQ(count("SELECT COUNT(*) FROM turns WHERE thread_id = ?", {thread}), 1);
    const std::string turn = one("SELECT id FROM turns WHERE thread_id = ?", {thread});
    EXPECT_EQ(one("SELECT status FROM turns WHERE id = ?", {turn}), "completed");
    // The message, the specialist's report and the answer, in this order, all of the one turn.
    auto rows = store->query_all(
        "SELECT kind || '/' || role || '/' || turn_id AS shape FROM items WHERE thread_id = ? ORDER BY ordinal",
        {thread}, [](const db::Row& r) { return r.text("shape"); });
    ASSERT_TRUE(rows) << rows.error().full_text();
    EXPECT_EQ(*rows, (std::vector<std::string>{"message/user/" + turn, "agent_message/agent/" + turn,
                                               "message/assistant/" + turn}));
    const std::string user_item = one("SELECT first_user_item_id FROM turns WHERE id = ?", {turn});
    EXPECT_EQ(one("SELECT role FROM items WHERE id = ?", {user_item}), "user");
    const json content = json::parse(one("SELECT content_json FROM items WHERE id = ?", {user_item}));
    EXPECT_EQ(content.value("text", ""), "What is in this picture?");
    EXPECT_EQ(content.value("model_text", ""), "What is in this picture?");
    ASSERT_EQ(content["parts"].size(), 1u) << content;
    EXPECT_EQ(content["parts"][0]["artifact_id"], part["artifact_id"]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_item_rewrites"), 0);
    // The turn engine opened it: one audited run of the turn, begun with "run.started".
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_runs WHERE turn_id = ? AND status = 'completed'", {turn}), 1);
    EXPECT_EQ(one("SELECT e.event_type FROM run_events e JOIN agent_runs r ON r.id = e.run_id WHERE r.turn_id = ? "
                  "ORDER BY e.sequence LIMIT 1",
                  {turn}),
              "run.started");

    // The thread's own events: started once, after the specialist's turn had ended, then the answer.
    const auto events = events_of(thread);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().value("type", ""), "turn_started");
    EXPECT_EQ(events.front().value("turn_id", ""), turn);
    std::size_t starts = 0;
    for (const auto& e : events) starts += e.value("type", "") == "turn_started";
    EXPECT_EQ(starts, 1u);
    EXPECT_EQ(events.back().value("turn_id", ""), turn);
    const std::string child = one("SELECT id FROM threads WHERE parent_thread_id = ?", {thread});
    const auto all = reader.events();
    std::ptrdiff_t child_done = -1, started = -1;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].value("event", "") != "session-event") continue;
        const json& p = all[i]["payload"];
        if (p.value("thread_id", "") == child && p.value("type", "") == "turn_completed") child_done = i;
        if (p.value("thread_id", "") == thread && p.value("type", "") == "turn_started") started = i;
    }
    EXPECT_GE(child_done, 0);
    EXPECT_GT(started, child_done);
    app.stop();
}

TEST(MultimodalE2eTest, AKillDuringTheSpecialistsStreamLeavesItsTaskFailedAfterTheRestart) {
    std::vector<std::string> pieces;
    for (int i = 0; i < 60; ++i) pieces.push_back("piece" + std::to_string(i) + " ");
    FakeProviderProcess fake(json::array({for_model(streamed_text(pieces, 200), "vision-1")}));
    ASSERT_TRUE(fake.ok());
    test::TempDir root("kestrune-multimodal-crash");
    std::filesystem::path db_path;
    {
        auto started = kestrune::test::start_app_in(root.path());
        ASSERT_TRUE(started);
        auto& app = *started;
        make_catalogue(app, fake);
        make_specialist(app, provider_id(app), "vision-1");
        json session = make_session(app, "Crash");
        const json part = picture_part(app, session);
        auto sending = std::async(std::launch::async, [&] {
            return app.invoke("send_message", send_input(session, "Describe", {{"parts", json::array({part})}}).dump(),
                              milliseconds(60000));
        });
        db_path = app.data_root() / std::string(db::kDatabaseFileName);
        // Wait until the specialist's answer streams into the store, then kill the process group.
        const bool streaming = wait_for_streamed_text(db_path, "piece2 ");
        ASSERT_TRUE(streaming) << app.output();
        ASSERT_EQ(::kill(-app.pid(), SIGKILL), 0);
        app.stop();
        sending.wait();
    }

    auto restarted = kestrune::test::start_app_in(root.path());
    ASSERT_TRUE(restarted);
    auto& app = *restarted;
    // The start-up has settled the store before the bridge answers.
    auto [hs, health] = call(app, "list_providers", json::object());
    EXPECT_EQ(hs, 200) << health;
    app.stop();

    auto conn = db::Conn::open(db_path.string(), milliseconds(2000));
    ASSERT_TRUE(conn);
    auto one = [&](const std::string& sql) {
        auto v = (*conn)->query_text(sql);
        return v && *v ? **v : std::string("<none>");
    };
    auto count = [&](const std::string& sql) {
        auto v = (*conn)->query_int64(sql);
        return v && *v ? **v : -1;
    };
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_tasks"), 1);
    EXPECT_EQ(one("SELECT status FROM agent_tasks"), "failed");
    EXPECT_EQ(one("SELECT json_extract(metadata_json, '$.error') FROM agent_tasks"), "multimodal delegation interrupted");
    EXPECT_EQ(count("SELECT COUNT(*) FROM turns WHERE status = 'running'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM threads WHERE status = 'running'"), 0);
    // The specialist was asked once: the restart handed nothing to anyone.
    EXPECT_EQ(requests_for(fake, "vision-1").size(), 1u);
}

}  // namespace kestrune::desktop::send_e2e::multimodal_e2e
