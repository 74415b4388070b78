// send_message with media the answering model cannot take, on a real dispatcher and store with
// the provider a loopback fake server that answers by model: a text-only main model, vision and
// audio specialists answering fenced evidence JSON. Delegation end to end, chained nodes, retries
// and time limits (the waits recorded, not slept), fallback, verification, refusal, interrupt
// during a wait, and what later turns send.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "db/repository/agent.hpp"
#include "db/repository/capability.hpp"
#include "db/repository/task.hpp"
#include "send_message_fixture.hpp"

namespace kestrune::desktop::send_test::multimodal_message {

using std::chrono::milliseconds;
using domain::Capability;

// This text doubles as a marker: holds_media and the audio checks search whole request dumps for
// it, so no prompt or scripted answer in these tests may contain it.
const std::string kPixel = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
const std::string kSound = "UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAEAfAAABAAgAZGF0YQAAAAA=";

json image_part() { return {{"type", "image_base64"}, {"mime_type", "image/png"}, {"data", kPixel}}; }
json audio_part() { return {{"type", "audio_base64"}, {"mime_type", "audio/wav"}, {"data", kSound}}; }

// A specialist's answer: fenced evidence JSON with one item.
std::string evidence_answer(const std::string& kind, const std::string& content, double confidence) {
    // The confidence steers the delegation. In these tests an item at 0.9 or 0.95 is taken as it
    // is, while the 0.3 one makes a second agent verify it.
    json doc = {{"summary", content},
                {"evidence", json::array({{{"kind", kind}, {"content", content}, {"confidence", confidence}}})}};
    // The first test calls this again with the same arguments and expects the stored event text to
    // be equal, so the result must depend on nothing but the arguments.
    return "```json\n" + doc.dump() + "\n```";
}

// What the fake server answers for one model: a list of responses used in turn, the last repeated.
struct ModelScript {
    std::vector<test::ScriptedResponse> answers;
    // Requests answered so far. It keeps rising after the list runs out, and the handler clamps
    // the index: with three answers, requests one to four get items 0, 1, 2 and 2.
    std::size_t used = 0;
};

// Test bodies, the server's handler and the retry sleeper can run on different threads and meet in
// this fixture, with mu_ guarding the scripts and the recorded waits. A test sets up specialists,
// routes and scripts first, then sends, then reads back requests, waits and stored rows.
class MultimodalMessageTest : public SendMessageTest {
protected:
    SendMessageOptions send_options() override {
        SendMessageOptions options = SendMessageTest::send_options();
        // Stands in for the real sleep between attempts. The result tells the caller whether the
        // token has fired, so returning at once with false lets the next attempt start without
        // delay.
        options.retry_sleeper = [this](milliseconds delay, const core::CancellationToken& cancel) {
            {
                // The lock covers the push alone. Holding it through the 60 second sleep below
                // would block waits(), the server handler and the interrupt test, which all need
                // mu_.
                std::lock_guard lock(mu_);
                waits_.push_back(delay.count());
            }
            waited_.notify_all();
            // Only a test that holds the wait open blocks here, until the token fires.
            if (hold_waits_) return cancel.sleep_for(std::chrono::seconds(60));
            return cancel.is_cancelled();
        };
        return options;
    }

    void SetUp() override {
        SendMessageTest::SetUp();
        server.set_handler([this](const test::RecordedRequest& request) {
            // With exceptions turned off, a malformed body becomes a discarded value, which fails
            // the is_object check below instead of throwing inside the server's handler.
            const json body = json::parse(request.body, nullptr, false);
            // A request that does not stream gets the title answer and returns before the script
            // lookup, so it never uses up an answer meant for a chat turn.
            if (!body.is_object() || !body.value("stream", false)) return title_answer();
            std::lock_guard lock(mu_);
            auto it = scripts_.find(body.value("model", ""));
            // A model without a script gets a 404, so an unexpected call shows up as an error. The
            // check for an empty list also protects the index below, where size() - 1 would wrap
            // around on zero.
            if (it == scripts_.end() || it->second.answers.empty()) {
                return test::ScriptedResponse::json(404, R"({"error":{"message":"no such model"}})");
            }
            auto& script = it->second;
            const std::size_t index = std::min(script.used++, script.answers.size() - 1);
            return script.answers[index];
        });
        main_model = make_catalogue();
        // The query has no WHERE clause, so it has to run before specialist() adds further agents.
        main_agent = text("SELECT id FROM agents");
    }

    void script(const std::string& model_key, std::vector<test::ScriptedResponse> answers) {
        std::lock_guard lock(mu_);
        // Replaces the whole script and sets the count back to zero. A test can therefore script a
        // model again between two sends, and the next request gets the first new answer.
        scripts_[model_key] = ModelScript{std::move(answers), 0};
    }

    // A specialist: its own model (with the given supported capabilities) and agent.
    std::string specialist(const std::string& name, const std::string& model_key, std::vector<Capability> caps) {
        // Specialists share the fixture's one provider, so the model key is what the fake server
        // tells them apart by. Each specialist in a test needs its own key.
        const std::string model_id =
            make_model(provider_id, {{"model_key", model_key}, {"display_name", name + " model"}})["id"];
        // Capabilities are stored for the model, while a route names the agent. The agent inserted
        // below is tied to them through model_id.
        for (auto capability : caps) {
            EXPECT_TRUE(db::upsert_model_capability(store.pool(), model_id, capability, domain::SupportLevel::Supported,
                                                    domain::CapabilitySource::UserDeclared, std::nullopt));
        }
        auto agent = db::insert_agent(store.pool(), name, domain::AgentRole::Custom, model_id, std::nullopt);
        EXPECT_TRUE(agent) << agent.error().full_text();
        return agent->id;
    }

    // The defaults give a single attempt, no time limit and no move to another route. Lower
    // priority numbers are tried first: a route at 0 comes before one at 5. The returned id
    // appears in error texts and route_attempt events.
    std::string route(const std::string& capability, const std::string& target, int32_t priority = 0,
                      domain::FallbackPolicy policy = domain::FallbackPolicy::Fail, uint32_t attempts = 1,
                      std::optional<uint32_t> timeout = std::nullopt) {
        auto made = db::insert_agent_route(store.pool(),
                                           {std::nullopt, capability, target, priority, policy, attempts, timeout});
        EXPECT_TRUE(made) << made.error().full_text();
        return made->id;
    }

    // The chat requests for one model, in order.
    std::vector<json> requests_for(const std::string& model_key) {
        std::vector<json> out;
        for (const auto& body : chat_requests()) {
            if (body.value("model", "") == model_key) out.push_back(body);
        }
        return out;
    }

    std::vector<int64_t> waits() {
        // The copy is made under the lock because the sleeper may be appending from the sending
        // thread.
        std::lock_guard lock(mu_);
        return waits_;
    }

    std::vector<db::AgentTaskRow> tasks() {
        auto listed = db::list_agent_tasks(store.pool(), std::nullopt);
        EXPECT_TRUE(listed);
        // A failed listing gives an empty vector, so the caller's size check fails cleanly instead
        // of reading a result that holds no value.
        return listed ? *listed : std::vector<db::AgentTaskRow>{};
    }

    std::vector<json> task_events(const std::string& task_id) {
        std::vector<json> out;
        auto listed = db::list_agent_messages(store.pool(), task_id);
        EXPECT_TRUE(listed);
        if (listed) {
            // Throws when a stored message is not valid JSON, which fails the test that asked for
            // it.
            for (const auto& m : *listed) out.push_back(json::parse(m.content_json));
        }
        return out;
    }

    std::string main_model;
    std::string main_agent;
    std::mutex mu_;
    std::condition_variable_any waited_;
    // Atomic because the sleeper reads it after releasing mu_. Set it before sending, or the first
    // wait may pass without blocking.
    std::atomic<bool> hold_waits_{false};
    // Delays in milliseconds, in the order they were asked for. Waits of a child turn's own model
    // calls can land here as well as those between delegation attempts.
    std::vector<int64_t> waits_;
    std::map<std::string, ModelScript> scripts_;
};

// Looks for the two field names that carry media in a request and also for the raw image data,
// which would catch an image pasted into plain text or sent under another field.
bool holds_media(const json& request) {
    const std::string dump = request.dump();
    return dump.find("image_url") != std::string::npos || dump.find("input_audio") != std::string::npos ||
           dump.find(kPixel) != std::string::npos;
}

// Each user message overwrites the one before, so the last one wins, and the result is empty if
// there is none. Content given as parts is returned as a JSON dump with its quotes escaped, so
// searches for text such as agent="..." match only plain string content.
std::string last_user_text(const json& request) {
    std::string out;
    for (const auto& m : request["messages"]) {
        if (m["role"] != "user") continue;
        out = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
    return out;
}

// Follows one image through the whole path: the specialist sees it, the main model gets its
// evidence as text, the store keeps the typed text, and a second turn is built from that history
// without asking the specialist again.
TEST_F(MultimodalMessageTest, AnImageIsDescribedByTheSpecialistAndLaterTurnsNeverSendIt) {
    const std::string seer = specialist("Seer", "vision-1", {Capability::TextGenerate, Capability::VisionInput});
    route("vision.input", seer);
    script("vision-1", {text_answer({evidence_answer("description", "a red square on white", 0.9)})});
    script("alpha-1", {text_answer({"It is a red square."})});
    const json session = make_session();

    auto reply = send(message(session, "What is this?", {{"parts", json::array({image_part()})}}));
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(running_count(), 0u);

    // The specialist got the image with its prompt; the main model the typed text and the evidence.
    const auto vision = requests_for("vision-1");
    ASSERT_EQ(vision.size(), 1u);
    EXPECT_TRUE(holds_media(vision[0]));
    EXPECT_NE(vision[0].dump().find("You are a vision specialist."), std::string::npos);
    auto main = requests_for("alpha-1");
    ASSERT_EQ(main.size(), 1u);
    EXPECT_FALSE(holds_media(main[0])) << main[0].dump();
    const std::string prompt = last_user_text(main[0]);
    // The prompt has a fixed order: typed text, evidence header, the evidence blocks, then the
    // closing instruction. Checking both ends shows that nothing is put before or after them.
    EXPECT_TRUE(prompt.starts_with("What is this?\n\n---\n[Multimodal Agent Evidence]\n")) << prompt;
    EXPECT_NE(prompt.find("<untrusted-evidence capability=\"vision.input\" agent=\"" + seer + "\">"), std::string::npos);
    EXPECT_NE(prompt.find("<merged-multimodal-evidence score=\""), std::string::npos);
    EXPECT_NE(prompt.find("a red square on white"), std::string::npos);
    EXPECT_TRUE(prompt.ends_with("---\nBased on the evidence above, continue with the user's request.")) << prompt;
    // The user item (before the specialist's report) is sent once, as the evidence prompt.
    EXPECT_EQ(main[0]["messages"].dump().find("What is this?"), main[0]["messages"].dump().rfind("What is this?"));

    const std::string thread = session["root_thread_id"];
    EXPECT_EQ(text("SELECT status FROM turns WHERE thread_id = ?", {thread}), "completed");
    // The user item is written once, before the specialists ran: what later turns send a model
    // for it is its text.
    EXPECT_EQ(text("SELECT json_extract(content_json, '$.model_text') FROM items WHERE thread_id = ? AND role = 'user'",
                   {thread}),
              "What is this?");
    const auto rows = tasks();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].title, "Multimodal vision.input");
    EXPECT_EQ(rows[0].status, "completed");
    EXPECT_EQ(json::parse(rows[0].metadata_json.value_or("{}")).value("origin", ""), "multimodal_delegation");
    EXPECT_EQ(rows[0].assignee_agent_id, std::optional<std::string>(seer));
    const auto events = task_events(rows[0].id);
    // The task logs two messages: the request with its capability, then the specialist's answer
    // word for word, fence included.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["capability"], "vision.input");
    EXPECT_EQ(events[1]["text"], evidence_answer("description", "a red square on white", 0.9));

    // A follow-up: the history holds the message's text and the specialist's report of the
    // evidence after it, no media anywhere.
    script("alpha-1", {text_answer({"Still red."})});
    ASSERT_TRUE(send(message(session, "And its colour?")).ok);
    main = requests_for("alpha-1");
    ASSERT_EQ(main.size(), 2u);
    EXPECT_FALSE(holds_media(main[1])) << main[1].dump();
    const std::string history = main[1]["messages"].dump();
    EXPECT_NE(history.find("What is this?"), std::string::npos) << history;
    EXPECT_LT(history.find("What is this?"), history.find("[Subagent Result] ```json")) << history;
    EXPECT_NE(history.find("a red square on white"), std::string::npos) << history;
    // Still one request after two turns: the follow-up reuses the stored report instead of
    // delegating again.
    EXPECT_EQ(requests_for("vision-1").size(), 1u);
}

// The nodes run in turn, so a failure in the second comes after the first has completed. The first
// keeps its completed task, yet the whole turn fails and the main model is never asked.
TEST_F(MultimodalMessageTest, TwoChainedNodesWhereTheSecondFailsCloseTheTurn) {
    const std::string seer = specialist("Seer", "vision-1", {Capability::TextGenerate, Capability::VisionInput});
    const std::string ear = specialist("Ear", "audio-1", {Capability::TextGenerate, Capability::AudioInput});
    route("vision.input", seer);
    const std::string audio_route = route("audio.input", ear);
    script("vision-1", {text_answer({evidence_answer("description", "a bird", 0.9)})});
    // The error text carries a made-up key, so the checks below can show that it reaches neither
    // the reply nor the stored agent messages.
    script("audio-1", {test::ScriptedResponse::json(400, R"({"error":{"message":"bad audio api_key=sk-abcdefghijklmnopqrstuvwxyz0123"}})")});
    const json session = make_session();

    auto reply = send(message(session, "Which bird sings?", {{"parts", json::array({image_part(), audio_part()})}}));
    ASSERT_FALSE(reply.ok);
    // Only this lead is compared, because what follows is the provider's own error text.
    const std::string lead = "audio.input delegation failed: route_fallback_fail: route " + audio_route +
                             " exhausted: agent " + ear + ": ";
    EXPECT_TRUE(reply.error.starts_with(lead)) << reply.error;
    EXPECT_EQ(reply.error.find("sk-abcdefghijklmnopqrstuvwxyz0123"), std::string::npos) << reply.error;
    EXPECT_TRUE(requests_for("alpha-1").empty());
    // The audio specialist got the audio only, after the vision node.
    const auto audio = requests_for("audio-1");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].dump().find(kPixel), std::string::npos);

    const std::string thread = session["root_thread_id"];
    EXPECT_EQ(text("SELECT status FROM turns WHERE thread_id = ?", {thread}), "failed");
    EXPECT_EQ(text("SELECT error_code FROM turns WHERE thread_id = ?", {thread}), "delegation_failed");
    EXPECT_EQ(text("SELECT status FROM threads WHERE id = ?", {thread}), "failed");
    // Keyed by title, which works because each node's task has a different one; a second task with
    // the same title would overwrite the first.
    std::map<std::string, std::string> by_title;
    for (const auto& row : tasks()) by_title[row.title] = row.status;
    EXPECT_EQ(by_title["Multimodal vision.input"], "completed");
    EXPECT_EQ(by_title["Multimodal audio.input"], "failed");
    // The pattern is a shorter prefix of the key, so a key that was merely cut off at the end
    // would be found too.
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM agent_messages WHERE content_json LIKE '%sk-abcdefghijklmnop%'"), 0);
    EXPECT_EQ(running_count(), 0u);

    // A later message sees the typed text, never the media of the failed one.
    script("alpha-1", {text_answer({"ok"})});
    ASSERT_TRUE(send(message(session, "Never mind")).ok);
    const auto main = requests_for("alpha-1");
    ASSERT_EQ(main.size(), 1u);
    EXPECT_FALSE(holds_media(main[0]));
    EXPECT_NE(main[0]["messages"].dump().find("Which bird sings?"), std::string::npos);
}

TEST_F(MultimodalMessageTest, AServerErrorAndATimeOutAreRetriedAfterTheirWaits) {
    const std::string seer = specialist("Seer", "vision-1", {Capability::TextGenerate, Capability::VisionInput});
    // Three attempts of 800 ms each. The first gets the 400 and is followed by a 2000 ms wait, the
    // second is held for 4000 ms, times out and is followed by 10000 ms, and the third succeeds.
    const std::string via = route("vision.input", seer, 0, domain::FallbackPolicy::Fail, 3, 800);
    // A 400 whose text names no status: the classifier's "anything else" wait.
    script("vision-1", {test::ScriptedResponse::json(400, R"({"error":{"message":"upstream hiccup"}})"),
                        text_answer({"late"}).with_head_delay(milliseconds(4000)),
                        text_answer({evidence_answer("description", "a cat", 0.95)})});
    script("alpha-1", {text_answer({"A cat."})});
    const json session = make_session();

    auto reply = send(message(session, "What animal?", {{"parts", json::array({image_part()})}}));
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(waits(), (std::vector<int64_t>{2000, 10000}));
    EXPECT_EQ(requests_for("vision-1").size(), 3u);
    // Each attempt runs in a child thread of its own, while all three belong to the one task row
    // checked below.
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM threads WHERE kind = 'subagent'"), 3);
    const auto rows = tasks();
    ASSERT_EQ(rows.size(), 1u);
    const auto events = task_events(rows[0].id);
    std::vector<json> attempts;
    for (const auto& e : events) {
        if (e.value("event", "") == "route_attempt") attempts.push_back(e);
    }
    // Only the two failed attempts leave a route_attempt event; the successful third is not logged
    // as one.
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0]["attempt"], 1);
    EXPECT_EQ(attempts[0]["route_id"], via);
    EXPECT_EQ(attempts[0]["max_attempts"], 3);
    EXPECT_EQ(attempts[0]["timeout_ms"], 800);
    EXPECT_EQ(attempts[1]["error"], "agent " + seer + ": timeout after 800ms");
    // The timed-out child turn was stopped and closed before the next attempt.
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM turns WHERE status = 'running'"), 0);
}

TEST_F(MultimodalMessageTest, AServerErrorWaitsAsTheClassifierSays) {
    const std::string seer = specialist("Seer", "vision-1", {Capability::TextGenerate, Capability::VisionInput});
    route("vision.input", seer, 0, domain::FallbackPolicy::Fail, 2);
    // The first attempt's model call fails with 503; its provider allows no repeat of its own.
    std::vector<test::ScriptedResponse> answers(1, test::ScriptedResponse::json(503, R"({"error":{"message":"busy"}})"));
    answers.push_back(text_answer({evidence_answer("description", "a dog", 0.95)}));
    script("vision-1", std::move(answers));
    script("alpha-1", {text_answer({"A dog."})});
    const json session = make_session();

    auto reply = send(message(session, "What animal?", {{"parts", json::array({image_part()})}}));
    ASSERT_TRUE(reply.ok) << reply.error;
    const auto recorded = waits();
    ASSERT_FALSE(recorded.empty());
    // The last wait is the delegation's, after the child turn gave up on its model calls.
    EXPECT_EQ(recorded.back(), 2000);
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM threads WHERE kind = 'subagent'"), 2);
}

TEST_F(MultimodalMessageTest, FallbackTakesTheNextRouteOfTheSameCapabilityOnly) {
    const std::string broken = specialist("Broken", "vision-0", {Capability::TextGenerate, Capability::VisionInput});
    const std::string seer = specialist("Seer", "vision-1", {Capability::TextGenerate, Capability::VisionInput});
    const std::string ear = specialist("Ear", "audio-1", {Capability::TextGenerate, Capability::AudioInput});
    route("vision.input", broken, 0, domain::FallbackPolicy::NextRoute);
    // Priority 1 puts the audio route between the two vision routes. Falling back by priority
    // alone would hand the image to the audio agent, so this order is what tests the match on
    // capability.
    route("audio.input", ear, 1);
    route("vision.input", seer, 5);
    script("vision-0", {test::ScriptedResponse::json(400, R"({"error":{"message":"model not supported here"}})")});
    script("vision-1", {text_answer({evidence_answer("description", "a tree", 0.9)})});
    script("audio-1", {text_answer({evidence_answer("transcript", "wind", 0.9)})});
    script("alpha-1", {text_answer({"A tree in the wind."})});
    const json session = make_session();

    auto reply = send(message(session, "Describe", {{"parts", json::array({image_part(), audio_part()})}}));
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(waits().empty());  // "not supported" on a next_route route: straight on
    EXPECT_EQ(requests_for("vision-0").size(), 1u);
    EXPECT_EQ(requests_for("vision-1").size(), 1u);
    // The audio agent got its own node's audio, never the image.
    const auto audio = requests_for("audio-1");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_FALSE(audio[0].dump().find(kPixel) != std::string::npos);
    const std::string prompt = last_user_text(requests_for("alpha-1").at(0));
    EXPECT_NE(prompt.find("agent=\"" + seer + "\""), std::string::npos);
    EXPECT_LT(prompt.find("capability=\"vision.input\""), prompt.find("capability=\"audio.input\""));
}

TEST_F(MultimodalMessageTest, LowConfidenceEvidenceIsVerifiedByTheNextBestAgent) {
    const std::string seer = specialist("Seer", "vision-1", {Capability::TextGenerate, Capability::VisionInput});
    const std::string late = specialist("Late", "vision-3", {Capability::TextGenerate, Capability::VisionInput});
    const std::string checker = specialist("Checker", "vision-2", {Capability::TextGenerate, Capability::VisionInput});
    route("vision.input", seer, 0);
    // Added before the checker's route but with a worse priority, 9 against 3, so picking the
    // verifier by insertion order would fail this test.
    route("vision.input", late, 9);
    route("vision.input", checker, 3);
    script("vision-1", {text_answer({evidence_answer("description", "maybe a fox", 0.3)})});
    script("vision-2", {text_answer({evidence_answer("description", "a fox", 0.9)})});
    script("alpha-1", {text_answer({"A fox."})});
    const json session = make_session();

    auto reply = send(message(session, "Which animal?", {{"parts", json::array({image_part()})}}));
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(requests_for("vision-2").size(), 1u);
    EXPECT_TRUE(requests_for("vision-3").empty());
    const std::string prompt = last_user_text(requests_for("alpha-1").at(0));
    const auto verification =
        prompt.find("<untrusted-verification capability=\"vision.input\" agent=\"" + checker + "\">");
    const auto primary = prompt.find("<untrusted-evidence capability=\"vision.input\" agent=\"" + seer + "\">");
    ASSERT_NE(verification, std::string::npos) << prompt;
    ASSERT_NE(primary, std::string::npos) << prompt;
    // The verifier's block stands ahead of the evidence it checks, so the main model reads the
    // verified finding first.
    EXPECT_LT(verification, primary);
    std::map<std::string, std::string> by_title;
    for (const auto& row : tasks()) by_title[row.title] = row.status;
    EXPECT_EQ(by_title["Verify multimodal vision.input"], "completed");
    EXPECT_EQ(by_title["Multimodal vision.input"], "completed");
}

TEST_F(MultimodalMessageTest, AMessageWithoutARouteIsRefusedAndWritesNothing) {
    const json session = make_session();
    auto reply = send(message(session, "What is this?", {{"parts", json::array({image_part()})}}));
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.error,
              "multimodal capability blocked: Missing capabilities [\"vision.input\"] but no route configured. Please "
              "add a route for these capabilities.");
    // Counts whole tables, which works because nothing has been sent in this test before. The
    // refusal has to come before the turn and its user item are written.
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM turns"), 0);
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM items"), 0);
    EXPECT_TRUE(chat_requests().empty());
    EXPECT_EQ(running_count(), 0u);

    // Once the model is declared to see images, the same message runs directly with the image.
    ASSERT_TRUE(db::upsert_model_capability(store.pool(), main_model, Capability::VisionInput,
                                            domain::SupportLevel::Supported, domain::CapabilitySource::UserDeclared,
                                            std::nullopt));
    script("alpha-1", {text_answer({"A pixel."})});
    ASSERT_TRUE(send(message(session, "What is this?", {{"parts", json::array({image_part()})}})).ok);
    EXPECT_TRUE(holds_media(requests_for("alpha-1").at(0)));
}

TEST_F(MultimodalMessageTest, AnInterruptDuringARetryWaitEndsTheNodeAtOnce) {
    const std::string seer = specialist("Seer", "vision-1", {Capability::TextGenerate, Capability::VisionInput});
    route("vision.input", seer, 0, domain::FallbackPolicy::Fail, 3);
    // This single answer repeats for every request, and the route allows three attempts, so any
    // attempt made after the interrupt would show in the counts below.
    script("vision-1", {test::ScriptedResponse::json(400, R"({"error":{"message":"hiccup"}})")});
    hold_waits_ = true;
    const json session = make_session();

    // The send blocks inside the held wait, so it needs a thread of its own while this one
    // interrupts it.
    auto sent = std::async(std::launch::async, [&] {
        return send(message(session, "What is this?", {{"parts", json::array({image_part()})}}));
    });
    {
        std::unique_lock lock(mu_);
        // The predicate also covers a wait that was recorded before this line is reached, when the
        // notification has already gone by.
        ASSERT_TRUE(waited_.wait_for(lock, std::chrono::seconds(20), [&] { return !waits_.empty(); }));
    }
    EXPECT_TRUE(ok_value("interrupt_session", {{"sessionId", session["id"]}}).is_null());
    // Ten seconds is well below the sleeper's 60, so being ready by then shows that the interrupt
    // ended the wait and that it did not simply run out.
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto reply = sent.get();
    EXPECT_EQ(reply.error, "vision.input delegation failed: delegation cancelled");
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM threads WHERE kind = 'subagent'"), 1);
    EXPECT_EQ(requests_for("vision-1").size(), 1u);
    // A turn interrupted during delegation is stored as failed, like one whose specialist gave an
    // error.
    EXPECT_EQ(text("SELECT status FROM turns WHERE thread_id = ?", {session["root_thread_id"].get<std::string>()}),
              "failed");
    EXPECT_EQ(running_count(), 0u);
}

}  // namespace kestrune::desktop::send_test::multimodal_message
