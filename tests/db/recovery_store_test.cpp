// Start-up recovery on a prepared store file, reopened as a restart would: running threads and
// turns become interrupted, unanswered tool calls are marked, streaming items fail, and rows that
// cannot be read or updated are logged and skipped while every other row is still settled.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "conversation_seed.hpp"
#include "core/log.hpp"
#include "db/recovery.hpp"
#include "db/repository/item.hpp"
#include "db/repository/session.hpp"
#include "db/repository/turn.hpp"
#include "support/log_capture.hpp"

using namespace kestrune::test::conversation;

namespace {

class RecoveryStoreTest : public ConversationStoreTest {
protected:
    std::string item_status(db::Pool& pool, const std::string& id) {
        return text_of(pool, "SELECT status FROM items WHERE id = ?", {id});
    }
    int64_t item_updated(db::Pool& pool, const std::string& id) {
        return count_rows(pool, "SELECT updated_at_ms FROM items WHERE id = ?", {id});
    }
    std::string turn_status(db::Pool& pool, const std::string& id) {
        return text_of(pool, "SELECT status FROM turns WHERE id = ?", {id});
    }
    std::string thread_status(db::Pool& pool, const std::string& id) {
        return text_of(pool, "SELECT status FROM threads WHERE id = ?", {id});
    }
    db::Item item_in(const db::Session& s, const db::Turn& t, db::ItemKind kind, db::ItemStatus status,
                     std::string content) {
        return append(new_item(s, t, std::move(content), kind, db::ItemRole::Assistant, status));
    }
};

bool by_turn(const db::InterruptedTurn& a, const db::InterruptedTurn& b) {
    return a.turn_id < b.turn_id;
}

TEST_F(RecoveryStoreTest, EmptyStoreGivesNothingAndChangesNothing) {
    auto s = make_session();
    auto t = make_turn(*s.root_thread_id);
    auto done = append(new_item(s, t, R"({"tool_call_id":"c1"})", db::ItemKind::ToolCall));
    auto got = db::recover_interrupted_runs(pool(), clock_);
    ASSERT_TRUE(got.has_value()) << got.error().full_text();
    EXPECT_TRUE(got->empty());
    EXPECT_EQ(thread_status(pool(), *s.root_thread_id), "queued");
    EXPECT_EQ(turn_status(pool(), t.id), "running");  // its thread is not running: left alone
    EXPECT_EQ(item_status(pool(), done.id), "completed");
}

TEST_F(RecoveryStoreTest, SettlesAPreparedFileAndSkipsBadRows) {
    auto s = make_session();
    const std::string a = *s.root_thread_id;

    // Thread A: running, with two running turns and one finished turn.
    auto a_done = make_turn(a);
    ASSERT_TRUE(db::complete_turn(pool(), a_done.id, db::TurnStatus::Completed, std::nullopt, std::nullopt, env_));
    auto a1 = make_turn(a);
    auto a2 = make_turn(a);
    clock_.set_ms(2'000);
    auto answered = item_in(s, a1, db::ItemKind::ToolCall, db::ItemStatus::Completed, R"({"tool_call_id":"c1"})");
    item_in(s, a1, db::ItemKind::ToolResult, db::ItemStatus::Completed, R"({"tool_call_id":"c1","output":"ok"})");
    auto unanswered = item_in(s, a1, db::ItemKind::ToolCall, db::ItemStatus::Completed, R"({"tool_call_id":"c2"})");
    auto streaming_call = item_in(s, a2, db::ItemKind::ToolCall, db::ItemStatus::Streaming, R"({"tool_call_id":"c3"})");
    auto answered_elsewhere =
        item_in(s, a2, db::ItemKind::ToolCall, db::ItemStatus::Completed, R"({"tool_call_id":"c4"})");
    auto no_call_id = item_in(s, a2, db::ItemKind::ToolCall, db::ItemStatus::Streaming, R"({"name":"x"})");
    auto not_json = item_in(s, a2, db::ItemKind::ToolCall, db::ItemStatus::Completed, "not json at all");
    auto already_failed = item_in(s, a2, db::ItemKind::ToolCall, db::ItemStatus::Failed, R"({"tool_call_id":"c7"})");
    auto streaming_msg = item_in(s, a2, db::ItemKind::Message, db::ItemStatus::Streaming, R"({"parts":[]})");

    // Thread B: waiting for approval; its running turn and its items are not its recovery's business,
    // except streaming items, which fail everywhere.
    auto b = db::insert_subagent_thread(pool(), s.id, a, std::nullopt, std::nullopt, env_);
    ASSERT_TRUE(b.has_value());
    auto b1 = make_turn(b->id);
    item_in(s, b1, db::ItemKind::ToolResult, db::ItemStatus::Completed, R"({"tool_call_id":"c4"})");
    auto b_streaming_call =
        item_in(s, b1, db::ItemKind::ToolCall, db::ItemStatus::Streaming, R"({"tool_call_id":"c9"})");
    auto b_completed_call =
        item_in(s, b1, db::ItemKind::ToolCall, db::ItemStatus::Completed, R"({"tool_call_id":"c10"})");
    ASSERT_TRUE(db::update_thread_status(pool(), b->id, db::ThreadStatus::WaitingApproval, env_));

    // Thread C: running without any turn.
    auto c = db::insert_subagent_thread(pool(), s.id, a, std::nullopt, std::nullopt, env_);
    ASSERT_TRUE(c.has_value());

    // Thread D: an id that is not a UUID, with a running turn and an unanswered call.
    const std::string d_turn = core::new_uuid_v7();
    const std::string d_call = core::new_uuid_v7();
    exec_sql(pool(),
             "INSERT INTO threads (id, session_id, kind, status, history_mode, created_at_ms, updated_at_ms, "
             "recency_at_ms) VALUES ('thread-bad', ?, 'subagent', 'running', 'paginated', 0, 0, 0)",
             {s.id});
    exec_sql(pool(),
             "INSERT INTO turns (id, thread_id, ordinal, status, started_at_ms) VALUES (?, 'thread-bad', 1, "
             "'running', 0)",
             {d_turn});
    exec_sql(pool(),
             "INSERT INTO items (id, session_id, thread_id, turn_id, ordinal, kind, phase, status, content_json, "
             "created_at_ms, updated_at_ms) VALUES (?, ?, 'thread-bad', ?, 1, 'tool_call', 'none', 'completed', "
             "'{\"tool_call_id\":\"d1\"}', 0, 0)",
             {d_call, s.id, d_turn});

    // Thread E: one good running turn and one whose id is not a UUID.
    auto e = db::insert_subagent_thread(pool(), s.id, a, std::nullopt, std::nullopt, env_);
    ASSERT_TRUE(e.has_value());
    auto e1 = make_turn(e->id);
    exec_sql(pool(),
             "INSERT INTO turns (id, thread_id, ordinal, status, started_at_ms) VALUES ('turn-bad', ?, 2, "
             "'running', 0)",
             {e->id});

    // Thread F: its turns cannot be updated (a damaged row the store refuses to change); its
    // calls are still settled and the other threads do not suffer.
    auto f = db::insert_subagent_thread(pool(), s.id, a, std::nullopt, std::nullopt, env_);
    ASSERT_TRUE(f.has_value());
    auto f1 = make_turn(f->id);
    auto f_call = item_in(s, f1, db::ItemKind::ToolCall, db::ItemStatus::Completed, R"({"tool_call_id":"f1"})");
    exec_sql(pool(), "CREATE TRIGGER refuse_f BEFORE UPDATE ON turns WHEN OLD.thread_id = '" + f->id +
                         "' BEGIN SELECT RAISE(ABORT, 'turn row refused'); END");

    for (const auto& id : {a, c->id, e->id, f->id}) {
        ASSERT_TRUE(db::update_thread_status(pool(), id, db::ThreadStatus::Running, env_));
    }
    const int64_t thread_recency_before = count_rows(pool(), "SELECT recency_at_ms FROM threads WHERE id = ?", {a});

    // Restart: the file is closed and opened again through the normal opening.
    const auto path = store_.path();
    store_.close();
    auto reopened = db::init_database(path);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().full_text();
    db::Pool& p = **reopened;

    kestrune::test::LogCapture logs("warn");
    clock_.set_ms(99'000);
    auto got = db::recover_interrupted_runs(p, clock_);
    ASSERT_TRUE(got.has_value()) << got.error().full_text();

    std::vector<db::InterruptedTurn> expected = {{s.id, a, a1.id}, {s.id, a, a2.id}, {s.id, e->id, e1.id}};
    std::sort(got->begin(), got->end(), by_turn);
    std::sort(expected.begin(), expected.end(), by_turn);
    EXPECT_EQ(*got, expected);

    // Threads.
    for (const auto& id : {a, c->id, e->id, f->id, std::string("thread-bad")}) {
        EXPECT_EQ(thread_status(p, id), "interrupted") << id;
    }
    EXPECT_EQ(thread_status(p, b->id), "waiting_approval");
    EXPECT_EQ(count_rows(p, "SELECT recency_at_ms FROM threads WHERE id = ?", {a}), thread_recency_before);

    // Turns.
    EXPECT_EQ(turn_status(p, a1.id), "interrupted");
    EXPECT_EQ(turn_status(p, a2.id), "interrupted");
    EXPECT_EQ(turn_status(p, a_done.id), "completed");
    EXPECT_EQ(turn_status(p, b1.id), "running");
    EXPECT_EQ(turn_status(p, d_turn), "interrupted");
    EXPECT_EQ(turn_status(p, e1.id), "interrupted");
    EXPECT_EQ(turn_status(p, "turn-bad"), "interrupted");
    EXPECT_EQ(turn_status(p, f1.id), "running");

    // Items.
    struct ItemCase {
        std::string name;
        std::string id;
        std::string status;
        int64_t updated_at_ms;
    };
    const std::vector<ItemCase> items = {
        {"answered call", answered.id, "completed", 2'000},
        {"unanswered call", unanswered.id, "interrupted", 99'000},
        {"streaming unanswered call", streaming_call.id, "interrupted", 99'000},
        {"call answered in another thread", answered_elsewhere.id, "interrupted", 99'000},
        {"streaming call without id", no_call_id.id, "failed", 2'000},
        {"call whose content is not JSON", not_json.id, "completed", 2'000},
        {"failed call", already_failed.id, "failed", 2'000},
        {"streaming message", streaming_msg.id, "failed", 2'000},
        {"streaming call of a waiting thread", b_streaming_call.id, "failed", 2'000},
        {"completed call of a waiting thread", b_completed_call.id, "completed", 2'000},
        {"call of the thread with a bad id", d_call, "interrupted", 99'000},
        {"call of the thread whose turns were refused", f_call.id, "interrupted", 99'000},
    };
    for (const auto& ic : items) {
        EXPECT_EQ(item_status(p, ic.id), ic.status) << ic.name;
        EXPECT_EQ(item_updated(p, ic.id), ic.updated_at_ms) << ic.name;
    }
    EXPECT_EQ(count_rows(p, "SELECT COUNT(*) FROM items WHERE status = 'streaming'"), 0);

    // Every skipped row is named in the log.
    EXPECT_NE(logs.text().find("skipping interrupted thread with an unreadable id"), std::string::npos) << logs.text();
    EXPECT_NE(logs.text().find("thread-bad"), std::string::npos);
    EXPECT_NE(logs.text().find("skipping interrupted turn with an unreadable id"), std::string::npos);
    EXPECT_NE(logs.text().find("turn-bad"), std::string::npos);
    EXPECT_NE(logs.text().find("turn row refused"), std::string::npos);
    EXPECT_NE(logs.text().find(f->id), std::string::npos);

    // A second run finds no running thread but still fails what is streaming now.
    exec_sql(p,
             "INSERT INTO items (id, session_id, thread_id, turn_id, ordinal, kind, phase, status, content_json, "
             "created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, 100, 'message', 'none', 'streaming', '{}', 5, 5)",
             {core::new_uuid_v7(), s.id, a, a1.id});
    auto again = db::recover_interrupted_runs(p, clock_);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(count_rows(p, "SELECT COUNT(*) FROM items WHERE status = 'streaming'"), 0);
    EXPECT_EQ(count_rows(p,
                         "SELECT COUNT(*) FROM items WHERE ordinal = 100 AND status = 'failed' AND "
                         "updated_at_ms = 5"),
              1);
}

TEST_F(RecoveryStoreTest, AFailedMessageSaysItWasCutOffAndKeepsWhatItHolds) {
    auto s = make_session();
    auto t = make_turn(*s.root_thread_id);
    const std::string why(db::kInterruptedAnswerText);
    // What the page tells the cut from: the failure beside the words.
    const std::string failure = R"("failure":{"code":"turn_interrupted_by_exit","values":{}})";
    struct Case {
        std::string name;
        db::ItemKind kind;
        std::string content;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"half an answer", db::ItemKind::Message, R"({"text":"half an answer"})",
         R"({"text":"half an answer","error":")" + why + R"(",)" + failure + "}"},
        {"an answer without text yet", db::ItemKind::Message, "{}", R"({"error":")" + why + R"(",)" + failure + "}"},
        {"an answer whose own error is kept", db::ItemKind::Message, R"({"text":"x","error":"provider error: down"})",
         R"({"text":"x","error":"provider error: down"})"},
        {"content that is not JSON", db::ItemKind::Message, "plain words", "plain words"},
        {"content that is not an object", db::ItemKind::Message, R"(["a"])", R"(["a"])"},
        {"a reasoning item", db::ItemKind::ReasoningSummary, R"({"text":"thinking"})", R"({"text":"thinking"})"},
        {"a tool call", db::ItemKind::ToolCall, R"({"tool_call_id":"c1"})", R"({"tool_call_id":"c1"})"},
    };
    std::vector<std::string> ids;
    for (const auto& c : cases) ids.push_back(item_in(s, t, c.kind, db::ItemStatus::Streaming, c.content).id);
    ASSERT_TRUE(db::recover_interrupted_runs(pool(), clock_).has_value());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(item_status(pool(), ids[i]), "failed") << cases[i].name;
        EXPECT_EQ(text_of(pool(), "SELECT content_json FROM items WHERE id = ?", {ids[i]}), cases[i].after)
            << cases[i].name;
    }
}

TEST_F(RecoveryStoreTest, RunningThreadWithTwoTurnsGivesTwoEntriesOfTheSameThread) {
    auto s = make_session();
    auto t1 = make_turn(*s.root_thread_id);
    auto t2 = make_turn(*s.root_thread_id);
    ASSERT_TRUE(db::update_thread_status(pool(), *s.root_thread_id, db::ThreadStatus::Running, env_));
    auto got = db::recover_interrupted_runs(pool(), clock_);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 2u);
    for (const auto& entry : *got) {
        EXPECT_EQ(entry.session_id, s.id);
        EXPECT_EQ(entry.thread_id, *s.root_thread_id);
    }
    EXPECT_EQ((*got)[0].turn_id == t1.id ? (*got)[1].turn_id : (*got)[0].turn_id, t2.id);
}

TEST_F(RecoveryStoreTest, TheSecondHalfInterruptsTurnsOfThreadsThatWereNeverRunning) {
    // A background run opens its turn in a thread it never marks running, and a thread can be left
    // waiting for an approval: after the first half, both still read as if work went on.
    auto s = make_session();
    const std::string root = *s.root_thread_id;
    auto background = make_turn(root);
    auto finished = make_turn(root);
    ASSERT_TRUE(db::complete_turn(pool(), finished.id, db::TurnStatus::Completed, std::nullopt, std::nullopt, env_));
    auto waiting = db::insert_subagent_thread(pool(), s.id, root, std::nullopt, std::nullopt, env_);
    ASSERT_TRUE(waiting.has_value());
    ASSERT_TRUE(db::update_thread_status(pool(), waiting->id, db::ThreadStatus::WaitingApproval, env_));

    auto first = db::recover_interrupted_runs(pool(), clock_);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->empty());
    EXPECT_EQ(turn_status(pool(), background.id), "running");

    auto changed = db::interrupt_left_running_turns(pool());
    ASSERT_TRUE(changed.has_value()) << changed.error().full_text();
    EXPECT_EQ(*changed, 2);
    EXPECT_EQ(turn_status(pool(), background.id), "interrupted");
    EXPECT_EQ(turn_status(pool(), finished.id), "completed");
    EXPECT_EQ(thread_status(pool(), waiting->id), "interrupted");
    EXPECT_EQ(thread_status(pool(), root), "queued");
    auto again = db::interrupt_left_running_turns(pool());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 0);
}

}  // namespace
