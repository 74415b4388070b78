// send_message on a real dispatcher and store, the provider a loopback fake server: the plain
// answer, the default agent and workspace binding, every resolution text, the busy session, the
// deadline, provider failures, interrupts, collaboration pools and the limits of a turn.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "db/repository/agent.hpp"
#include "db/repository/collaboration.hpp"
#include "desktop/user_config.hpp"
#include "send_message_fixture.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::desktop::send_test {
namespace {

using std::chrono::milliseconds;

// Takes the first message whose role is "system" and gives "" when there is none. Content that is
// not a plain string is returned as its JSON text, so a search for a phrase still works there,
// while a check on how the prompt starts would meet the JSON punctuation instead. The request has
// to hold "messages", since indexing a const json object with an absent key is undefined.
std::string system_prompt_of(const json& request) {
    for (const auto& m : request["messages"]) {
        if (m["role"] == "system")
            return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
    return {};
}

// Names come back sorted, so a comparison with a fixed list does not depend on the order in which
// the tools were sent. A request without a "tools" member gives an empty list; the check has to
// come first because the const index below must not be used on an absent key.
std::vector<std::string> offered_tools(const json& request) {
    std::vector<std::string> out;
    if (!request.contains("tools")) return out;
    for (const auto& t : request["tools"]) out.push_back(t["function"]["name"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
}

// Walks one session through three messages: one that has to create the agent and the workspace,
// one that finds both in place, and one that is refused. The counts at the end tell them apart:
// one agent, one workspace, two completed turns.
TEST_F(SendMessageTest, PlainAnswerCreatesDefaultAgentBindsWorkspaceAndStoresTheTurn) {
    const std::string model_id = make_catalogue();
    // The model command made an agent already; without any, the message makes "Default" itself.
    ASSERT_TRUE(store.pool().execute("DELETE FROM agents"));
    test::TempDir workspace("kestrune-send-ws");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and is complete before the message is sent. Its sentence is looked for in the system prompt
    // further down.
    std::ofstream(workspace.path() / "AGENTS.md") << "Always answer in haiku.\n";
    server.enqueue("POST", "/v1/chat/completions", text_answer({"Hello ", "there"}));
    const json session = make_session();

    // Subscribed before the message goes out, because the check below expects "turn_started" as
    // the very first event of the turn.
    auto listener = events.subscribe();
    auto reply = send(message(session, "Say hello", {{"workspace_path", workspace.path().string()}}));
    ASSERT_TRUE(reply.ok) << reply.error;
    // The command itself answers with null; the text of the answer is read from the stored items
    // and the progress from the events.
    EXPECT_EQ(reply.value_json, "null");
    EXPECT_EQ(running_count(), 0u);

    // The agent "Default" was made with the only model and the nine default tools.
    EXPECT_EQ(text("SELECT name || ':' || role || ':' || max_turns || ':' || default_model_id FROM agents"),
              "Default:coder:25:" + model_id);
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM agent_tool_grants"), 9);
    // The session is bound to a new workspace named after its folder.
    const std::string root = std::filesystem::path(workspace.path()).lexically_normal().string();
    // The path is joined with the name into one value, so a single comparison covers both. The
    // expected root is the lexically normalized folder, which is the form the binding stores.
    EXPECT_EQ(text("SELECT w.root_path || '|' || w.name FROM sessions s JOIN workspaces w ON w.id = s.workspace_id "
                   "WHERE s.id = ?",
                   {session["id"].get<std::string>()}),
              root + "|" + workspace.path().filename().string());

    EXPECT_EQ(text("SELECT json_extract(content_json, '$.text') FROM items WHERE role = 'user'"), "Say hello");
    // The two streamed pieces "Hello " and "there" must be stored as one message, joined without
    // anything added between them.
    EXPECT_EQ(text("SELECT json_extract(content_json, '$.text') FROM items WHERE role = 'assistant' AND kind = "
                   "'message'"),
              "Hello there");
    EXPECT_EQ(text("SELECT status FROM turns"), "completed");

    auto chats = chat_requests();
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0]["model"], "alpha-1");
    const std::string prompt = system_prompt_of(chats[0]);
    // A backward search that starts at position 0 can match nowhere but at 0, so this says that
    // the prompt begins with the conduct block. The text of AGENTS.md may stand anywhere in the
    // prompt.
    EXPECT_EQ(prompt.rfind(std::string(agent::kWorkspaceConductBlock), 0), 0u) << prompt;
    EXPECT_NE(prompt.find("Always answer in haiku."), std::string::npos) << prompt;
    EXPECT_EQ(offered_tools(chats[0]),
              (std::vector<std::string>{"file.list", "file.patch", "file.read", "file.search", "file.stat",
                                        "file.write", "git.checkpoint", "git.diff", "git.status"}));
    // Index 0 is the chat request, as the title request follows the turn. The key was handed over
    // through the provider command in make_catalogue, so this also shows that it was stored and
    // read back.
    EXPECT_EQ(server.requests()[0].headers.get("authorization").value_or(""), "Bearer sk-send-test");

    // The turn's events went out live as "session-event", in order.
    std::vector<std::string> types;
    for (const auto& payload : payloads_of(drain_events(*listener, milliseconds(200)), "session-event"))
        types.push_back(payload["type"].get<std::string>());
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "turn_started");
    EXPECT_EQ(std::count(types.begin(), types.end(), "turn_completed"), 1);

    // A second message reuses the agent and grants nothing new; the workspace stays.
    server.enqueue("POST", "/v1/chat/completions", text_answer({"Again"}));
    // This folder exists and so passes the check, yet the session is already bound: the workspace
    // count stays at 1 further down, so no second workspace is made for it.
    test::TempDir elsewhere("kestrune-send-elsewhere");
    auto second = send(message(session, "Once more", {{"workspace_path", elsewhere.path().string()}}));
    ASSERT_TRUE(second.ok) << second.error;
    // A folder that does not pass the check is refused even then, and nothing changes.
    auto refused = send(message(session, "Not there", {{"workspace_path", "/somewhere/else"}}));
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, std::string(tools::kProjectRefusalStart) +
                                 "/somewhere/else as a project: the folder does not exist");
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM agents"), 1);
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM workspaces"), 1);
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM turns WHERE status = 'completed'"), 2);
}

// The rows of the table start from a valid input and spoil one member, so that a single reason for
// the refusal is left. The ids are well formed throughout; malformed ones fail earlier, in the
// parser, and have their own test.
TEST_F(SendMessageTest, ResolutionFailuresGiveTheirTexts) {
    const std::string model_id = make_catalogue();
    const json session = make_session();
    const json other = make_session();
    const std::string sid = session["id"], tid = session["root_thread_id"];
    // A readable id that no row has: it gets through parsing and fails at the lookup, which is
    // what the "not found" texts are about.
    const std::string missing = "0190a000-0000-7000-8000-00000000dead";

    struct Case {
        json input;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"session_id", missing}, {"thread_id", tid}, {"content", "x"}}, "session not found"},
        {{{"session_id", sid}, {"thread_id", missing}, {"content", "x"}}, "thread not found"},
        {{{"session_id", sid}, {"thread_id", other["root_thread_id"]}, {"content", "x"}},
         "thread does not belong to this session"},
        {{{"session_id", sid}, {"thread_id", tid}, {"content", "x"}, {"model_id", missing}},
         "selected model not found"},
    };
    for (const auto& c : cases) {
        auto reply = send(c.input);
        EXPECT_FALSE(reply.ok) << c.input.dump();
        EXPECT_EQ(reply.error, c.error) << c.input.dump();
    }
    // Nothing was written and nothing stays registered.
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM turns"), 0);
    // An entry left behind here would make the session look busy to its next message.
    EXPECT_EQ(running_count(), 0u);
    // No request at all reached the server, so these inputs are refused before the provider is
    // contacted.
    EXPECT_TRUE(server.requests().empty());
    (void)model_id;
}

// The expected text is made by giving the same bad id to the same parser and trimming it with the
// same helper. The test therefore follows the parser's wording when that changes, and checks that
// the command passes it on unaltered.
TEST_F(SendMessageTest, ParserTextsComeThroughUnchanged) {
    make_catalogue();
    const json session = make_session();
    auto bad = core::parse_uuid("zz");
    ASSERT_FALSE(bad);
    auto reply = send({{"session_id", "zz"}, {"thread_id", session["root_thread_id"]}, {"content", "x"}});
    EXPECT_EQ(reply.error, trim_repeated_error_suffix(bad.error().full_text()));
    auto bad_thread = core::parse_uuid("{1234");
    // The session id is a valid one here, so the thread id is the member that fails to parse.
    reply = send({{"session_id", session["id"]}, {"thread_id", "{1234"}, {"content", "x"}});
    EXPECT_EQ(reply.error, trim_repeated_error_suffix(bad_thread.error().full_text()));
}

// Decoding comes before the ids are looked at: "x" is no valid thread id, yet the reply complains
// about the absent "content". Both refusals are compared by their beginning, which leaves the rest
// of the decoder's message free.
TEST_F(SendMessageTest, InputDecodingRefusesMissingMembersAndIgnoresUnknownOnes) {
    make_catalogue();
    const json session = make_session();
    auto missing = call("send_message", {{"input", {{"session_id", session["id"]}, {"thread_id", "x"}}}});
    EXPECT_EQ(missing.error.rfind("invalid args `input` for command `send_message`: missing field `content`", 0), 0u)
        << missing.error;
    // The helper lays its extra members over a valid input, so "parts" is the one member with a
    // wrong type.
    auto wrong = call("send_message", {{"input", message(session, "x", {{"parts", "not a list"}})}});
    EXPECT_EQ(wrong.error.rfind("invalid args `input` for command `send_message`:", 0), 0u) << wrong.error;
    EXPECT_TRUE(server.requests().empty());

    // Unknown members are ignored; content parts reach the model with the message.
    server.enqueue("POST", "/v1/chat/completions", text_answer({"seen"}));
    auto reply = send(
        message(session, "look", {{"extra", 1}, {"parts", json::array({{{"type", "text"}, {"text", "part text"}}})}}));
    ASSERT_TRUE(reply.ok) << reply.error;
    auto chats = chat_requests();
    ASSERT_EQ(chats.size(), 1u);
    // The messages are searched as JSON text, so the check holds whichever way the part is nested
    // in the request.
    EXPECT_NE(chats[0]["messages"].dump().find("part text"), std::string::npos) << chats[0].dump();
}

// Puts the catalogue into one bad state after another on the same store. The disabled model and
// the disabled provider are enabled again before the next step, since otherwise their text could
// hide the one that is meant to be tested.
TEST_F(SendMessageTest, CatalogueStatesFailWithTheirTexts) {
    const json session = make_session();
    // No model at all.
    EXPECT_EQ(send(message(session, "x")).error, std::string(agent::kNoModelAvailableText));

    const std::string model_id = make_catalogue();
    // A requested model that is disabled.
    ASSERT_TRUE(store.pool().execute("UPDATE models SET enabled = 0 WHERE id = ?", {model_id}));
    EXPECT_EQ(send(message(session, "x", {{"model_id", model_id}})).error, std::string(agent::kSelectedModelDisabledText));
    ASSERT_TRUE(store.pool().execute("UPDATE models SET enabled = 1 WHERE id = ?", {model_id}));

    ASSERT_TRUE(store.pool().execute("UPDATE providers SET enabled = 0"));
    EXPECT_EQ(send(message(session, "x")).error, std::string(agent::kSelectedProviderDisabledText));
    ASSERT_TRUE(store.pool().execute("UPDATE providers SET enabled = 1"));

    // The secret itself is gone from the credential file.
    const std::string service = text("SELECT keychain_service FROM provider_credentials");
    const std::string account = text("SELECT keychain_account FROM provider_credentials");
    // The credential row stays and the provider still refers to it; what is removed is the secret
    // under that service and account. This has to give another text than a provider with no
    // credential, which is the next state.
    ASSERT_TRUE(security::delete_credential(service, account));
    EXPECT_EQ(send(message(session, "x")).error, std::string(agent::kApiKeyMissingText));

    const std::string credential_id = text("SELECT credential_id FROM providers");
    ASSERT_TRUE(store.pool().execute("UPDATE providers SET credential_id = NULL"));
    EXPECT_EQ(send(message(session, "x")).error, std::string(agent::kNoCredentialText));

    // A disabled default agent of the session.
    ASSERT_TRUE(store.pool().execute("UPDATE agents SET enabled = 0"));
    const std::string agent_id = text("SELECT id FROM agents");
    // The provider has no credential at this point, and still the reply names the disabled agent.
    // A refusal of the session's agent therefore takes precedence over the credential problem left
    // by the previous step.
    const json bound = make_session({{"agent_id", agent_id}});
    EXPECT_EQ(send(message(bound, "x")).error, std::string(agent::kSelectedAgentDisabledText));
    // Six messages were refused above and none of them may leave a turn, not even a failed one.
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM turns"), 0);
    EXPECT_EQ(running_count(), 0u);
}

// Counterpart to the first test: there the table of agents is empty and an agent is created with
// nine grants, here one agent exists and is used as it is. The model named in the message becomes
// its default, but no tools are granted, so the request offers none.
TEST_F(SendMessageTest, AgentWithoutModelTakesTheRequestedOneAndOtherAgentsGetNoGrants) {
    const std::string model_id = make_catalogue();
    // Only an agent without a model and without grants is left.
    ASSERT_TRUE(store.pool().execute("DELETE FROM agents"));
    auto agent = db::insert_agent(store.pool(), "Helper", domain::AgentRole::Custom, std::nullopt, std::nullopt);
    ASSERT_TRUE(agent) << agent.error().full_text();
    server.enqueue("POST", "/v1/chat/completions", text_answer({"ok"}));
    const json session = make_session();
    auto reply = send(message(session, "hi", {{"model_id", model_id}}));
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(text("SELECT default_model_id FROM agents WHERE id = ?", {agent->id}), model_id);
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM agent_tool_grants"), 0);
    auto chats = chat_requests();
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_TRUE(offered_tools(chats[0]).empty()) << chats[0].dump();
}

// Three streamed requests make up this run: the parent asks for the delegation, the helper answers
// "5" in a thread of its own, and the parent gets that result and closes with its own sentence.
// The scripted answers are queued in exactly this order.
TEST_F(SendMessageTest, ApprovedDelegationRunsTheTargetAgentThroughTheStoreResolver) {
    const std::string model_id = make_catalogue();
    const std::string parent_agent = text("SELECT id FROM agents");
    ASSERT_TRUE(db::grant_agent_tool(store.pool(), parent_agent, "agent.delegate"));
    auto helper = db::insert_agent(store.pool(), "Helper", domain::AgentRole::Custom, model_id,
                                   std::string("You only add numbers."));
    ASSERT_TRUE(helper) << helper.error().full_text();
    server.enqueue("POST", "/v1/chat/completions",
                   tool_call_answer("call_d", "agent.delegate",
                                    {{"target_agent_id", helper->id}, {"task_content", "Add 2 and 3"}}));
    server.enqueue("POST", "/v1/chat/completions", text_answer({"5"}));
    server.enqueue("POST", "/v1/chat/completions", text_answer({"The helper says 5"}));
    const json session = make_session();

    // The command does not return until the approval is decided, so it runs on another thread
    // while this one looks for the approval and decides it. Calling it directly would leave nobody
    // to give the decision.
    auto pending = std::async(std::launch::async, [&] { return send(message(session, "Ask the helper")); });
    const std::string approval_id = pending_approval(session);
    // The helper asks up to 1000 times with pauses of 20 ms, so it gives up after 20 s at the
    // earliest and then returns "".
    ASSERT_FALSE(approval_id.empty());
    ok_value("decide_approval", {{"approvalId", approval_id}, {"approved", true}, {"scope", "once"}});
    auto reply = pending.get();
    ASSERT_TRUE(reply.ok) << reply.error;

    EXPECT_EQ(count_of("SELECT COUNT(*) FROM threads WHERE kind = 'subagent'"), 1);
    EXPECT_EQ(text("SELECT json_extract(i.content_json, '$.text') FROM items i JOIN threads t ON t.id = i.thread_id "
                   "WHERE t.kind = 'subagent' AND i.role = 'assistant' AND i.kind = 'message'"),
              "5");
    auto chats = chat_requests();
    ASSERT_EQ(chats.size(), 3u);
    // Index 1 is the request made for the helper, recognized by the prompt that was stored with
    // that agent.
    EXPECT_NE(system_prompt_of(chats[1]).find("You only add numbers."), std::string::npos) << chats[1].dump();
    // Both threads hold assistant messages, so the query is limited to the root thread. The
    // highest ordinal picks the last message there, the one written after the helper's result.
    EXPECT_EQ(text("SELECT json_extract(content_json, '$.text') FROM items WHERE thread_id = ? AND role = "
                   "'assistant' AND kind = 'message' ORDER BY ordinal DESC LIMIT 1",
                   {session["root_thread_id"].get<std::string>()}),
              "The helper says 5");
}

// Three sessions cover the three ways a folder is chosen: given in the message, taken from the
// home fallback, and none at all. The rows are inserted beforehand with known ids, so reuse of a
// row can be told from a new row for the same path.
TEST_F(SendMessageTest, WorkspaceBindingReusesFoldersAndFollowsTheFallback) {
    make_catalogue();
    test::TempDir folder("kestrune-send-bind");
    const std::string normalized = std::filesystem::path(folder.path()).lexically_normal().string();
    ASSERT_TRUE(store.pool().execute(
        "INSERT INTO workspaces (id, name, root_path, trust_level, is_default, created_at_ms, updated_at_ms) VALUES "
        "('0190a000-0000-7000-8000-0000000000aa', 'Mine', ?, 'trusted', 0, 1, 1)",
        {normalized}));

    // The same folder with a trailing separator binds the existing row.
    server.set_route("POST", "/v1/chat/completions", text_answer({"ok"}));
    const json a = make_session();
    ASSERT_TRUE(send(message(a, "x", {{"workspace_path", normalized + "/"}})).ok);
    EXPECT_EQ(text("SELECT workspace_id FROM sessions WHERE id = ?", {a["id"].get<std::string>()}),
              "0190a000-0000-7000-8000-0000000000aa");
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM workspaces"), 1);

    // Blank folder with the home fallback: the profile folder's existing workspace, renamed "Home".
    const std::string home = std::filesystem::path(std::getenv("HOME")).lexically_normal().string();
    // Here the stored path is the one with the trailing slash, the reverse of the case above, so
    // both sides have to be normalized for a match. Binding changes the name from "Profile" to
    // "Home" but leaves the path as stored, slash included.
    ASSERT_TRUE(store.pool().execute(
        "INSERT INTO workspaces (id, name, root_path, trust_level, is_default, created_at_ms, updated_at_ms) VALUES "
        "('0190a000-0000-7000-8000-0000000000bb', 'Profile', ?, 'trusted', 0, 1, 1)",
        {home + "/"}));
    const json b = make_session();
    // A path made up of spaces counts as no folder and leads to the fallback, instead of being
    // refused as a folder that does not exist.
    ASSERT_TRUE(send(message(b, "x", {{"workspace_path", "   "}})).ok);
    EXPECT_EQ(text("SELECT workspace_id FROM sessions WHERE id = ?", {b["id"].get<std::string>()}),
              "0190a000-0000-7000-8000-0000000000bb");
    EXPECT_EQ(text("SELECT w.name || '|' || w.root_path FROM sessions s JOIN workspaces w ON w.id = s.workspace_id "
                   "WHERE s.id = ?",
                   {b["id"].get<std::string>()}),
              "Home|" + home + "/");

    // The fallback "none": nothing bound.
    UserConfig fallback_none;
    fallback_none.defaults.workspace_fallback = "none";
    state.user_config = std::make_unique<RunConfig>(fallback_none);
    const json c = make_session();
    ASSERT_TRUE(send(message(c, "x")).ok);
    EXPECT_EQ(text("SELECT workspace_id FROM sessions WHERE id = ?", {c["id"].get<std::string>()}), "<none>");
    // These are the two rows inserted by the test; none of the three messages added another.
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM workspaces"), 2);
}

// Two separate rules are checked together: in the home folder an approval for the session does not
// carry over to the next read, and an approval does not open a protected folder. The calls are
// approved throughout, so the refusals in the last request cannot come from the user's decision.
TEST_F(SendMessageTest, HomeFallbackAsksForEveryCallAndKeyFoldersStayClosed) {
    make_catalogue();
    const std::filesystem::path home = home_.path() / "home";
    std::filesystem::create_directories(home / ".ssh");
    std::ofstream(home / ".ssh" / "id_rsa") << "PRIVATE-KEY-TEXT";
    std::filesystem::create_directories(home / ".Kestrune");
    std::ofstream(home / ".Kestrune" / "config.json") << "{\"secret\": \"CONFIG-TEXT\"}";
    std::ofstream(home / "notes.txt") << "plain notes";
    // The data root is pointed at the folder just written, so the config file the model asks for
    // lies inside the app's own data.
    state.data_root = home / ".Kestrune";

    // The answers are served in order: three turns of the loop with one tool call, then the
    // closing text. That makes four streamed requests, the number checked below.
    server.enqueue("POST", "/v1/chat/completions", tool_call_answer("call_1", "file.read", {{"path", ".ssh/id_rsa"}}));
    server.enqueue("POST", "/v1/chat/completions",
                   tool_call_answer("call_2", "file.read", {{"path", ".Kestrune/config.json"}}));
    server.enqueue("POST", "/v1/chat/completions", tool_call_answer("call_3", "file.read", {{"path", "notes.txt"}}));
    server.enqueue("POST", "/v1/chat/completions", text_answer({"done"}));
    const json session = make_session();  // no folder: the home fallback binds the profile folder

    auto pending = std::async(std::launch::async, [&] { return send(message(session, "Read my key")); });
    // Each read-only call waits for the user; a "session" decision does not open the next one.
    for (int call = 0; call < 3; ++call) {
        const std::string approval_id = pending_approval(session);
        ASSERT_FALSE(approval_id.empty()) << "call " << call << " ran without asking";
        ok_value("decide_approval", {{"approvalId", approval_id}, {"approved", true}, {"scope", "session"}});
    }
    auto reply = pending.get();
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM approvals WHERE session_id = ?", {session["id"].get<std::string>()}), 3);

    // Approved or not, the key and the app's data never reach the model; the plain file does.
    auto chats = chat_requests();
    ASSERT_EQ(chats.size(), 4u);
    // The last request carries the conversation so far, with the results of all three calls, so
    // searching this one text is enough.
    const std::string last = chats.back().dump();
    EXPECT_EQ(last.find("PRIVATE-KEY-TEXT"), std::string::npos);
    EXPECT_EQ(last.find("CONFIG-TEXT"), std::string::npos);
    EXPECT_NE(last.find("plain notes"), std::string::npos);
    EXPECT_NE(last.find("protected folder is off-limits to agents: .ssh/id_rsa"), std::string::npos) << last;
    EXPECT_NE(last.find("protected folder is off-limits to agents: .Kestrune/config.json"), std::string::npos) << last;
}

// The busy state is made by hand, with an entry under the session's id and no turn behind it. A
// refused message must clean up nothing that is not its own: if it removed this entry, a third
// message could start beside the running turn.
TEST_F(SendMessageTest, BusySessionIsRefusedAndItsEntryKept) {
    make_catalogue();
    const json session = make_session();
    core::CancellationToken other;
    state.running_turns.with([&](auto& turns) { turns.emplace(session["id"].get<std::string>(), other); });
    EXPECT_EQ(send(message(session, "x")).error, std::string(agent::kSessionBusyText));
    EXPECT_EQ(running_count(), 1u);
    // The refusal must not cancel the turn that holds the session either.
    EXPECT_FALSE(other.is_cancelled());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SendMessageTest, TwoMessagesAtOnceRunExactlyOne) {
    make_catalogue();
    // The first answer is held back until the second message has been refused.
    auto slow = text_answer({"slow ", "answer"}, milliseconds(300));
    // Two content pieces and the closing one, at 300 ms each, take about 0.9 s. That is the time
    // in which the second message has to arrive and be refused.
    server.enqueue("POST", "/v1/chat/completions", slow);
    const json session = make_session();
    auto first = std::async(std::launch::async, [&] { return send(message(session, "one")); });
    // Once the provider has the request, the first turn is surely registered. Without this wait
    // the second message could get in first and the roles would be swapped.
    ASSERT_TRUE(server.wait_for_requests(1, milliseconds(10000)));
    auto second = send(message(session, "two"));
    EXPECT_EQ(second.error, std::string(agent::kSessionBusyText));
    auto done = first.get();
    EXPECT_TRUE(done.ok) << done.error;
    EXPECT_EQ(running_count(), 0u);
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM turns"), 1);
}

TEST_F(SendMessageTest, DeadlineClosesTheTurnAsFailedAndFreesTheSession) {
    make_catalogue();
    // A second dispatcher over the same state and events, so the short limit applies to this one
    // message and the fixture's own command keeps its options. Both share the table of running
    // turns.
    Dispatcher short_dispatcher(state, *state.local_pin, events);
    SendMessageOptions options;
    options.timeout_ms = 400;
    register_send_message(short_dispatcher, options);
    // The answer never finishes within the limit.
    auto stuck = text_answer({"never ", "ends"}, milliseconds(3000));
    // Three pieces with pauses of 3 s need about 9 s, far more than the limit of 400 ms, so the
    // turn is still streaming when the deadline comes.
    server.enqueue("POST", "/v1/chat/completions", stuck);
    const json session = make_session();

    auto listener = events.subscribe();
    // The callback shares ownership of the promise, so a reply that comes after an early return
    // from the test still finds a live object to set.
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    short_dispatcher.dispatch("send_message", Invocation{json{{"input", message(session, "hang")}}.dump(), true},
                              [promise](CommandReply r) { promise->set_value(std::move(r)); });
    // Bounded wait before get(), which would otherwise block for good if no reply came.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto reply = future.get();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "turn timed out after 400ms");
    EXPECT_EQ(running_count(), 0u);
    EXPECT_EQ(text("SELECT status FROM turns"), "failed");
    EXPECT_EQ(text("SELECT status FROM threads WHERE id = ?", {session["root_thread_id"].get<std::string>()}),
              "failed");

    int failed = 0;
    for (const auto& payload : payloads_of(drain_events(*listener, milliseconds(200)), "session-event"))
        if (payload["type"] == "turn_failed") ++failed;
    EXPECT_EQ(failed, 1);

    // The session takes a new message afterwards.
    server.enqueue("POST", "/v1/chat/completions", text_answer({"back"}));
    // This goes through the fixture's dispatcher, not the one that timed out: the session is free
    // for both, as the running turns belong to the shared state.
    auto again = send(message(session, "again"));
    EXPECT_TRUE(again.ok) << again.error;
    short_dispatcher.shutdown(std::chrono::seconds(10));
}

TEST_F(SendMessageTest, ATurnQueuedBehindAnotherOfItsAgentHasItsOwnTimeLimit) {
    make_catalogue();
    // The gates the application sets up at start; without them nothing ever queues.
    state.concurrency = std::make_shared<agent::ConcurrencyController>();
    Dispatcher short_dispatcher(state, *state.local_pin, events);
    SendMessageOptions options;
    // The limit has to stay between the longer single run and the sum of both, 2.4 s < 3.2 s < 3.9
    // s. If the pauses below are changed, this number must move with them, or the test fails or no
    // longer shows anything.
    options.timeout_ms = 3200;
    register_send_message(short_dispatcher, options);
    // The agent runs one turn at a time (its parallel limit is 1). The first answer takes about
    // 2.4 s, the second about 1.5 s of its own: queued behind the first it ends after 3.9 s, past
    // the limit, yet within it counting only its own run.
    server.set_handler([](const test::RecordedRequest& r) {
        // This handler replaces the one set by the fixture, so it has to answer the title requests
        // too. Choosing by the content of the body keeps the answers right even when requests of
        // the two sessions arrive mixed. A body that does not parse gives a discarded value
        // instead of an exception and is treated as a title request.
        auto body = json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.value("stream", false)) return title_answer();
        const std::string all = r.body;
        if (all.find("first question") != std::string::npos) return text_answer({"one ", "two"}, milliseconds(800));
        return text_answer({"three ", "four"}, milliseconds(500));
    });
    // Two sessions are needed: a second message in the same one would be refused as busy and never
    // queue.
    const json first = make_session();
    const json second = make_session();

    auto listener = events.subscribe();
    auto dispatch = [&](const json& session, const std::string& content) {
        auto promise = std::make_shared<std::promise<CommandReply>>();
        auto future = promise->get_future();
        short_dispatcher.dispatch("send_message", Invocation{json{{"input", message(session, content)}}.dump(), true},
                                  [promise](CommandReply r) { promise->set_value(std::move(r)); });
        return future;
    };
    auto a = dispatch(first, "first question");
    // The first turn must hold the agent's single slot before the second is sent; otherwise the
    // second could take it and the waiting events would belong to the wrong session.
    ASSERT_TRUE(server.wait_for_requests(1, milliseconds(10000)));
    auto b = dispatch(second, "second question");
    ASSERT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(b.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto ra = a.get();
    auto rb = b.get();
    EXPECT_TRUE(ra.ok) << ra.error;
    EXPECT_TRUE(rb.ok) << rb.error;
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM turns WHERE status = 'completed'"), 2);

    // While it waited, the second session said so.
    int waiting_second = 0, waiting_first = 0;
    for (const auto& payload : payloads_of(drain_events(*listener, milliseconds(200)), "session-event")) {
        if (payload["type"] != "turn_waiting") continue;
        EXPECT_EQ(payload["waiting_for"], "agent_slot");
        if (payload["session_id"] == second["id"]) ++waiting_second;
        if (payload["session_id"] == first["id"]) ++waiting_first;
    }
    // One notice for the whole wait, not a repeated one, and none for the session that got the
    // slot straight away.
    EXPECT_EQ(waiting_second, 1);
    EXPECT_EQ(waiting_first, 0);
    short_dispatcher.shutdown(std::chrono::seconds(10));
}

TEST_F(SendMessageTest, ProviderFailureFailsTheCommandAndTheTurn) {
    make_catalogue();
    server.enqueue(
        "POST", "/v1/chat/completions",
        test::ScriptedResponse::json(401, R"({"error":{"message":"bad key","type":"invalid_request_error"}})"));
    const json session = make_session();
    auto reply = send(message(session, "x"));
    EXPECT_FALSE(reply.ok);
    // A substring is enough: the provider's own message must reach the user, whatever text is put
    // around it.
    EXPECT_NE(reply.error.find("bad key"), std::string::npos) << reply.error;
    EXPECT_EQ(text("SELECT status FROM turns"), "failed");
    EXPECT_EQ(running_count(), 0u);
}

TEST_F(SendMessageTest, InterruptEndsTheTurnAndTheSessionIsFreeAgain) {
    make_catalogue();
    // Four pieces and the closing one, at 1.5 s each, would take about 7.5 s, which leaves ample
    // time to interrupt the turn while it streams.
    server.enqueue("POST", "/v1/chat/completions", text_answer({"a", "b", "c", "d"}, milliseconds(1500)));
    const json session = make_session();
    auto first = std::async(std::launch::async, [&] { return send(message(session, "long")); });
    ASSERT_TRUE(server.wait_for_requests(1, milliseconds(10000)));
    EXPECT_TRUE(ok_value("interrupt_session", {{"sessionId", session["id"]}}).is_null());
    auto done = first.get();
    EXPECT_EQ(running_count(), 0u);
    // The check rules out "completed" and leaves open which other final status an interrupted turn
    // gets.
    EXPECT_NE(text("SELECT status FROM turns"), "completed") << done.error;
    server.enqueue("POST", "/v1/chat/completions", text_answer({"fine"}));
    EXPECT_TRUE(send(message(session, "next")).ok);
}

TEST_F(SendMessageTest, StopDuringARetryAfterWaitEndsTheTurnAtOnce) {
    // The turn's retries wait out Retry-After, however many the provider allows; Stop ends the wait.
    for (const int max_retries : {2, 1}) {
        SCOPED_TRACE(max_retries);
        // Both rounds use the same server, whose list of requests keeps growing, so the counts are
        // taken afresh and compared as differences.
        const std::size_t before = server.requests().size();
        const std::size_t chats_before = chat_requests().size();
        // The rounds make a provider and a model of their own, named "P2" and "P1". From the
        // second round on there are two models, which is why the message names the one it wants;
        // otherwise the wrong retry setting could be tested.
        const std::string model_id = make_catalogue({{"max_retries", max_retries}, {"name", "P" + std::to_string(max_retries)}});
        server.set_route("POST", "/v1/chat/completions",
                         test::ScriptedResponse::json(429, R"({"error":{"message":"slow down"}})")
                             .with_header("retry-after", "30"));
        const json session = make_session();
        auto sent =
            std::async(std::launch::async, [&] { return send(message(session, "x", {{"model_id", model_id}})); });
        ASSERT_TRUE(server.wait_for_requests(before + 1, milliseconds(10000)));
        std::this_thread::sleep_for(milliseconds(200));  // inside the wait
        const auto stopped = std::chrono::steady_clock::now();
        EXPECT_TRUE(ok_value("interrupt_session", {{"sessionId", session["id"]}}).is_null());
        // Generous bound on a wait that would otherwise last 30 s.
        ASSERT_EQ(sent.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
        auto reply = sent.get();
        EXPECT_EQ(running_count(), 0u);
        EXPECT_EQ(chat_requests().size(), chats_before + 1);  // no second attempt after the stop
        // The store still holds the turn of the earlier round, so the query is limited to this
        // session's thread.
        EXPECT_NE(text("SELECT status FROM turns WHERE thread_id = ?", {session["root_thread_id"].get<std::string>()}),
                  "completed");
    }
}

TEST_F(SendMessageTest, AStreamCutBeforeItsEndIsNoWholeAnswer) {
    make_catalogue();
    // Two pieces, then the body ends: no finish reason, no "[DONE]".
    auto cut = test::ScriptedResponse::text(200, "", "text/event-stream");
    cut.pieces = {{chat_chunk({{"content", "Half an "}}), milliseconds(0)},
                  {chat_chunk({{"content", "answer"}}), milliseconds(0)}};
    cut.chunked = true;
    server.enqueue("POST", "/v1/chat/completions", cut);
    const json session = make_session();
    auto reply = send(message(session, "x"));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "provider error: the provider's stream ended early");
    EXPECT_EQ(text("SELECT status FROM turns"), "failed");
    // The text received so far is kept, joined as "Half an answer", but marked as interrupted, so
    // it cannot be taken for a complete answer even though the turn has failed.
    EXPECT_EQ(text("SELECT status || '|' || json_extract(content_json, '$.text') FROM items WHERE role = 'assistant'"),
              "interrupted|Half an answer");
    EXPECT_EQ(chat_requests().size(), 1u);  // not repeated
    EXPECT_EQ(running_count(), 0u);
}

TEST_F(SendMessageTest, CollaborationPoolProblemsNeverStopTheMessage) {
    make_catalogue();
    server.set_route("POST", "/v1/chat/completions", text_answer({"ok"}));
    const json session = make_session();
    // An id that does not parse, a well-formed one without a row, and a blank one. The messages go
    // to the same session one after another, so each also relies on the one before having freed
    // it.
    for (const std::string pool_id : {"not-a-uuid", "0190a000-0000-7000-8000-00000000beef", "   "}) {
        auto reply = send(message(session, "x", {{"collaboration_pool_id", pool_id}}));
        EXPECT_TRUE(reply.ok) << pool_id << ": " << reply.error;
    }
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM turns WHERE status = 'completed'"), 3);
}

TEST_F(SendMessageTest, RouteCandidateFailureFailsAfterRegistrationAndFreesTheSession) {
    make_catalogue();
    const json session = make_session();
    server.enqueue("POST", "/v1/chat/completions", text_answer({"ok"}));
    // This message succeeds first, which shows that the session and its agent are in order. The
    // failure below is then due to the agent added in between, and the one stored turn is this
    // one.
    ASSERT_TRUE(send(message(session, "first")).ok);
    // A second agent whose default model row is gone (written around the reference check).
    ASSERT_TRUE(store.pool().with([](db::Conn& c) -> core::Status {
        // SQLite keeps this setting per connection, so switching it off, inserting and switching
        // it on again have to happen on the one connection passed in here. It is switched on again
        // before the connection goes back to the pool, where other statements rely on the
        // reference check.
        TRY(c.exec_script("PRAGMA foreign_keys = OFF"));
        TRY(
            c.execute("INSERT INTO agents (id, name, role, default_model_id, is_orchestrator, max_parallelism, "
                      "max_turns, enabled, created_at_ms, updated_at_ms) VALUES "
                      "('0190a000-0000-7000-8000-0000000000ee', 'Ghost', 'custom', "
                      "'0190a000-0000-7000-8000-0000000000ff', 0, 1, 25, 1, 9999999999999, 9999999999999)"));
        TRY(c.exec_script("PRAGMA foreign_keys = ON"));
        return {};
    }));
    auto reply = send(message(session, "second"));
    // The error names Ghost, although the message did not ask for that agent: a broken model
    // reference in another agent is enough to fail it. The entry in the running turns has to be
    // gone again even on this path.
    EXPECT_EQ(reply.error, "model not found for agent Ghost");
    EXPECT_EQ(running_count(), 0u);
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM turns"), 1);
}

}  // namespace
}  // namespace kestrune::desktop::send_test
