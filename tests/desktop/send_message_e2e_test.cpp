// send_message through the real binary: a provider and model made over the bridge point at the
// kestrune-fake-provider program; the test reads the live "session-event"s from /events and the
// stored items for a plain answer, a tool call approved through decide_approval, and a provider
// failure; then a process killed in the middle of a streamed answer is started again on the same
// data: the turn is reported interrupted, every flushed item is still there and the store passes
// its integrity check.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_test_client.hpp"
#include "core/uuid.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "send_message_e2e_support.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop::send_e2e {
namespace {

std::vector<std::string> types_of(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"].get<std::string>());
    return out;
}

// Waits until `pred` holds for the session's events.
template <class Pred>
bool wait_for_events(const test::EventStreamReader& reader, const std::string& session_id, Pred pred,
                     milliseconds limit = milliseconds(30000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred(session_events(reader, session_id))) return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

// The text of a session's text deltas in arrival order, and how many deltas carried it.
std::string streamed_text_of(const std::vector<json>& events, std::size_t* deltas = nullptr) {
    std::string text;
    for (const auto& e : events) {
        if (e["type"] != "text_delta") continue;
        text += e["text"].get<std::string>();
        if (deltas) ++*deltas;
    }
    return text;
}

TEST(SendMessageE2eTest, PlainAnswerApprovedToolCallAndProviderFailureOverTheBridge) {
    AppWithEvents run(json::array({streamed_text({"Hello ", "from ", "fake"}, 20)}));
    ASSERT_TRUE(run.ok());
    auto [fake, app, reader] = run.parts();
    make_catalogue(app, fake);
    test::TempDir workspace("kestrune-send-e2e-ws");

    // 1. A plain answer.
    const json session = make_session(app, "Plain");
    const std::string sid = session["id"];
    auto [status, reply] =
        call(app, "send_message", send_input(session, "Greet me", {{"workspace_path", workspace.path().string()}}));
    ASSERT_EQ(status, 200) << reply;
    EXPECT_TRUE(reply.is_null());
    ASSERT_TRUE(wait_for_events(reader, sid, [](const std::vector<json>& es) {
        for (const auto& e : es)
            if (e["type"] == "turn_completed") return true;
        return false;
    })) << json(types_of(session_events(reader, sid))).dump();
    auto types = types_of(session_events(reader, sid));
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "turn_started");
    EXPECT_EQ(std::count(types.begin(), types.end(), "turn_completed"), 1);
    auto items = items_of(app, session);
    ASSERT_EQ(items.size(), 2u) << items;
    EXPECT_EQ(items[0]["role"], "user");
    EXPECT_EQ(json::parse(items[0]["content_json"].get<std::string>())["text"], "Greet me");
    EXPECT_EQ(items[1]["role"], "assistant");
    EXPECT_EQ(json::parse(items[1]["content_json"].get<std::string>())["text"], "Hello from fake");
    auto requests = fake.chat_requests();
    ASSERT_EQ(requests.size(), 1u);

    // 2. A file write that needs the user's approval, given over the bridge.
    ASSERT_TRUE(fake.swap(json::array({streamed_tool_call("file.write", {{"path", "note.txt"}, {"content", "hi"}}),
                                       streamed_text({"Wrote ", "it"})})));
    auto pending = std::async(std::launch::async, [&] {
        return call(app, "send_message", send_input(session, "Write a note"), milliseconds(60000));
    });
    // The pending approval is what the interface polls for.
    std::string approval_id = wait_for_approval(app, sid);
    ASSERT_FALSE(approval_id.empty()) << json(types_of(session_events(reader, sid))).dump();
    // The call's event is on its way to the stream while the approval can already be read.
    EXPECT_TRUE(wait_for_events(reader, sid, [](const std::vector<json>& es) {
        for (const auto& e : es)
            if (e["type"] == "tool_call") return true;
        return false;
    })) << json(types_of(session_events(reader, sid))).dump();
    EXPECT_FALSE(std::filesystem::exists(workspace.path() / "note.txt"));
    auto [ds, decided] =
        call(app, "decide_approval", {{"approvalId", approval_id}, {"approved", true}, {"scope", "once"}});
    ASSERT_EQ(ds, 200) << decided;
    auto [ws, wrote] = pending.get();
    ASSERT_EQ(ws, 200) << wrote;
    std::ifstream note(workspace.path() / "note.txt");
    std::stringstream note_text;
    note_text << note.rdbuf();
    EXPECT_EQ(note_text.str(), "hi");
    items = items_of(app, session);
    std::vector<std::string> kinds;
    for (const auto& item : items) kinds.push_back(item["kind"]);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "tool_call"), kinds.end()) << items;
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "tool_result"), kinds.end()) << items;
    EXPECT_EQ(json::parse(items.back()["content_json"].get<std::string>())["text"], "Wrote it");

    // 3. The provider fails: the command fails with its text and the turn closes as failed.
    ASSERT_TRUE(fake.swap(json::array({{{"method", "POST"},
                                        {"path", "/v1/chat/completions"},
                                        {"status", 400},
                                        {"body", {{"error", {{"message", "model overloaded by test"}}}}}}})));
    auto [fs, failed] = call(app, "send_message", send_input(session, "Fail please"));
    EXPECT_EQ(fs, 400);
    EXPECT_NE(failed.value("error", "").find("model overloaded by test"), std::string::npos) << failed;
    // What failed, beside the text: the provider refused the request, and the message is stored.
    EXPECT_EQ(failed["failure"]["code"], "provider_request_rejected") << failed;
    EXPECT_EQ(failed["failure"]["values"]["status"], 400) << failed;
    EXPECT_EQ(failed["failure"]["message_stored"], true) << failed;
    ASSERT_TRUE(wait_for_events(reader, sid, [](const std::vector<json>& es) {
        for (const auto& e : es)
            if (e["type"] == "turn_failed") return e["failure"]["code"] == "provider_request_rejected";
        return false;
    }));
    // A send refused before its turn began says its message was not stored.
    auto [gone_status, gone] =
        call(app, "send_message", send_input(session, "To nowhere", {{"model_id", core::new_uuid_v7()}}));
    EXPECT_EQ(gone_status, 400);
    EXPECT_EQ(gone["failure"],
              (json{{"code", "selected_model_gone"}, {"values", json::object()}, {"message_stored", false}}));
    // The session is free again: the busy check lets the next message through to resolution.
    ASSERT_TRUE(fake.swap(json::array({streamed_text({"fine"})})));
    auto [again_status, again] = call(app, "send_message", send_input(session, "Again"));
    EXPECT_EQ(again_status, 200) << again;
    app.stop();
}

// The user message of a chat request: its content as the provider received it.
json last_user_content(const json& logged_request) {
    json body = logged_request.contains("body") ? logged_request["body"] : json();
    if (body.is_string()) body = json::parse(body.get<std::string>(), nullptr, false);
    json found;
    for (const auto& m : body.value("messages", json::array()))
        if (m.value("role", "") == "user") found = m["content"];
    return found;
}

// The tool messages of a chat request, by call id.
std::map<std::string, std::string> tool_messages(const json& logged_request) {
    json body = logged_request.contains("body") ? logged_request["body"] : json();
    if (body.is_string()) body = json::parse(body.get<std::string>(), nullptr, false);
    std::map<std::string, std::string> out;
    for (const auto& m : body.value("messages", json::array()))
        if (m.value("role", "") == "tool") out[m.value("tool_call_id", "")] = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    return out;
}

TEST(SendMessageE2eTest, TheModelGetsTheTypedTextWithItsImageAndWhyACallFailed) {
    FakeProviderProcess fake(json::array({streamed_text({"A cat."}),
                                          streamed_tool_call("file.write", {{"path", "note.txt"}, {"content", "x"}}),
                                          streamed_text({"Understood."})}));
    ASSERT_TRUE(fake.ok());
    auto started = kestrune::test::start_app();
    ASSERT_TRUE(started);
    auto& app = *started;
    const Catalogue catalogue = make_catalogue(app, fake);
    // Only a model that takes images gets the picture itself.
    auto [vs, vision] = call(app, "set_model_capability",
                             {{"modelId", catalogue.model_id}, {"capability", "vision.input"}, {"supportLevel", "supported"}});
    ASSERT_EQ(vs, 200) << vision;
    json session = make_session(app, "Picture");
    test::TempDir workspace("kestrune-send-e2e-parts");
    const std::string pixel = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

    // 1. Typed text and a picture: both reach the model, the text first.
    auto [s1, r1] = call(app, "send_message",
                         send_input(session, "What is in this picture?",
                                    {{"workspace_path", workspace.path().string()},
                                     {"parts", json::array({{{"type", "image_base64"},
                                                             {"mime_type", "image/png"},
                                                             {"data", pixel}}})}}));
    ASSERT_EQ(s1, 200) << r1;
    auto requests = fake.chat_requests();
    ASSERT_EQ(requests.size(), 1u);
    const json content = last_user_content(requests[0]);
    ASSERT_TRUE(content.is_array()) << requests[0].dump();
    ASSERT_EQ(content.size(), 2u) << content;
    EXPECT_EQ(content[0], (json{{"type", "text"}, {"text", "What is in this picture?"}}));
    EXPECT_EQ(content[1]["type"], "image_url");
    EXPECT_EQ(content[1]["image_url"]["url"], "data:image/png;base64," + pixel);
    // The stored item follows the same rule, so the history sends it the same way.
    auto items = items_of(app, session);
    ASSERT_GE(items.size(), 1u);
    const json stored = json::parse(items[0]["content_json"].get<std::string>());
    EXPECT_EQ(stored["text"], "What is in this picture?");
    ASSERT_EQ(stored["parts"].size(), 2u) << stored;
    EXPECT_EQ(stored["parts"][0], (json{{"type", "text"}, {"text", "What is in this picture?"}}));

    // 2. A write the user rejects: the model is told why, not "null".
    auto sending = std::async(std::launch::async, [&] { return call(app, "send_message", send_input(session, "Write a note")); });
    std::string approval_id;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (approval_id.empty() && std::chrono::steady_clock::now() < until) {
        auto [ls, listed] = call(app, "list_pending_approvals", {{"sessionId", session["id"]}});
        if (ls == 200 && listed.is_array() && !listed.empty()) {
            approval_id = listed[0]["id"];
        } else {
            std::this_thread::sleep_for(milliseconds(50));
        }
    }
    ASSERT_FALSE(approval_id.empty());
    auto [ds, decided] = call(app, "decide_approval", {{"approvalId", approval_id}, {"approved", false}, {"scope", "once"}});
    ASSERT_EQ(ds, 200) << decided;
    auto [s2, r2] = sending.get();
    ASSERT_EQ(s2, 200) << r2;
    requests = fake.chat_requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(tool_messages(requests[2]), (std::map<std::string, std::string>{{"call_1", "tool call rejected by user"}}));
    // The second request's history still carries the picture question with its text first.
    EXPECT_NE(requests[1].dump().find("What is in this picture?"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(workspace.path() / "note.txt"));
    app.stop();
}

// Ends the app with `signal` while a turn streams, then restarts it: the turn is reported and
// stored as interrupted and the flushed text stays, whether the process died (SIGKILL) or quit
// (SIGTERM: its shutdown stops the turn).
void end_mid_stream_and_restart(int signal) {
    std::vector<std::string> pieces;
    for (int i = 0; i < 60; ++i) pieces.push_back("word" + std::to_string(i) + " ");
    FakeProviderProcess fake(json::array({streamed_text(pieces, 150)}));
    ASSERT_TRUE(fake.ok());
    test::TempDir root("kestrune-send-crash");
    json session;
    std::vector<std::pair<std::string, std::string>> flushed;  // item id, text at the time of the kill
    {
        auto started = kestrune::test::start_app_in(root.path());
        ASSERT_TRUE(started);
        auto& app = *started;
        make_catalogue(app, fake);
        session = make_session(app, "Crash");
        auto sending = std::async(std::launch::async, [&] {
            return app.invoke("send_message", send_input(session, "Tell a long story").dump(), milliseconds(60000));
        });
        // Wait until part of the answer has reached the store, then kill the whole process group.
        const auto db_path = app.data_root() / std::string(db::kDatabaseFileName);
        const bool streamed = wait_for_streamed_text(db_path, "word3 ");
        ASSERT_TRUE(streamed) << app.output();
        ASSERT_EQ(::kill(-app.pid(), signal), 0);
        app.stop();
        sending.wait();
        // What the store held when the process died.
        auto conn = db::Conn::open(db_path.string(), milliseconds(2000));
        ASSERT_TRUE(conn);
        auto rows = (*conn)->query_all(
            "SELECT id, content_json FROM items ORDER BY ordinal", {},
            [](const db::Row& row) -> core::Result<std::pair<std::string, std::string>> {
                return std::pair<std::string, std::string>{TRY(row.text("id")), TRY(row.text("content_json"))};
            });
        ASSERT_TRUE(rows);
        flushed = *rows;
    }
    ASSERT_GE(flushed.size(), 2u);
    // The unfinished answer holds a whole prefix of the stream, not the end of it.
    const std::string partial = json::parse(flushed.back().second).value("text", "");
    EXPECT_EQ(partial.rfind("word0 word1 word2 word3 ", 0), 0u) << partial;
    EXPECT_EQ(partial.find("word59"), std::string::npos);

    auto restarted = kestrune::test::start_app_in(root.path());
    ASSERT_TRUE(restarted);
    auto& app = *restarted;
    test::EventStreamReader reader(app.port(), app.token());
    ASSERT_TRUE(reader.wait_open());
    auto [rs, replayed] = call(app, "frontend_listeners_ready", json::object());
    ASSERT_EQ(rs, 200) << replayed;
    EXPECT_EQ(replayed, 1);
    const std::string sid = session["id"];
    ASSERT_TRUE(wait_for_events(reader, sid, [](const std::vector<json>& es) {
        for (const auto& e : es)
            if (e["type"] == "interrupted_session_detected") return true;
        return false;
    }));
    auto items = items_of(app, session);
    ASSERT_EQ(items.size(), flushed.size()) << items;
    for (std::size_t i = 0; i < flushed.size(); ++i) {
        EXPECT_EQ(items[i]["id"], flushed[i].first);
        // The text stays as flushed (recovery may only close the item's status).
        EXPECT_EQ(json::parse(items[i]["content_json"].get<std::string>()).value("text", ""),
                  json::parse(flushed[i].second).value("text", ""));
    }
    // The session takes a new message after the restart.
    ASSERT_TRUE(fake.swap(json::array({streamed_text({"back"})})));
    auto [again_status, again] = call(app, "send_message", send_input(session, "Are you back?"));
    EXPECT_EQ(again_status, 200) << again;
    const auto db_path = app.data_root() / std::string(db::kDatabaseFileName);
    app.stop();

    auto conn = db::Conn::open(db_path.string(), milliseconds(2000));
    ASSERT_TRUE(conn);
    auto check = (*conn)->query_text("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->value_or(""), "ok");
    auto status = (*conn)->query_text("SELECT status FROM turns ORDER BY rowid LIMIT 1");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->value_or(""), "interrupted");
}

TEST(SendMessageE2eTest, KilledMidStreamTheTurnIsReportedInterruptedAndFlushedItemsStay) {
    end_mid_stream_and_restart(SIGKILL);
}

TEST(SendMessageE2eTest, QuitMidStreamTheTurnIsReportedInterruptedNotFailed) {
    end_mid_stream_and_restart(SIGTERM);
}

TEST(SendMessageE2eTest, ASlowEventStreamGetsEveryDeltaOfALongAnswerInOrder) {
    // A long answer in many small deltas, served whole at once so the turn runs flat out.
    // More deltas than a listener's queue has places: unjoined, a held page would be dropped.
    constexpr int kDeltas = 20000;
    std::string body;
    std::string answer;
    for (int i = 0; i < kDeltas; ++i) {
        const std::string piece = (i % 97 == 0 ? "\"q\"\n" : "w") + std::to_string(i) + " ";
        answer += piece;
        body += "data: " + chunk_data({{"content", piece}}).dump() + "\n\n";
    }
    body += "data: " + chunk_data(json::object(), "stop").dump() + "\n\ndata: [DONE]\n\n";
    FakeProviderProcess fake(json::array({{{"method", "POST"},
                                           {"path", "/v1/chat/completions"},
                                           {"content_type", "text/event-stream"},
                                           {"body", body}}}));
    ASSERT_TRUE(fake.ok());
    auto started = kestrune::test::start_app();
    ASSERT_TRUE(started);
    auto& app = *started;
    test::EventStreamReader fast(app.port(), app.token(), "fast-page");
    test::EventStreamReader slow(app.port(), app.token(), "slow-page");
    ASSERT_TRUE(fast.wait_open());
    ASSERT_TRUE(slow.wait_open());
    make_catalogue(app, fake);
    const json session = make_session(app, "Long");
    const std::string sid = session["id"];

    // The slow page reads nothing while the whole answer streams.
    slow.hold();
    const auto completed = [](const std::vector<json>& es) {
        return std::any_of(es.begin(), es.end(), [](const json& e) { return e["type"] == "turn_completed"; });
    };
    auto [status, reply] = call(app, "send_message", send_input(session, "Write a lot"));
    ASSERT_EQ(status, 200) << reply;
    ASSERT_TRUE(wait_for_events(fast, sid, completed, milliseconds(120000)));
    slow.release();
    ASSERT_TRUE(wait_for_events(slow, sid, completed, milliseconds(60000)))
        << "the slow page's stream was dropped: " << slow.wait_closed(milliseconds(0));

    const auto text_of = [](const std::vector<json>& es, std::size_t* deltas) {
        std::string text;
        for (const auto& e : es)
            if (e["type"] == "text_delta") {
                text += e["text"].get<std::string>();
                ++*deltas;
            }
        return text;
    };
    std::size_t fast_deltas = 0, slow_deltas = 0;
    EXPECT_EQ(text_of(session_events(fast, sid), &fast_deltas), answer);
    EXPECT_EQ(text_of(session_events(slow, sid), &slow_deltas), answer);
    // The held page got the same text in fewer, longer deltas: it really fell behind.
    EXPECT_LT(slow_deltas, static_cast<std::size_t>(kDeltas));
    EXPECT_GT(fast_deltas, 0u);
    auto items = items_of(app, session);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(json::parse(items[1]["content_json"].get<std::string>())["text"], answer);
}

TEST(SendMessageE2eTest, APacedAnswerReachesEveryPageWholeAndInOrder) {
    // Deltas a millisecond apart, as a model streams them: the provider's reader, the turn and each
    // page's writer take them in batches, and every page must still get every piece once, in order,
    // inside its turn, a page that stops reading for a while included.
    constexpr int kDeltas = 1500;
    std::vector<std::string> pieces;
    std::string answer;
    for (int i = 0; i < kDeltas; ++i) {
        pieces.push_back("p" + std::to_string(i) + (i % 50 == 49 ? "\n" : " "));
        answer += pieces.back();
    }
    FakeProviderProcess fake(json::array({streamed_text(pieces, 1)}));
    ASSERT_TRUE(fake.ok());
    auto started = AppProcess::start();
    ASSERT_TRUE(started) << started.error().full_text();
    auto& app = **started;
    test::EventStreamReader steady(app.port(), app.token(), "steady-page");
    test::EventStreamReader slow(app.port(), app.token(), "slow-page");
    ASSERT_TRUE(steady.wait_open());
    ASSERT_TRUE(slow.wait_open());
    make_catalogue(app, fake);
    const json session = make_session(app, "Paced");
    const std::string sid = session["id"];

    auto sending = std::async(std::launch::async, [&] { return call(app, "send_message", send_input(session, "Go")); });
    // The slow page stops reading once the answer has begun and reads on halfway through it.
    ASSERT_TRUE(
        wait_for_events(steady, sid, [](const std::vector<json>& es) { return !streamed_text_of(es).empty(); }));
    slow.hold();
    ASSERT_TRUE(wait_for_events(
        steady, sid, [&](const std::vector<json>& es) { return streamed_text_of(es).size() >= answer.size() / 2; }));
    slow.release();
    auto [status, reply] = sending.get();
    ASSERT_EQ(status, 200) << reply;

    const auto completed = [](const std::vector<json>& es) {
        return std::any_of(es.begin(), es.end(), [](const json& e) { return e["type"] == "turn_completed"; });
    };
    for (auto* page : {&steady, &slow}) {
        ASSERT_TRUE(wait_for_events(*page, sid, completed)) << "a page's stream was dropped";
        const auto events = session_events(*page, sid);
        const auto types = types_of(events);
        EXPECT_EQ(types.front(), "turn_started");
        EXPECT_EQ(types.back(), "turn_completed");
        EXPECT_EQ(std::count(types.begin(), types.end(), "turn_completed"), 1);
        std::size_t deltas = 0;
        EXPECT_EQ(streamed_text_of(events, &deltas), answer);
        EXPECT_GT(deltas, 0u);
    }
    auto items = items_of(app, session);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(json::parse(items[1]["content_json"].get<std::string>())["text"], answer);
}

}  // namespace
}  // namespace kestrune::desktop::send_e2e
