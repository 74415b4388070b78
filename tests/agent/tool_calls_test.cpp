/*
 * Runs tool calls through the engine of a turn and checks the traces they leave: the answers for
 * the model, the stored items, the events and the approvals. Most tests hand a batch straight to
 * run_calls, while the last one drives a whole turn with a scripted provider, so that the answers
 * travel back inside the next model request. A call that fails does not fail its batch; it gets an
 * answer under its own id with is_error set. Batches within one test share the turn, so the call
 * count and the items carry over from one to the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool_engine_fixture.hpp"
#include "support/scripted_provider.hpp"

namespace kestrune::agent {
namespace {

using test::conversation::count_rows;
using test::conversation::text_of;

class ToolCallsTest : public test_support::ToolEngineTest {
protected:
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // tool reads it.
    void write_file(const std::string& name, const std::string& text) {
        std::ofstream(workspace_.path() / name) << text;
    }
    // Gives one "kind:status" string per item of the turn, in ordinal order, so a single
    // comparison covers which items exist, how they ended and their sequence.
    std::vector<std::string> item_kinds() {
        auto rows = pool().with([&](db::Conn& c) {
            return c.query_all("SELECT kind || ':' || status AS ks FROM items WHERE turn_id = ? ORDER BY ordinal",
                               {turn_.id}, [](const db::Row& r) { return r.text("ks"); });
        });
        EXPECT_TRUE(rows.has_value());
        // A failed query is reported above and then yields an empty list, so the caller's
        // comparison fails instead of dereferencing an error.
        return rows ? *rows : std::vector<std::string>{};
    }
};

TEST_F(ToolCallsTest, CallsRunInOrderWithItemsEventsAndToolMessages) {
    write_file("a.txt", "alpha\n");
    auto answers = run_calls({{"call_1", "file.read", nlohmann::json{{"path", "a.txt"}}},
                              {"call_2", "file.read", nlohmann::json{{"path", "missing.txt"}}}});
    ASSERT_TRUE(answers.has_value()) << answers.error().message();
    ASSERT_EQ(answers->size(), 2u);
    // The call for the missing file counts too: it was run, even though its result is an error.
    EXPECT_EQ(tool_calls_, 2u);

    const auto& first = result_part((*answers)[0]);
    EXPECT_EQ((*answers)[0].role, provider::MessageRole::Tool);
    EXPECT_EQ(first.tool_call_id, "call_1");
    EXPECT_FALSE(first.is_error);
    EXPECT_NE(first.content.find("alpha"), std::string::npos) << first.content;
    const auto& second = result_part((*answers)[1]);
    EXPECT_EQ(second.tool_call_id, "call_2");
    EXPECT_TRUE(second.is_error);

    // The failure is recorded on the result alone. The second tool_call item is still "completed",
    // and each result directly follows its call.
    EXPECT_EQ(item_kinds(), (std::vector<std::string>{"tool_call:completed", "tool_result:completed",
                                                      "tool_call:completed", "tool_result:failed"}));
    auto results = events_of("tool_result");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["tool_call_id"], "call_1");
    EXPECT_EQ(results[0]["is_error"], false);
    EXPECT_EQ(results[1]["tool_call_id"], "call_2");
    EXPECT_EQ(results[1]["is_error"], true);
    EXPECT_EQ(approvals_count(), 0);  // read-only tools never ask
}

// With a limit of 2, calls 1 and 2 run and call 3 is refused, yet it still gets an answer under
// its own id.
TEST_F(ToolCallsTest, CallsPastTheLimitAreAnsweredWithTheLimitError) {
    write_file("a.txt", "alpha\n");
    request_.limits.max_tool_calls = 2;
    std::vector<ToolCallRecord> calls;
    for (int i = 1; i <= 3; ++i) calls.push_back({"call_" + std::to_string(i), "file.stat", nlohmann::json{{"path", "a.txt"}}});
    auto answers = run_calls(calls);
    ASSERT_TRUE(answers.has_value());
    ASSERT_EQ(answers->size(), 3u);
    // The refused call does not raise the count, which stays at the limit.
    EXPECT_EQ(tool_calls_, 2u);
    EXPECT_FALSE(result_part((*answers)[0]).is_error);
    EXPECT_FALSE(result_part((*answers)[1]).is_error);
    EXPECT_TRUE(result_part((*answers)[2]).is_error);
    // The model is told why: the limit text, not a bare null.
    EXPECT_EQ(result_part((*answers)[2]).content, "tool call limit reached");
    EXPECT_EQ(result_part((*answers)[2]).tool_call_id, "call_3");
    // The stored item carries the same text as the answer, so the record agrees with what the
    // model was told.
    EXPECT_EQ(text_of(pool(),
                      "SELECT json_extract(content_json, '$.error') FROM items WHERE kind = 'tool_result' "
                      "AND json_extract(content_json, '$.tool_call_id') = 'call_3'"),
              "tool call limit reached");

    // A later round of the same turn runs nothing more.
    auto later = run_calls({{"call_4", "file.stat", nlohmann::json{{"path", "a.txt"}}}});
    ASSERT_TRUE(later.has_value());
    ASSERT_EQ(later->size(), 1u);
    EXPECT_TRUE(result_part((*later)[0]).is_error);
    // The count was not reset between the batches, so even the first call of a new round is
    // refused.
    EXPECT_EQ(tool_calls_, 2u);
}

// A tool that exists but is not granted gets the same answer as one that does not exist, so the
// text does not reveal which of the two applies.
TEST_F(ToolCallsTest, NamesNotOfferedThisTurnAreNotFound) {
    request_.tool_grants = {"file.read"};
    struct Case {
        std::string name;
        nlohmann::json args;
    };
    const std::vector<Case> cases{
        {"shell.exec", {{"command", "touch marker"}}},  // registered but not granted
        {"no.such.tool", nlohmann::json::object()},
        {"agent.delegate", {{"target_agent_id", "0190a000-0000-7000-8000-0000000000c3"}, {"task_content", "x"}}},
        {"File.read", {{"path", "a.txt"}}},  // names match byte for byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answers = run_calls({{"call_x", c.name, c.args}});
        ASSERT_TRUE(answers.has_value());
        ASSERT_EQ(answers->size(), 1u);
        EXPECT_TRUE(result_part((*answers)[0]).is_error);
        EXPECT_EQ(result_part((*answers)[0]).content, "tool not found: " + c.name);
        // Items of the earlier cases remain in the same turn, so the highest ordinal picks the
        // result of the current case.
        EXPECT_EQ(text_of(pool(),
                          "SELECT json_extract(content_json, '$.error') FROM items WHERE kind = 'tool_result' "
                          "ORDER BY ordinal DESC LIMIT 1"),
                  "tool not found: " + c.name);
        // Even shell.exec is recorded as "low" here, since the name was not resolved to an offered
        // tool.
        EXPECT_EQ(text_of(pool(),
                          "SELECT json_extract(content_json, '$.risk_level') FROM items WHERE kind = 'tool_call' "
                          "ORDER BY ordinal DESC LIMIT 1"),
                  "low");
    }
    // The command would have created this file, so its absence shows that the shell call was
    // refused before anything ran.
    EXPECT_FALSE(std::filesystem::exists(workspace_.path() / "marker"));
    EXPECT_EQ(approvals_count(), 0);
}

TEST_F(ToolCallsTest, ClaimedFileBlocksAnotherThreadsWrite) {
    // Session grants for both tools keep approval out of the way, so the outcome depends on the
    // file claims alone.
    engine_->approvals->grant(ApprovalOwner{ids_of_turn_, std::nullopt}, domain::DecisionScope::Session, "file.write");
    engine_->approvals->grant(ApprovalOwner{ids_of_turn_, std::nullopt}, domain::DecisionScope::Session, "file.patch");
    const std::string other_thread = "0190a000-0000-7000-8000-0000000000d4";
    // claim() returns a value only on a conflict, so an empty result means the other thread now
    // owns the path.
    ASSERT_FALSE(engine_->file_claims->claim(*tools::claim_name("shared.txt"), other_thread).has_value());

    struct Case {
        std::string tool;
        nlohmann::json args;
    };
    // The second path differs in spelling only: "./Shared.txt" is reduced to the claim name
    // "shared.txt" and meets the same claim.
    const std::vector<Case> cases{
        {"file.write", {{"path", "shared.txt"}, {"content", "mine"}}},
        {"file.patch", {{"path", "./Shared.txt"}, {"old_string", "a"}, {"new_string", "b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        auto answers = run_calls({{"call_w", c.tool, c.args}});
        ASSERT_TRUE(answers.has_value());
        const auto& part = result_part((*answers)[0]);
        EXPECT_TRUE(part.is_error);
        // The conflict's text first, then the owners it reports.
        const auto newline = part.content.find('\n');
        ASSERT_NE(newline, std::string::npos) << part.content;
        EXPECT_EQ(part.content.substr(0, newline), "file ownership conflict; patch blocked");
        // Everything after the first newline is one JSON object, so the model gets a readable
        // reason followed by data it can parse.
        auto output = nlohmann::json::parse(part.content.substr(newline + 1));
        EXPECT_EQ(output["file_path"], "shared.txt");
        EXPECT_EQ(output["current_owners"], nlohmann::json::array({other_thread}));
        EXPECT_EQ(text_of(pool(),
                          "SELECT json_extract(content_json, '$.error') FROM items WHERE kind = 'tool_result' "
                          "ORDER BY ordinal DESC LIMIT 1"),
                  "file ownership conflict; patch blocked");
    }
    // The block comes before the write, so neither call left a file behind.
    EXPECT_FALSE(std::filesystem::exists(workspace_.path() / "shared.txt"));

    // A free path is claimed for this thread and written.
    auto free_write = run_calls({{"call_f", "file.write", nlohmann::json{{"path", "own.txt"}, {"content", "ok"}}}});
    ASSERT_TRUE(free_write.has_value());
    EXPECT_FALSE(result_part((*free_write)[0]).is_error) << result_part((*free_write)[0]).content;
    EXPECT_TRUE(std::filesystem::exists(workspace_.path() / "own.txt"));
    // The claim is held under the session's root thread id, the same kind of owner as the other
    // thread above.
    EXPECT_EQ(engine_->file_claims->list().at("own.txt"), std::vector<std::string>{*session_.root_thread_id});
}

// Follows two failed and successful calls through a complete turn, where each result must reach
// the model in a later request.
TEST_F(ToolCallsTest, TurnSendsToolResultsToTheNextModelRound) {
    write_file("a.txt", "alpha\n");
    auto provider = std::make_shared<test::ScriptedProvider>();
    // Each model round takes one scripted stream: a valid call, a call to an unknown tool, then
    // plain text, which ends the turn.
    provider->push_stream(test::ScriptedStream::tool_call("call_9", "file.read", {{"path", "a.txt"}}));
    provider->push_stream(test::ScriptedStream::tool_call("call_10", "shell.unknown", {{"command", "ls"}}));
    provider->push_stream(test::ScriptedStream::text({"done"}));
    TurnRequest req = request_;
    req.provider_client = provider;
    req.api_key = "sk-test";
    req.model_key = "model-key";
    req.user_text = "read it";
    req.settings.provider_name = "scripted";
    auto outcome = run_turn_with_timeout(runtime_, req);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();

    auto calls = provider->calls();
    ASSERT_EQ(calls.size(), 3u);
    std::vector<provider::part::ToolResult> seen;
    // The third request is the one to inspect, as it holds the results of both earlier rounds in
    // call order.
    for (const auto& m : calls[2].request.messages) {
        if (m.role != provider::MessageRole::Tool) continue;
        seen.push_back(std::get<provider::part::ToolResult>(m.parts.at(0)));
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].tool_call_id, "call_9");
    EXPECT_NE(seen[0].content.find("alpha"), std::string::npos);
    EXPECT_EQ(seen[1].tool_call_id, "call_10");
    EXPECT_EQ(seen[1].content, "tool not found: shell.unknown");
    EXPECT_TRUE(seen[1].is_error);
    // The outcome is the turn's id. An unknown tool is only an error answer to the model, so the
    // turn itself still completes.
    EXPECT_EQ(text_of(pool(), "SELECT status FROM turns WHERE id = ?", {*outcome}), "completed");
}

}  // namespace
}  // namespace kestrune::agent
