/*
 * Checks the rows and events a turn leaves behind while it streams, when a tool has run and when
 * it ends. Streaming items start empty, are overwritten by flush_streaming_items, and reasoning is
 * closed by update_streaming_item, which also emits an event. Time comes from a clock the tests
 * set, so timestamps and durations are exact numbers. Stored JSON is compared as text, which makes
 * key order and escaping part of the contract. A last group pins the words stored for finish
 * reasons and provider errors.
 */
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/turn_persistence.hpp"
#include "core/json.hpp"
#include "db/conversation_seed.hpp"
#include "db/repository/run.hpp"
#include "provider/stream_event.hpp"

namespace kestrune::agent {
namespace {

using test::conversation::count_rows;
using test::conversation::text_of;

// Gives each test a fresh session and turn, their ids as a TurnIds, and a sink that keeps every
// event as its serialised text.
class TurnPersistenceTest : public test::conversation::ConversationStoreTest {
protected:
    void SetUp() override {
        ConversationStoreTest::SetUp();
        session_ = make_session();
        turn_ = make_turn(*session_.root_thread_id);
        ids_ = {session_.id, *session_.root_thread_id, turn_.id};
        sink_ = make_session_event_sink([this](SessionEvent e) {
            std::lock_guard lock(mutex_);
            events_.push_back(session_event_text(e));
        });
    }

    // Starts an item as a turn does before the first piece of text arrives: empty content, status
    // Streaming.
    db::Item streaming_item(db::ItemKind kind) {
        return append(new_item(session_, turn_, R"({"text":""})", kind, db::ItemRole::Assistant,
                               db::ItemStatus::Streaming));
    }

    // The lookup can fail, or succeed and find no row, hence the two levels to unwrap. EXPECT does
    // not stop the test, so an empty item is returned rather than an absent one dereferenced.
    db::Item read(const std::string& id) {
        auto it = db::get_item(pool(), id);
        EXPECT_TRUE(it && *it);
        return it && *it ? **it : db::Item{};
    }

    db::Session session_;
    db::Turn turn_;
    TurnIds ids_;
    std::mutex mutex_;
    std::vector<std::string> events_;
    SessionEventSink sink_;
};

// The flush takes the time from the test clock, stamps the rows with it and hands it back through
// last_flush. Without an open reasoning item it touches the answer row alone.
TEST_F(TurnPersistenceTest, FlushWritesOneOrTwoRowsWithOneTimestamp) {
    auto answer = streaming_item(db::ItemKind::Message);
    auto thinking = streaming_item(db::ItemKind::ReasoningSummary);
    ReasoningState reasoning;
    int64_t last_flush = 0;

    clock_.set_ms(5000);
    flush_streaming_items(pool(), answer.id, "Hel", reasoning, last_flush, env_);
    EXPECT_EQ(read(answer.id).content_json, R"({"text":"Hel"})");
    EXPECT_EQ(read(answer.id).updated_at_ms, 5000);
    // 1000 is the time at which the item was created, so this row was not written at 5000.
    EXPECT_EQ(read(thinking.id).updated_at_ms, 1000) << "no open reasoning item: one row only";
    EXPECT_EQ(last_flush, 5000);

    // Naming the item in the state is what makes the next flush include it. Its text is still
    // empty, so the content stays the same and the new timestamp alone shows the write.
    reasoning.item_id = thinking.id;
    clock_.set_ms(7000);
    flush_streaming_items(pool(), answer.id, "Hello \"world\"", reasoning, last_flush, env_);
    auto a = read(answer.id);
    auto r = read(thinking.id);
    EXPECT_EQ(a.content_json, R"({"text":"Hello \"world\""})");
    EXPECT_EQ(r.content_json, R"({"text":""})");
    // A flush saves content and time but leaves the status alone; closing an item is a separate
    // step.
    EXPECT_EQ(a.status, db::ItemStatus::Streaming);
    EXPECT_EQ(r.status, db::ItemStatus::Streaming);
    EXPECT_EQ(a.updated_at_ms, 7000);
    EXPECT_EQ(r.updated_at_ms, 7000);
}

// The streamed content is written by hand: it must read back as the document a full encoder makes,
// also for control characters, non-ASCII text and bytes that are not UTF-8 (cut mid-character).
TEST_F(TurnPersistenceTest, StreamedContentIsTheDocumentAnEncoderWrites) {
    // Covers the empty string, control characters, a quote and a backslash, three- and four-byte
    // characters, a three-byte character that lacks its last byte, and bytes that never occur in
    // UTF-8. The explicit length 13 carries the last text past its embedded NUL, where a plain C
    // string would end after four characters.
    for (std::string text : {std::string(), std::string("tab\tline\nbell\x07 \\ / \"q\""),
                             std::string("\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80"), std::string("cut \xe4\xbd"),
                             std::string("bad \xff\xfe"), std::string("nul \0 inside", 13)}) {
        nlohmann::json whole = nlohmann::json::object();
        whole["text"] = text;
        // The expected text comes from the project's own encoder, so whatever it does with invalid
        // bytes, the hand-written path has to do the same.
        EXPECT_EQ(streaming_content_json(text), core::json::dump(whole)) << core::json::dump(whole);
    }
}

// A late flush can follow the close of the reasoning item within the same turn. It must not put
// that row back to Streaming, although it receives the very state that was used for closing.
TEST_F(TurnPersistenceTest, FlushAfterCloseLeavesTheClosedReasoningItem) {
    auto answer = streaming_item(db::ItemKind::Message);
    auto thinking = streaming_item(db::ItemKind::ReasoningSummary);
    ReasoningState reasoning{thinking.id, 1000, "plan", "0190a1b2-0000-7000-8000-0000000000aa", std::nullopt, false};
    update_streaming_item(pool(), sink_, ids_, reasoning, false, db::ItemStatus::Completed, env_);
    int64_t last_flush = 0;
    flush_streaming_items(pool(), answer.id, "done", reasoning, last_flush, env_);
    EXPECT_EQ(read(thinking.id).status, db::ItemStatus::Completed);
}

// Closing writes the final content, status and duration and emits one event. A second call with
// the same state must do nothing, so the state itself has to remember the close.
TEST_F(TurnPersistenceTest, ReasoningClosesOnceWithDuration) {
    struct Case {
        std::optional<int64_t> started;
        int64_t now;
        bool truncated;
        db::ItemStatus status;
        std::optional<std::string> signature;
        uint64_t duration;
    };
    // The duration is the closing time less the start: 2500 - 1000 = 1500. A start of 9000 would
    // give -6500, which an unsigned field cannot hold, so it becomes 0, as does a missing start.
    const Case cases[] = {
        {1000, 2500, false, db::ItemStatus::Completed, "sig", 1500},
        {9000, 2500, true, db::ItemStatus::Completed, std::nullopt, 0},  // clock moved back
        {std::nullopt, 2500, false, db::ItemStatus::Failed, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto thinking = streaming_item(db::ItemKind::ReasoningSummary);
        // The cases share one fixture, so earlier events must go before this case counts its own.
        events_.clear();
        clock_.set_ms(c.now);
        ReasoningState state{thinking.id, c.started, "why", "0190a1b2-0000-7000-8000-0000000000aa", c.signature, false};
        update_streaming_item(pool(), sink_, ids_, state, c.truncated, c.status, env_);
        // Moves the clock on by 100 ms so that a repeated write would change updated_at_ms and be
        // noticed below.
        clock_.set_ms(c.now + 100);
        update_streaming_item(pool(), sink_, ids_, state, c.truncated, c.status, env_);  // already closed
        auto item = read(thinking.id);
        // A missing signature is stored as a null under its key, not left out. The json object
        // keeps its keys sorted, so its dump can be compared directly with the stored text.
        nlohmann::json expected = {{"duration_ms", c.duration},
                                   {"model_call_id", "0190a1b2-0000-7000-8000-0000000000aa"},
                                   {"signature", c.signature ? nlohmann::json(*c.signature) : nlohmann::json()},
                                   {"text", "why"},
                                   {"truncated", c.truncated}};
        EXPECT_EQ(item.content_json, expected.dump());
        EXPECT_EQ(item.status, c.status);
        EXPECT_EQ(item.updated_at_ms, c.now) << "written once";
        ASSERT_EQ(events_.size(), 1u);
        // Built by hand because the event has its own key order, starting with type, which a
        // sorted json object would not reproduce.
        EXPECT_EQ(events_[0], R"({"type":"thinking_completed","session_id":")" + ids_.session_id +
                                  R"(","thread_id":")" + ids_.thread_id + R"(","turn_id":")" + ids_.turn_id +
                                  R"(","item_id":")" + thinking.id + R"(","duration_ms":)" +
                                  std::to_string(c.duration) + R"(,"truncated":)" + (c.truncated ? "true" : "false") +
                                  "}");
    }
    // No open item: nothing written, nothing emitted.
    events_.clear();
    // A default state names no item, as in a turn whose model sent no reasoning.
    ReasoningState none;
    update_streaming_item(pool(), sink_, ids_, none, false, db::ItemStatus::Completed, env_);
    EXPECT_TRUE(events_.empty());
}

// One executed call becomes two neighbouring rows in the thread: what the assistant asked for,
// with its risk level, and what the tool gave back.
TEST_F(TurnPersistenceTest, ToolItemsWithExactContent) {
    struct Case {
        ToolCallRecord call;
        tools::RiskLevel risk;
        tools::ToolOutput output;
        std::string call_json, result_json;
        db::ItemStatus result_status;
    };
    // A failed tool still yields an empty output object and fills error with its text. The failure
    // key appears just in the third case, where a code was given; the second has the text alone,
    // so no empty failure object may be written.
    const Case cases[] = {
        {{"call_1", "file.read", nlohmann::json::object()},
         tools::RiskLevel::ReadOnly,
         tools::ToolOutput::ok({{"content", "x"}}),
         R"({"arguments":{},"name":"file.read","risk_level":"read_only","tool_call_id":"call_1"})",
         R"({"error":null,"name":"file.read","output":{"content":"x"},"success":true,"tool_call_id":"call_1"})",
         db::ItemStatus::Completed},
        {{"call_2", "shell.exec", nlohmann::json{{"command", "false"}}},
         tools::RiskLevel::High,
         tools::ToolOutput::failure_of("exit code 1"),
         R"({"arguments":{"command":"false"},"name":"shell.exec","risk_level":"high","tool_call_id":"call_2"})",
         R"({"error":"exit code 1","name":"shell.exec","output":{},"success":false,"tool_call_id":"call_2"})",
         db::ItemStatus::Failed},
        // A failure the page tells from its code keeps the code beside its text.
        {{"call_3", "shell.exec", nlohmann::json{{"command", ""}}},
         tools::RiskLevel::High,
         tools::ToolOutput::failure_of("empty command", core::failure<core::FailureCode::tool_empty_command>()),
         R"({"arguments":{"command":""},"name":"shell.exec","risk_level":"high","tool_call_id":"call_3"})",
         R"({"error":"empty command","failure":{"code":"tool_empty_command","values":{}},"name":"shell.exec","output":{},"success":false,"tool_call_id":"call_3"})",
         db::ItemStatus::Failed},
    };
    for (const auto& c : cases) {
        persist_tool_items(pool(), ids_, c.call, c.risk, c.output, env_);
        // Rows pile up in the same thread from case to case, so the newest two are taken. They
        // come back in thread order, the call before its result.
        auto items = db::list_recent_items(pool(), ids_.thread_id, 2);
        ASSERT_TRUE(items && items->size() == 2);
        const auto& call = (*items)[0];
        const auto& result = (*items)[1];
        EXPECT_EQ(call.kind, db::ItemKind::ToolCall);
        EXPECT_EQ(call.role, db::ItemRole::Assistant);
        // The call row is Completed even when the tool failed, since the request itself was made;
        // the failure shows on the result row.
        EXPECT_EQ(call.status, db::ItemStatus::Completed);
        EXPECT_EQ(call.phase, db::ItemPhase::Final);
        EXPECT_EQ(call.content_json, c.call_json);
        EXPECT_EQ(result.kind, db::ItemKind::ToolResult);
        EXPECT_EQ(result.role, db::ItemRole::Tool);
        EXPECT_EQ(result.status, c.result_status);
        EXPECT_EQ(result.phase, db::ItemPhase::Final);
        EXPECT_EQ(result.content_json, c.result_json);
        // Nothing may sit between a call and its result, and the result must come second.
        EXPECT_EQ(result.ordinal, call.ordinal + 1);
    }
}

// Ending a turn with an error code fails the turn row and its thread in one call. The duration is
// measured from the start time stored with the turn.
TEST_F(TurnPersistenceTest, FinishTurnRowsMarksTurnAndThreadFailed) {
    clock_.set_ms(4000);
    finish_turn_rows(pool(), turn_.id, "cancelled", "execution cancelled", ids_.thread_id, env_);
    auto turn = db::get_turn(pool(), turn_.id);
    ASSERT_TRUE(turn && *turn);
    EXPECT_EQ((*turn)->status, db::TurnStatus::Failed);
    EXPECT_EQ((*turn)->error_code, "cancelled");
    // The column takes the message as it is given, here plain text without JSON quoting.
    EXPECT_EQ((*turn)->error_json, "execution cancelled");
    EXPECT_EQ((*turn)->completed_at_ms, 4000);
    EXPECT_EQ((*turn)->duration_ms, 4000 - turn_.started_at_ms);
    EXPECT_EQ(text_of(pool(), "SELECT status FROM threads WHERE id = ?", {ids_.thread_id}), "failed");

    // An unknown turn still lets the thread be marked.
    auto running = db::update_thread_status(pool(), ids_.thread_id, db::ThreadStatus::Running, env_);
    ASSERT_TRUE(running) << running.error().full_text();
    // The thread was set back to Running first; otherwise the "failed" left by the call above
    // would satisfy the check without anything being written.
    finish_turn_rows(pool(), "0190a1b2-0000-7000-8000-00000000ffff", "provider_error", "boom", ids_.thread_id, env_);
    EXPECT_EQ(text_of(pool(), "SELECT status FROM threads WHERE id = ?", {ids_.thread_id}), "failed");
}

// Both the store pointer and the run id may be absent, and then the row stays "running". With both
// present, status, error and completion time are written together.
TEST_F(TurnPersistenceTest, FinishAgentRun) {
    auto run = db::start_agent_run(pool(), ids_.thread_id, ids_.turn_id, std::nullopt, env_);
    ASSERT_TRUE(run) << run.error().full_text();
    clock_.set_ms(9000);
    finish_agent_run(nullptr, *run, "completed", std::nullopt, env_);  // no audit store: nothing
    EXPECT_EQ(text_of(pool(), "SELECT status FROM agent_runs WHERE id = ?", {*run}), "running");
    finish_agent_run(&pool(), std::nullopt, "completed", std::nullopt, env_);  // no run id: nothing
    EXPECT_EQ(text_of(pool(), "SELECT status FROM agent_runs WHERE id = ?", {*run}), "running");

    finish_agent_run(&pool(), *run, "failed", R"({"error":"boom"})", env_);
    EXPECT_EQ(text_of(pool(), "SELECT status FROM agent_runs WHERE id = ?", {*run}), "failed");
    EXPECT_EQ(text_of(pool(), "SELECT error_json FROM agent_runs WHERE id = ?", {*run}), R"({"error":"boom"})");
    // count_rows reads one integer from the query, so it serves for a timestamp as well as for a
    // count.
    EXPECT_EQ(count_rows(pool(), "SELECT completed_at_ms FROM agent_runs WHERE id = ?", {*run}), 9000);

    // A status the table refuses is logged, not raised.
    finish_agent_run(&pool(), *run, "bogus", std::nullopt, env_);
    // The refused update leaves the row with its earlier status, and the call gives the caller no
    // error to handle.
    EXPECT_EQ(text_of(pool(), "SELECT status FROM agent_runs WHERE id = ?", {*run}), "failed");
}

// The call rows have always stored these words; they are made from the enumerations' texts, so a
// renamed text must not change what a stored row says.
TEST(TurnStoredWords, FinishReasonsAndErrorKindsKeepTheirStoredWords) {
    using provider::FinishReason;
    using provider::ProviderErrorKind;
    // The stored words are lower case with no separator, such as "toolcalls" for ToolCalls, and
    // existing rows depend on that spelling.
    const std::vector<std::pair<FinishReason, std::string>> finishes{
        {FinishReason::Stop, "stop"},
        {FinishReason::Length, "length"},
        {FinishReason::ToolCalls, "toolcalls"},
        {FinishReason::ContentFilter, "contentfilter"},
        {FinishReason::Error, "error"},
    };
    // Ties this table to the full list of enumerators: a new finish reason fails here until its
    // stored word is added.
    ASSERT_EQ(finishes.size(), provider::kFinishReasons.size());
    for (const auto& [reason, word] : finishes) EXPECT_EQ(stored_word(reason), word);
    const std::vector<std::pair<ProviderErrorKind, std::string>> kinds{
        {ProviderErrorKind::Network, "network"},       {ProviderErrorKind::Authentication, "authentication"},
        {ProviderErrorKind::RateLimit, "ratelimit"},   {ProviderErrorKind::ServerError, "servererror"},
        {ProviderErrorKind::ClientError, "clienterror"}, {ProviderErrorKind::Parse, "parse"},
        {ProviderErrorKind::Timeout, "timeout"},       {ProviderErrorKind::Cancelled, "cancelled"},
        {ProviderErrorKind::Unknown, "unknown"},
    };
    // The same guard for error kinds; without it a new kind would go unchecked.
    ASSERT_EQ(kinds.size(), provider::kProviderErrorKinds.size());
    for (const auto& [kind, word] : kinds) EXPECT_EQ(stored_word(kind), word);
}

}  // namespace
}  // namespace kestrune::agent
