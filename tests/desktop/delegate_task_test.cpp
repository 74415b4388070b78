/*
 * Runs delegate_task through a real dispatcher and store against a fake provider process that
 * plays scripted answers. A test scripts the fake, creates a provider, model and agent through the
 * commands, makes a parent session with a turn, and then delegates. It checks three places: the
 * command's reply, the rows left in the store, and the requests the fake received. The fixture
 * keeps the current provider, session, thread and turn, and delegate() sends whatever they hold at
 * that moment, so parent() has to run before it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "catalogue_commands_fixture.hpp"
#include "db/pool.hpp"
#include "db/repository/turn.hpp"
#include "desktop/commands/agents.hpp"
#include "desktop/commands/delegate.hpp"
#include "desktop/commands/sessions.hpp"
#include "desktop/commands/tool_grants.hpp"
#include "send_message_e2e_support.hpp"
#include "support/log_capture.hpp"
#include "support/store_queries.hpp"

namespace kestrune::desktop::delegate_test {

using nlohmann::json;
using send_e2e::FakeProviderProcess;

// Distinctive values, so that finding one in a reply, a log or a stored row can only mean it
// leaked there.
constexpr const char* kKey = "sk-delegate-9f3c2a7e";
constexpr const char* kHeaderSecret = "hdr-secret-51d0";
// Well formed, so it passes id parsing and fails only where a row is looked up or referenced.
constexpr const char* kNoSuchId = "0190a0a0-0000-7000-8000-00000000000f";

// A streamed answer asking for `n` calls of a tool no run offers (each still counts as a call).
json unknown_tool_calls(int n, std::optional<int> times = std::nullopt) {
    json calls = json::array();
    // Each call needs its own index and id: the index tells a reader of the stream which call a
    // piece belongs to, and the id ties a result to its call.
    for (int i = 0; i < n; ++i) {
        calls.push_back({{"index", i},
                         {"id", "call_" + std::to_string(i)},
                         {"type", "function"},
                         {"function", {{"name", "no.such_tool"}, {"arguments", "{}"}}}});
    }
    json exchange = {{"method", "POST"},
                     {"path", "/v1/chat/completions"},
                     {"events", json::array({{{"data", send_e2e::chunk_data({{"tool_calls", calls}})}},
                                             {{"data", send_e2e::chunk_data(json::object(), "tool_calls")}},
                                             {{"data", "[DONE]"}}})}};
    if (times) exchange["times"] = *times;
    return exchange;
}

// Adds the session, agent, grant and delegate commands to the catalogue fixture. catalogue() sets
// provider_id, and parent() sets session, thread_id and turn_id. Tests may overwrite those
// afterwards to name rows that don't exist.
class DelegateTaskTest : public CatalogueCommandsTest {
protected:
    // The base is prepared first, then the further commands are registered on the same dispatcher.
    // Artifacts are directed to the test's home folder.
    void prepare() override {
        CatalogueCommandsTest::prepare();
        register_sessions(dispatcher);
        register_agents(dispatcher);
        register_tool_grants(dispatcher);
        register_delegate(dispatcher);
        state.paths.artifacts_dir = home_.path() / "home" / ".Kestrune" / "artifacts";
    }

    // A provider with the key and a secret header at the fake, and its model; gives the model id.
    std::string catalogue(const FakeProviderProcess& fake, json provider_extra = json::object()) {
        // No retries, so one failing answer means one request and the request counts in the tests
        // stay exact.
        json p = {{"base_url", fake.base_url()},
                  {"api_key", kKey},
                  {"max_retries", 0},
                  {"timeout_ms", 10000},
                  {"default_headers_json", json{{"X-Team-Secret", kHeaderSecret}}.dump()}};
        // Fields passed by the caller replace the defaults of the same name.
        p.update(provider_extra);
        // The counter gives each provider its own name, as the limit test makes one per case.
        // provider_id then names the latest.
        provider_id = make_provider(p, "Fake " + std::to_string(++providers_))["id"];
        return make_model(provider_id, {{"model_key", "fake-model"}})["id"];
    }

    // Returns the whole created agent. Most callers take just its id.
    json agent(json input) { return ok_value("create_agent", {{"input", std::move(input)}}); }

    // A session (titled, so no title request follows) whose root thread works in `cwd`, with a
    // turn in that thread.
    void parent(const std::optional<std::filesystem::path>& cwd = std::nullopt) {
        session = ok_value("create_session", {{"input", {{"title", "Parent"}}}});
        thread_id = session["root_thread_id"];
        if (cwd) {
            // Written straight to the row. Without `cwd` the thread keeps what create_session gave
            // it.
            store.pool().execute("UPDATE threads SET cwd = ? WHERE id = ?", {cwd->string(), thread_id}).value();
        }
        // The turn is made in the store, not by sending a message, so no run is under way in it
        // and the provider sees no request for it.
        turn_id = db::create_turn(store.pool(), thread_id).value().id;
    }

    // Returns the raw reply rather than expecting success, so the failure tests can use it too.
    CommandReply delegate(const std::string& agent_id, const std::string& task = "Summarise the notes.") {
        return call("delegate_task", {{"sessionId", session["id"]},
                                      {"parentThreadId", thread_id},
                                      {"parentTurnId", turn_id},
                                      {"targetAgentId", agent_id},
                                      {"taskContent", task}});
    }

    // Relies on the current parent thread having one child. A test that delegates more than once
    // calls parent() again first if it needs this lookup.
    std::string child_thread() { return text("SELECT id FROM threads WHERE parent_thread_id = ?", {thread_id}); }
    std::string text(const std::string& sql, const db::Params& params = {}) {
        return test::query_text(store.pool(), sql, params);
    }
    int64_t number(const std::string& sql, const db::Params& params = {}) {
        return test::query_number(store.pool(), sql, params);
    }

    int providers_ = 0;
    std::string provider_id;
    json session;
    std::string thread_id;
    std::string turn_id;
};

TEST_F(DelegateTaskTest, DeclaredAsTheCommandTableSays) {
    expect_declared_as_command_table({"delegate_task"});
}

// Follows one successful delegation from end to end: the reply, the child thread's row, the
// outcome in the parent's turn, the request at the provider, and finally a search for the two
// secrets everywhere else.
TEST_F(DelegateTaskTest, TheAgentAnswersInAChildThreadAndTheParentTurnGetsTheOutcome) {
    // The text arrives in two pieces, and the reply must be the joined "Three notes.".
    FakeProviderProcess fake(json::array({send_e2e::streamed_text({"Three ", "notes."})}));
    ASSERT_TRUE(fake.ok());
    const std::string model_id = catalogue(fake);
    const std::string helper =
        agent({{"name", "Helper"}, {"role", "researcher"}, {"default_model_id", model_id}, {"system_prompt", "Be brief."}})["id"];
    const std::filesystem::path folder = home_.path() / "work";
    std::filesystem::create_directories(folder);
    parent(folder);

    // Started before the command and at debug level, so the later search for secrets covers the
    // detailed log lines as well.
    test::LogCapture logs("debug");
    const CommandReply reply = delegate(helper);
    ASSERT_TRUE(reply.ok) << reply.error;
    // The reply value is JSON, so the text comes as a quoted string and is parsed before
    // comparing.
    EXPECT_EQ(json::parse(reply.value_json), "Three notes.");

    const std::string child = child_thread();
    EXPECT_EQ(text("SELECT kind FROM threads WHERE id = ?", {child}), "subagent");
    EXPECT_EQ(text("SELECT agent_id FROM threads WHERE id = ?", {child}), helper);
    // The child works in the parent thread's folder, not in a default one.
    EXPECT_EQ(text("SELECT cwd FROM threads WHERE id = ?", {child}), folder.string());
    EXPECT_EQ(text("SELECT session_id FROM threads WHERE id = ?", {child}), session["id"]);

    // Looked up by the parent's turn id, as the outcome belongs to the parent's turn while the run
    // itself has its own thread.
    const json outcome = json::parse(text(
        "SELECT content_json FROM items WHERE turn_id = ? AND kind = 'agent_message' AND status = 'completed'",
        {turn_id}));
    // Compares the whole object, so an extra field in the outcome fails too.
    EXPECT_EQ(outcome, json({{"text", "Three notes."}, {"source_agent_id", helper}, {"source_thread_id", child}}));

    const auto requests = fake.chat_requests();
    // Has to stop the test here, since the lines below index the first request. One request also
    // shows that nothing else, such as a title, was asked for.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"]["authorization"], std::string("Bearer ") + kKey);
    EXPECT_EQ(requests[0]["headers"]["x-team-secret"], kHeaderSecret);
    EXPECT_EQ(requests[0]["model"], "fake-model");
    // Searches the dumped body, so the test doesn't depend on which message carries the prompt and
    // which the task.
    const std::string body = requests[0]["body"].dump();
    EXPECT_NE(body.find("Be brief."), std::string::npos) << body;
    EXPECT_NE(body.find("Summarise the notes."), std::string::npos) << body;

    // The key and the header went to the provider only.
    for (const char* secret : {kKey, kHeaderSecret}) {
        EXPECT_EQ(reply.value_json.find(secret), std::string::npos);
        EXPECT_EQ(logs.text().find(secret), std::string::npos) << logs.text();
        // Covers the items of all threads, the child's own included.
        EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE instr(content_json, ?) > 0", {secret}), 0);
        EXPECT_EQ(number("SELECT COUNT(*) FROM run_events WHERE instr(payload_json, ?) > 0", {secret}), 0);
    }
    // Not one of the session's running turns.
    EXPECT_TRUE(state.running_turns.with([](auto& turns) { return turns.empty(); }));
}

// Clears one obstacle at a time, so each call gets one step further: ids, agent, agent enabled,
// model, model enabled, provider enabled, stored key, credential row. The counts at the end show
// that no refusal left a thread or an item or reached the provider.
TEST_F(DelegateTaskTest, ResolutionFailsWithItsOwnTextsInOrderAndWritesNothing) {
    FakeProviderProcess fake(json::array({send_e2e::streamed_text({"unused"})}));
    ASSERT_TRUE(fake.ok());
    parent();
    // Taken after parent(), so items written during the setup don't count against the refusals.
    const int64_t items_before = number("SELECT COUNT(*) FROM items");

    auto expect_refusal = [&](const std::string& agent_id, const std::string& error) {
        EXPECT_EQ(error_of("delegate_task", {{"sessionId", session["id"]},
                                             {"parentThreadId", thread_id},
                                             {"parentTurnId", turn_id},
                                             {"targetAgentId", agent_id},
                                             {"taskContent", ""}}),
                  error);
    };
    // Every id is parsed, in order, before anything is read.
    for (const auto& [key, bad] : std::vector<std::pair<std::string, std::string>>{
             {"sessionId", "1"}, {"parentThreadId", "2"}, {"parentTurnId", "3"}, {"targetAgentId", "4"}}) {
        // The target is an unknown agent, so a lookup made before all ids were parsed would show
        // up as "target agent not found".
        json args = {{"sessionId", session["id"]},
                     {"parentThreadId", thread_id},
                     {"parentTurnId", turn_id},
                     {"targetAgentId", kNoSuchId},
                     {"taskContent", "x"}};
        args[key] = bad;
        // The number in the text is the length of the input, not its value: "1" to "4" all give
        // "found 1".
        EXPECT_EQ(error_of("delegate_task", args), "invalid length: found 1") << key;
    }
    // With several arguments absent, the error names parentThreadId.
    EXPECT_NE(error_of("delegate_task", {{"sessionId", session["id"]}}).find("parentThreadId"), std::string::npos);

    expect_refusal(kNoSuchId, "target agent not found");
    const std::string off = agent({{"name", "Off"}, {"role", "coder"}})["id"];
    ASSERT_TRUE(call("update_agent", {{"input", {{"id", off}, {"enabled", false}}}}).ok);
    expect_refusal(off, "target agent is disabled");

    // Without a default model the oldest model of the store is taken; with none there is none.
    const std::string plain = agent({{"name", "Plain"}, {"role", "coder"}})["id"];
    // The store has no models yet, so there is nothing to fall back on.
    expect_refusal(plain, "no model available for subagent");
    const std::string oldest = catalogue(fake);
    const std::string newer = make_model(provider_id, {{"model_key", "newer"}})["id"];
    ASSERT_TRUE(call("update_model", {{"input", {{"id", oldest}, {"enabled", false}}}}).ok);
    // The newer model is enabled, yet the oldest is still the one chosen: the fallback goes by age
    // and refuses a disabled model instead of moving on to the next.
    expect_refusal(plain, "target model is disabled");
    const std::string on_newer =
        agent({{"name", "Newer"}, {"role", "coder"}, {"default_model_id", newer}})["id"];
    // A deleted default model is no default any more.
    ASSERT_TRUE(call("delete_model", {{"id", newer}}).ok);
    // With its default gone the agent falls back to the oldest model, which is still disabled at
    // this point, hence the same text.
    expect_refusal(on_newer, "target model is disabled");
    // Enabled again so the next refusal comes from the provider and not from the model.
    ASSERT_TRUE(call("update_model", {{"input", {{"id", oldest}, {"enabled", true}}}}).ok);

    ASSERT_TRUE(call("update_provider", {{"input", {{"id", provider_id}, {"enabled", false}}}}).ok);
    expect_refusal(plain, "target provider is disabled");
    ASSERT_TRUE(call("update_provider", {{"input", {{"id", provider_id}, {"enabled", true}}}}).ok);

    // Removes the file that holds the key while the store still has the credential row, so the row
    // is found and only its secret is missing.
    std::filesystem::remove(home_.path() / "home" / ".Kestrune" / "credentials.json");
    expect_refusal(plain,
                   "API key is missing from local credential storage — open the model configuration and save the "
                   "key again");
    // A credential row that is gone (written past the foreign key).
    const std::string credential = text("SELECT credential_id FROM providers WHERE id = ?", {provider_id});
    // With foreign keys enforced the update to an unknown id would be refused. The setting belongs
    // to one connection, so all three statements run on the same one, and it is switched back on
    // at the end.
    ASSERT_TRUE(store.pool().with([&](db::Conn& c) -> core::Status {
        TRY(c.execute("PRAGMA foreign_keys = OFF"));
        TRY(c.execute("UPDATE providers SET credential_id = ? WHERE id = ?", {kNoSuchId, provider_id}));
        TRY(c.execute("PRAGMA foreign_keys = ON"));
        return core::ok();
    }));
    expect_refusal(plain, "credential not found");
    // NULL means that no credential was ever chosen, which has a text of its own, apart from an id
    // that no longer resolves.
    store.pool().execute("UPDATE providers SET credential_id = NULL WHERE id = ?", {provider_id}).value();
    expect_refusal(plain, "no credential configured for provider");
    // Read before the column was overwritten: the provider did have a credential, so the two
    // refusals above come from the test's own changes.
    EXPECT_FALSE(credential.empty());

    EXPECT_EQ(number("SELECT COUNT(*) FROM threads WHERE kind = 'subagent'"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM items"), items_before);
    EXPECT_TRUE(fake.chat_requests().empty());
}

// The two missing parents have different effects. The turn is needed only for recording the
// outcome, after the answer is there, while the thread is needed to create the child before the
// model is asked.
TEST_F(DelegateTaskTest, AMissingParentTurnStillAnswersAndAMissingParentThreadFailsBeforeTheModel) {
    FakeProviderProcess fake(json::array({send_e2e::streamed_text({"Answer."})}));
    ASSERT_TRUE(fake.ok());
    const std::string helper =
        agent({{"name", "Helper"}, {"role", "coder"}, {"default_model_id", catalogue(fake)}})["id"];
    parent();

    // Replaced after parent(), so the session and the thread are real and only the turn is
    // unknown.
    turn_id = kNoSuchId;
    const CommandReply answered = delegate(helper);
    ASSERT_TRUE(answered.ok) << answered.error;
    EXPECT_EQ(json::parse(answered.value_json), "Answer.");
    // The outcome had no turn to go into, so no item was stored, and the answer was still
    // returned. The child thread, checked next, was created all the same.
    EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE kind = 'agent_message'"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM threads WHERE parent_thread_id = ?", {thread_id}), 1);

    thread_id = kNoSuchId;
    // The child's row names a parent thread that doesn't exist, so SQLite refuses the insert and
    // its message becomes the reply's error.
    EXPECT_EQ(delegate(helper).error, "FOREIGN KEY constraint failed");
    // Still the one request of the first call, so the second failed before asking the model.
    EXPECT_EQ(fake.chat_requests().size(), 1u);
}

// A provider error comes back as the command's error, led by the agent's id, and is also kept in
// the parent's turn as an item with status failed.
TEST_F(DelegateTaskTest, AFailedRunNamesTheAgentAndIsRecordedInTheParentTurn) {
    FakeProviderProcess fake(json::array({{{"method", "POST"},
                                           {"path", "/v1/chat/completions"},
                                           {"status", 400},
                                           {"body", {{"error", {{"message", "model overloaded"}}}}}}}));
    ASSERT_TRUE(fake.ok());
    const std::string helper =
        agent({{"name", "Helper"}, {"role", "coder"}, {"default_model_id", catalogue(fake)}})["id"];
    parent();
    const CommandReply failed = delegate(helper);
    ASSERT_FALSE(failed.ok);
    // Only the start is fixed. The rest carries the provider's message, which is checked on its
    // own.
    EXPECT_EQ(failed.error.rfind("subagent " + helper + " failed: ", 0), 0u) << failed.error;
    EXPECT_NE(failed.error.find("model overloaded"), std::string::npos) << failed.error;
    EXPECT_EQ(failed.error.find(kKey), std::string::npos);
    const json outcome = json::parse(
        text("SELECT content_json FROM items WHERE turn_id = ? AND kind = 'agent_message' AND status = 'failed'",
             {turn_id}));
    EXPECT_EQ(outcome["source_agent_id"], helper);
    // The failed outcome still points to the child thread, so that thread was created and kept
    // despite the failure.
    EXPECT_EQ(outcome["source_thread_id"], child_thread());
}

// The rounds are the agent's max_turns within 1..50 and the tool calls twice that within 1..100:
// a model that asks for tools without end meets each limit at both ends.
TEST_F(DelegateTaskTest, RoundAndToolCallLimitsAreClampedAtBothEnds) {
    // `rounds` is the number of requests expected at the fake, and `refused_calls` the number of
    // items in the child thread that carry the limit text.
    struct Case {
        int max_turns;
        int calls_per_answer;
        std::size_t rounds;
        int64_t refused_calls;
    };
    // For 0 the rounds are raised to 1, and twice 0 calls to 1. For 80 the rounds are cut to 50
    // and the 160 calls to 100. Three calls a round use up 99 in 33 rounds, so round 34 runs one
    // and refuses two, and the 16 rounds left refuse 48 more, 50 in all.
    const std::vector<Case> cases = {
        {0, 2, 1, 1},      // 1 round, 1 call: the second call of the round is refused
        {80, 3, 50, 50},   // 50 rounds of 3 calls: 100 calls run, the last 50 are refused
    };
    for (const auto& c : cases) {
        FakeProviderProcess fake(json::array({unknown_tool_calls(c.calls_per_answer)}));
        ASSERT_TRUE(fake.ok());
        const std::string helper = agent({{"name", "Looper"}, {"role", "coder"}, {"default_model_id", catalogue(fake)}})["id"];
        // Set through update_agent after creation. The values outside the range are accepted here,
        // and the limits take effect when the agent runs.
        ASSERT_TRUE(call("update_agent", {{"input", {{"id", helper}, {"max_turns", c.max_turns}}}}).ok);
        // A fresh parent thread for each case, so child_thread() finds this case's child and not
        // the one before.
        parent();
        const CommandReply reply = delegate(helper);
        // Running into a limit is not a failure: the command still replies ok, even though the
        // model never gave a final text.
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(fake.chat_requests().size(), c.rounds) << c.max_turns;
        EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE thread_id = ? AND instr(content_json, ?) > 0",
                         {child_thread(), "tool call limit reached"}),
                  c.refused_calls)
            << c.max_turns;
    }
}

// A failed read of the grants doesn't stop the delegation. The agent runs as if it had been
// granted nothing.
TEST_F(DelegateTaskTest, GrantsThatCannotBeReadLeaveTheRunWithoutTools) {
    FakeProviderProcess fake(json::array({send_e2e::streamed_text({"No tools needed."})}));
    ASSERT_TRUE(fake.ok());
    const std::string helper =
        agent({{"name", "Helper"}, {"role", "coder"}, {"default_model_id", catalogue(fake)}})["id"];
    parent();
    // Dropped only after the agent and the parent exist, so the setup commands still find the
    // table and just the delegation meets the error.
    store.pool().execute("DROP TABLE agent_tool_grants").value();
    const CommandReply reply = delegate(helper);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(json::parse(reply.value_json), "No tools needed.");
    const auto requests = fake.chat_requests();
    ASSERT_EQ(requests.size(), 1u);
    // Passes if the request has no tools field or an empty list. Either way the model was offered
    // none.
    EXPECT_FALSE(requests[0]["body"].contains("tools") && !requests[0]["body"]["tools"].empty())
        << requests[0]["body"].dump();
}

}  // namespace kestrune::desktop::delegate_test
