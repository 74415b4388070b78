// get_context_info and compact_context on a real dispatcher and a migrated store: the summary
// lines and their chaining, what is left out, and the context figures with and without agents.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/workspace_rules.hpp"
#include "db/repository/agent.hpp"
#include "send_message_fixture.hpp"

namespace kestrune::desktop::send_test {
namespace {

// Writes items straight into the store, without a model run, and then calls the commands on them.
// The turn is shared by all items of a test, so a test should fill one session only: a second
// session would get items under the first one's turn. Each test has its own fixture object, so
// nothing carries over between tests.
class ContextCommandsTest : public SendMessageTest {
protected:
    // Appends an item to the session's root thread under one turn made on first use.
    void add_item(const json& session, db::ItemKind kind, std::optional<db::ItemRole> role, const json& content,
                  db::ItemStatus status = db::ItemStatus::Completed) {
        const std::string thread = session["root_thread_id"];
        // Items need a turn to belong to. The first call makes it and later calls reuse its id. A
        // failed ASSERT here leaves only this helper, not the test that called it.
        if (!turn_id_) {
            auto turn = db::create_turn(store.pool(), thread);
            ASSERT_TRUE(turn) << turn.error().full_text();
            turn_id_ = turn->id;
        }
        // A JSON string is stored as its bare text, anything else as dumped JSON. That lets a test
        // store content that doesn't parse: json("not json") goes in without quotes, while dump()
        // would have made it valid JSON.
        db::NewItem item{session["id"], thread,
                         *turn_id_,     kind,
                         role,          db::ItemPhase::Final,
                         status,        content.is_string() ? content.get<std::string>() : content.dump()};
        auto stored = db::append_item(store.pool(), item);
        ASSERT_TRUE(stored) << stored.error().full_text();
    }
    // Even numbers are user messages and odd ones assistant messages, so a run starts with the
    // user: m0 user, m1 assistant, m2 user. A second call starts again at 0, which is why callers
    // pass another prefix.
    void add_messages(const json& session, int n, const std::string& prefix = "m") {
        for (int i = 0; i < n; ++i) {
            add_item(session, db::ItemKind::Message, i % 2 ? db::ItemRole::Assistant : db::ItemRole::User,
                     {{"text", prefix + std::to_string(i)}});
        }
    }
    // Without `keep` the argument is left out altogether, so the command's own default applies.
    // The result is null when there was nothing to compact, otherwise the stored summary.
    json compact(const json& session, std::optional<uint32_t> keep = std::nullopt) {
        json args = {{"sessionId", session["id"]}, {"threadId", session["root_thread_id"]}};
        if (keep) args["keepRecent"] = *keep;
        return ok_value("compact_context", args);
    }

    // Empty until the first add_item of the test.
    std::optional<std::string> turn_id_;
};

// Walks one thread through four compactions: nothing to do, the first five items, nothing to do
// again, then the rest. Two of them store a summary, and the second summary starts where the first
// one ended.
TEST_F(ContextCommandsTest, CompactsAllButTheNewestTwentyAndChains) {
    const json session = make_session();
    add_messages(session, 20);
    // Exactly 20 items are all kept by the default, so none is left to cover.
    EXPECT_TRUE(compact(session).is_null());
    add_messages(session, 5, "n");

    // 25 items less the newest 20 leaves ordinals 1 to 5, which are m0 to m4. The five "n"
    // messages are among those kept.
    const json summary = compact(session);
    ASSERT_TRUE(summary.is_object()) << summary.dump();
    EXPECT_EQ(summary["covered_from_ordinal"], 1);
    EXPECT_EQ(summary["covered_to_ordinal"], 5);
    EXPECT_TRUE(summary["model_id"].is_null());
    EXPECT_EQ(summary["session_id"], session["id"]);
    EXPECT_EQ(summary["thread_id"], session["root_thread_id"]);
    EXPECT_EQ(summary["summary_text"],
              "Compacted 5 items (ordinal 1 to 5):\n\n- [user] m0\n- [assistant] m1\n- [user] m2\n- [assistant] "
              "m3\n- [user] m4");
    // Comparing the full key list also catches an added field. The list is alphabetical because
    // nlohmann's default object is iterated in key order.
    std::vector<std::string> keys;
    for (auto it = summary.begin(); it != summary.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"covered_from_ordinal", "covered_to_ordinal", "created_at_ms", "id",
                                              "model_id", "session_id", "summary_text", "thread_id"}));

    // Nothing new: nothing to do. Everything uncovered with keepRecent 0, starting after the range.
    EXPECT_TRUE(compact(session).is_null());
    // The first summary ended at 5, so with nothing kept the range is 6 to 25, which is 20 items.
    // Items already covered aren't summarised twice.
    const json all = compact(session, 0);
    ASSERT_TRUE(all.is_object());
    EXPECT_EQ(all["covered_from_ordinal"], 6);
    EXPECT_EQ(all["covered_to_ordinal"], 25);
    EXPECT_EQ(all["summary_text"].get<std::string>().rfind("Compacted 20 items (ordinal 6 to 25):\n\n", 0), 0u);
    // The two calls that gave null stored no row.
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM session_summaries"), 2);
}

// Puts one item of each interesting shape in the thread and compares the whole text. Of 14 items
// the newest is kept, so the range is 1 to 13. The streaming item isn't counted, which gives 12,
// and two counted items have no line, which leaves 10 lines.
TEST_F(ContextCommandsTest, SummaryLinesFollowTheItemKinds) {
    const json session = make_session();
    // Longer than the 200 bytes a line keeps, so the expected text has 200 of the 500 characters.
    const std::string long_text(500, 'x');
    add_item(session, db::ItemKind::Message, db::ItemRole::User, {{"text", long_text}});
    // An empty message is counted but gets no line, unlike the agent message without text further
    // down.
    add_item(session, db::ItemKind::Message, db::ItemRole::Assistant, {{"text", ""}});
    add_item(session, db::ItemKind::ToolCall, db::ItemRole::Assistant, {{"name", "file.read"}});
    add_item(session, db::ItemKind::ToolResult, db::ItemRole::Tool, {{"name", "file.read"}, {"success", true}});
    // Only the boolean true reads as success. The string "yes" comes out as failed.
    add_item(session, db::ItemKind::ToolResult, db::ItemRole::Tool, {{"name", "shell.exec"}, {"success", "yes"}});
    // Content that isn't JSON has neither name nor result: the line shows "?" and failed, and the
    // compaction still goes through.
    add_item(session, db::ItemKind::ToolResult, db::ItemRole::Tool, json("not json"));
    // A name that isn't a string is treated like a missing one and shown as "?".
    add_item(session, db::ItemKind::ToolCall, db::ItemRole::Assistant, {{"name", 7}});
    add_item(session, db::ItemKind::AgentMessage, db::ItemRole::Agent, {{"text", "done"}});
    // An array has no text field, yet the line is still written, with nothing after its label.
    add_item(session, db::ItemKind::AgentMessage, db::ItemRole::Agent, json::array());
    // Reasoning is counted among the 12 items but has no line in the summary.
    add_item(session, db::ItemKind::ReasoningSummary, db::ItemRole::Assistant, {{"text", "thinking"}});
    // Without a role the label falls back to "unknown".
    add_item(session, db::ItemKind::Message, std::nullopt, {{"text", "who"}});
    // Still streaming: left out of the count and the lines, yet inside the covered range.
    add_item(session, db::ItemKind::ToolCall, db::ItemRole::Assistant, {{"name", "shell.exec"}},
             db::ItemStatus::Streaming);
    add_item(session, db::ItemKind::Message, db::ItemRole::User, {{"text", "last"}});
    add_messages(session, 1, "kept");

    const json summary = compact(session, 1);
    ASSERT_TRUE(summary.is_object());
    EXPECT_EQ(summary["covered_from_ordinal"], 1);
    // The range runs by ordinal and so spans the streaming item at 12, while the header counts 12
    // items.
    EXPECT_EQ(summary["covered_to_ordinal"], 13);
    EXPECT_EQ(summary["summary_text"], "Compacted 12 items (ordinal 1 to 13):\n\n- [user] " + std::string(200, 'x') +
                                           "\n- [tool_call] file.read\n- [tool_result] file.read — success\n- "
                                           "[tool_result] shell.exec — failed\n- [tool_result] ? — failed\n- "
                                           "[tool_call] ?\n- [agent_message] done\n- [agent_message] \n- [unknown] "
                                           "who\n- [user] last");
}

// Calls the text builder directly, without a store or a dispatcher. Cutting at exactly 200 bytes
// would keep one byte of the three-byte character and leave broken UTF-8, so the cut moves back to
// byte 199 and the whole character is dropped along with the tail.
TEST(ContextSummaryText, CutsInsideCharactersAtACharacterBoundary) {
    db::Item item;
    // With a single item its ordinal is both ends of the range in the header, here 3 to 3.
    item.ordinal = 3;
    item.kind = db::ItemKind::Message;
    item.role = db::ItemRole::User;
    // 199 ASCII bytes then a three-byte character that would straddle byte 200.
    item.content_json = json{{"text", std::string(199, 'a') + "\xe4\xbd\xa0" + "tail"}}.dump();
    EXPECT_EQ(compact_summary_text({item}), "Compacted 1 items (ordinal 3 to 3):\n\n- [user] " + std::string(199, 'a'));
}

// Goes from malformed ids through a bad argument to ids that are well formed but name nothing, and
// checks at the end that no summary row was left behind.
TEST_F(ContextCommandsTest, CompactionErrors) {
    const json session = make_session();
    auto bad = core::parse_uuid("x");
    ASSERT_FALSE(bad);
    // The expected text is taken from the UUID parser itself, so a change in the parser's wording
    // doesn't break the test. What is checked is that the command passes that error on.
    const std::string parser_text = trim_repeated_error_suffix(bad.error().full_text());
    // The session id is parsed first.
    EXPECT_EQ(error_of("compact_context", {{"sessionId", "x"}, {"threadId", "y"}}), parser_text);
    // With a valid session id the thread id is the one refused.
    EXPECT_EQ(error_of("compact_context", {{"sessionId", session["id"]}, {"threadId", "x"}}), parser_text);
    // keepRecent is unsigned, so -1 is refused while the arguments are decoded. Only the start of
    // the message is compared.
    EXPECT_EQ(error_of("compact_context",
                       {{"sessionId", session["id"]}, {"threadId", session["root_thread_id"]}, {"keepRecent", -1}})
                  .rfind("invalid args `keepRecent` for command `compact_context`", 0),
              0u);
    // A thread that names nothing has no items; a session that names nothing is refused by the store.
    EXPECT_TRUE(ok_value("compact_context",
                         {{"sessionId", session["id"]}, {"threadId", "0190a000-0000-7000-8000-00000000dead"}})
                    .is_null());
    // There must be something to compact, and keepRecent 0 covers all three items. With nothing to
    // cover the command would give null, as it did for the empty thread, and the missing session
    // would go unnoticed.
    add_messages(session, 3);
    auto refused = error_of("compact_context", {{"sessionId", "0190a000-0000-7000-8000-00000000dead"},
                                                {"threadId", session["root_thread_id"]},
                                                {"keepRecent", 0}});
    EXPECT_NE(refused.find("no longer exists"), std::string::npos) << refused;
    // The refused summary left no row.
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM session_summaries"), 0);
}

// A well-formed id that names no thread gives a complete reply with zeros and empty lists, not an
// error. Only a malformed id is refused, as the last check shows.
TEST_F(ContextCommandsTest, ContextInfoOfAnUnknownThreadIsEmpty) {
    const json info = ok_value("get_context_info", {{"threadId", "0190a000-0000-7000-8000-00000000dead"}});
    EXPECT_TRUE(info["messages"].empty());
    EXPECT_EQ(info["used_summary"], false);
    EXPECT_TRUE(info["summary_range"].is_null());
    EXPECT_EQ(info["included_items"], 0);
    EXPECT_EQ(info["truncated_items"], 0);
    EXPECT_EQ(info["estimated_tokens"], 0);
    // No agent at all: nothing granted, nothing measured.
    EXPECT_EQ(
        info["breakdown"],
        (json{{"messages", 0}, {"project_context", 0}, {"skills", 0}, {"system_prompt", 0}, {"system_tools", 0}}));
    // Fixes the exact set of fields, in the key order the JSON object iterates in.
    std::vector<std::string> keys;
    for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"breakdown", "estimated_tokens", "included_items", "messages",
                                              "summary_range", "truncated_items", "used_summary"}));
    EXPECT_EQ(error_of("get_context_info", {{"threadId", "nope"}}),
              trim_repeated_error_suffix(core::parse_uuid("nope").error().full_text()));
}

// Sets up one known source for each figure: a 40-byte prompt, an AGENTS.md file, one granted tool
// and 25 messages of which five are compacted. The breakdown can then be checked part by part.
TEST_F(ContextCommandsTest, ContextInfoMeasuresTheAgentRulesToolsAndSummary) {
    const std::string model_id = make_catalogue();
    test::TempDir workspace("kestrune-context-ws");
    // The temporary stream is destroyed at the end of the statement, which writes and closes the
    // file before the command reads it.
    std::ofstream(workspace.path() / "AGENTS.md") << "Rule text.\n";
    // 40 bytes at four bytes a token give the 10 expected for system_prompt below.
    auto agent = db::insert_agent(store.pool(), "Writer", domain::AgentRole::Coder, model_id, std::string(40, 'p'));
    ASSERT_TRUE(agent);
    // The granted tool is what should make system_tools more than zero.
    ASSERT_TRUE(db::grant_agent_tool(store.pool(), agent->id, "file.read"));
    // A disabled default agent is still measured.
    ASSERT_TRUE(store.pool().execute("UPDATE agents SET enabled = 0"));
    const json session = make_session({{"agent_id", agent->id}});
    // The rules are looked for in the thread's folder, so the thread has to point at the one
    // holding AGENTS.md.
    ASSERT_TRUE(store.pool().execute("UPDATE threads SET cwd = ? WHERE id = ?",
                                     {workspace.path().string(), session["root_thread_id"].get<std::string>()}));
    add_messages(session, 25);
    // Covers ordinals 1 to 5 and leaves 20 items, the numbers expected for summary_range and
    // included_items.
    ASSERT_TRUE(compact(session).is_object());

    const json info = ok_value("get_context_info", {{"threadId", session["root_thread_id"]}});
    EXPECT_EQ(info["used_summary"], true);
    EXPECT_EQ(info["summary_range"], json::array({1, 5}));
    EXPECT_EQ(info["included_items"], 20);
    // The estimate is for the messages alone. The prompt, rules and tools have non-zero figures of
    // their own that aren't added to it.
    EXPECT_EQ(info["breakdown"]["messages"], info["estimated_tokens"]);
    EXPECT_GT(info["estimated_tokens"].get<uint64_t>(), 0u);
    EXPECT_EQ(info["breakdown"]["system_prompt"], 10);
    // Both sides go through the same loader, so its formatting doesn't matter. The check for more
    // than zero afterwards rules out two empty results agreeing.
    EXPECT_EQ(info["breakdown"]["project_context"],
              estimate_text_tokens(agent::load_workspace_rules(workspace.path())));
    EXPECT_GT(info["breakdown"]["project_context"].get<uint64_t>(), 0u);
    EXPECT_GT(info["breakdown"]["system_tools"].get<uint64_t>(), 0u);
    ASSERT_FALSE(info["messages"].empty());
    // The oldest item outside the summary is m5, an assistant message, so a first entry with the
    // user role isn't that item.
    EXPECT_EQ(info["messages"][0]["role"], "user");
}

// The session is made without naming an agent and its workspace row is gone, so both the prompt
// and the folder have to be found another way. Each wrong choice would give a different figure.
TEST_F(ContextCommandsTest, ContextInfoFallsBackToTheFirstEnabledAgentAndTheThreadFolder) {
    const std::string model_id = make_catalogue();
    // The model command made "Default" first; an older disabled agent is skipped.
    ASSERT_TRUE(store.pool().execute("UPDATE agents SET system_prompt = ?", {std::string(80, 'd')}));
    auto disabled = db::insert_agent(store.pool(), "Off", domain::AgentRole::Custom, model_id, std::string(400, 'o'));
    ASSERT_TRUE(disabled);
    // The creation time of 1 makes "Off" the oldest, so picking by age alone would choose it.
    ASSERT_TRUE(store.pool().execute("UPDATE agents SET enabled = 0, created_at_ms = 1 WHERE id = ?", {disabled->id}));
    test::TempDir bound("kestrune-context-bound");
    test::TempDir cwd("kestrune-context-cwd");
    // Only the thread's folder has a rules file. `bound`, the workspace's folder, is left empty.
    std::ofstream(cwd.path() / "AGENTS.md") << "From the thread folder.\n";
    const json session = make_session();
    // SQLite's foreign_keys setting belongs to one connection, so switching it and deleting the
    // row have to happen on the same one. TRY leaves the lambda at the first failure, which the
    // ASSERT around it then reports.
    ASSERT_TRUE(store.pool().with([&](db::Conn& c) -> core::Status {
        TRY(
            c.execute("INSERT INTO workspaces (id, name, root_path, trust_level, is_default, created_at_ms, "
                      "updated_at_ms) VALUES ('0190a000-0000-7000-8000-0000000000aa', 'W', ?, 'trusted', 0, 1, 1)",
                      {bound.path().string()}));
        TRY(c.execute("UPDATE sessions SET workspace_id = '0190a000-0000-7000-8000-0000000000aa'"));
        TRY(c.execute("UPDATE threads SET cwd = ?", {cwd.path().string()}));
        // The workspace row goes while the session still names it.
        TRY(c.exec_script("PRAGMA foreign_keys = OFF"));
        // With enforcement off, the delete leaves the session's workspace_id as it was, naming a
        // row that no longer exists.
        TRY(c.execute("DELETE FROM workspaces"));
        // Switched back on so that the connection goes on enforcing foreign keys for what follows.
        TRY(c.exec_script("PRAGMA foreign_keys = ON"));
        return {};
    }));
    const json info = ok_value("get_context_info", {{"threadId", session["root_thread_id"]}});
    // 80 bytes at four a token, the prompt of the enabled agent.
    EXPECT_EQ(info["breakdown"]["system_prompt"], 20);
    EXPECT_EQ(info["breakdown"]["project_context"], estimate_text_tokens(agent::load_workspace_rules(cwd.path())));
    EXPECT_GT(info["breakdown"]["project_context"].get<uint64_t>(), 0u);
}

// The division rounds down: 7 bytes give 1, 8 give 2, and a text shorter than four bytes would
// give 0.
TEST(ContextEstimate, QuarterTokenPerByte) {
    EXPECT_EQ(estimate_text_tokens(""), 0u);
    EXPECT_EQ(estimate_text_tokens("1234567"), 1u);
    EXPECT_EQ(estimate_text_tokens("12345678"), 2u);
    EXPECT_EQ(estimate_text_tokens(std::string(400, 'a')), 100u);
}

}  // namespace
}  // namespace kestrune::desktop::send_test
