// The conversation reads look their rows up through an index on a real migrated store: every
// statement a repository call runs is captured as it runs and its plan is asked of SQLite. None may
// walk a whole table of items, turns, runs, usage or summaries (a SCAN, or an index SQLite builds
// for one query), so dropping an index a turn would otherwise write cannot turn a read into one
// that grows with the store.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "conversation_seed.hpp"
#include "db/repository/item.hpp"
#include "db/repository/run.hpp"
#include "db/repository/session_commands.hpp"
#include "db/repository/turn.hpp"

using namespace kestrune::test::conversation;

namespace {

class QueryPlanTest : public ConversationStoreTest {
protected:
    QueryPlanTest() : ConversationStoreTest(one_connection()) {}

    void SetUp() override {
        ConversationStoreTest::SetUp();
        session_ = make_session();
        thread_ = *session_.root_thread_id;
        first_ = make_turn(thread_);
        for (int i = 0; i < 3; ++i) append(new_item(session_, first_, R"({"text":"question"})"));
        second_ = make_turn(thread_);
        append(new_item(session_, second_, R"({"text":"answer"})", db::ItemKind::Message, db::ItemRole::Assistant));
        auto run = db::start_agent_run(pool(), thread_, second_.id, std::nullopt, env_);
        ASSERT_TRUE(run) << run.error().full_text();
        exec_sql(pool(),
                 "INSERT INTO usage_records (id, run_id, provider_id, model_id, input_tokens, output_tokens, "
                 "recorded_at_ms) VALUES (?, ?, 'p', 'm', 7, 2, 0)",
                 {ids_.next_id(), *run});
        // The one connection of the pool reports every statement it starts.
        recorder_.emplace(pool());
    }
    void TearDown() override { recorder_.reset(); }

    std::vector<std::string> plan_of(const std::string& sql) { return query_plan(pool(), sql); }

    // The tables and indexes `sql` changes, by name: what its program inserts into or deletes from.
    std::set<std::string> written_by(const std::string& sql) {
        std::set<std::string> names;
        auto asked = pool().with([&](db::Conn& c) -> core::Status {
            sqlite3* db = c.raw().getHandle();
            std::map<int, std::string> by_root;
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT rootpage, name FROM sqlite_master WHERE rootpage > 0", -1, &stmt,
                                   nullptr) != SQLITE_OK)
                return core::fail(sqlite3_errmsg(db));
            while (sqlite3_step(stmt) == SQLITE_ROW)
                by_root[sqlite3_column_int(stmt, 0)] = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
            sqlite3_finalize(stmt);
            const std::string explain = "EXPLAIN " + sql;
            if (sqlite3_prepare_v2(db, explain.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
                return core::fail(sqlite3_errmsg(db));
            std::map<int, std::string> by_cursor;
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                const std::string_view op(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
                const int p1 = sqlite3_column_int(stmt, 2);
                if (op == "OpenWrite") {
                    const int root = sqlite3_column_int(stmt, 3);
                    by_cursor[p1] = by_root.contains(root) ? by_root[root] : "?";
                } else if (op == "Insert" || op == "IdxInsert" || op == "Delete" || op == "IdxDelete") {
                    // A cursor not opened on the store is the statement's own scratch table.
                    if (by_cursor.contains(p1)) names.insert(by_cursor[p1]);
                }
            }
            sqlite3_finalize(stmt);
            return {};
        });
        EXPECT_TRUE(asked) << asked.error().full_text() << "\n" << sql;
        return names;
    }

    db::Session session_;
    std::string thread_;
    db::Turn first_, second_;
    std::optional<StatementRecorder> recorder_;
};

TEST_F(QueryPlanTest, ConversationReadsFindTheirRowsThroughAnIndex) {
    struct Case {
        std::string name;
        std::function<bool()> call;
    };
    const std::vector<Case> cases = {
        {"the next turn's ordinal", [&] { return db::create_turn(pool(), thread_, env_).has_value(); }},
        {"the next item's ordinal",
         [&] { return db::append_item(pool(), new_item(session_, second_, R"({"text":"more"})"), env_).has_value(); }},
        {"the newest items", [&] { return db::list_recent_items(pool(), thread_, 2).has_value(); }},
        {"items after an ordinal", [&] { return db::list_items_after(pool(), thread_, 1, 10).has_value(); }},
        {"a page of items", [&] { return db::list_thread_items(pool(), thread_, 2, 1).has_value(); }},
        {"items before an ordinal", [&] { return db::list_thread_items_before(pool(), thread_, 3, 2).has_value(); }},
        {"the last completed item",
         [&] {
             return db::find_last_completed_item(pool(), thread_, db::ItemKind::Message, std::nullopt).has_value();
         }},
        {"the last completed item of a role",
         [&] {
             return db::find_last_completed_item(pool(), thread_, db::ItemKind::Message, db::ItemRole::User)
                 .has_value();
         }},
        {"the last completed item of a turn",
         [&] {
             return db::find_last_completed_turn_item(pool(), thread_, first_.id, db::ItemKind::Message).has_value();
         }},
        {"the usage of each turn", [&] { return db::list_turn_usage(pool(), thread_).has_value(); }},
        {"the usage of listed turns",
         [&] {
             return db::list_turn_usage(pool(), thread_, std::vector<std::string>{second_.id, first_.id}).has_value();
         }},
        {"failing a turn's streaming items",
         [&] { return db::fail_streaming_turn_items(pool(), first_.id, 5).has_value(); }},
        {"the thread's first items, walked",
         [&] { return db::walk_thread_items(pool(), thread_, 50, [](const db::Item&) { return true; }).has_value(); }},
        {"the thread's latest summary", [&] { return db::latest_session_summary(pool(), thread_).has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_->seen().clear();
        ASSERT_TRUE(c.call());
        std::vector<std::string> statements;
        for (const auto& sql : recorder_->seen()) {
            if (sql.find("items") != std::string::npos || sql.find("turns") != std::string::npos ||
                sql.find("usage_records") != std::string::npos || sql.find("session_summaries") != std::string::npos)
                statements.push_back(sql);
        }
        ASSERT_FALSE(statements.empty()) << "no statement of the call was seen";
        for (const auto& sql : statements) {
            for (const auto& line : plan_of(sql)) {
                // Walking the list of ids the caller bound is no scan of a table.
                if (line.starts_with("SCAN json_each VIRTUAL TABLE")) continue;
                EXPECT_FALSE(line.starts_with("SCAN ")) << line << "\n" << sql;
                EXPECT_EQ(line.find("AUTOMATIC"), std::string::npos) << line << "\n" << sql;
            }
        }
    }
}

TEST_F(QueryPlanTest, AnAnswersEndChangesTheItemRowAndNoIndex) {
    // An answer is stored when it starts and updated when it ends, in the turn's last commit: an
    // index keyed on what that update changes (its text, status or time) would be one more b-tree
    // written by every turn.
    auto stored = db::append_item(pool(),
                                  new_item(session_, second_, R"({"text":""})", db::ItemKind::Message,
                                           db::ItemRole::Assistant, db::ItemStatus::Streaming),
                                  env_);
    ASSERT_TRUE(stored) << stored.error().full_text();
    const std::vector<std::pair<std::string, std::function<bool()>>> updates = {
        {"one item's end",
         [&] {
             return db::update_item_content(pool(), stored->id, R"({"text":"done"})", db::ItemStatus::Completed, env_)
                 .has_value();
         }},
        {"a turn's streaming items failed",
         [&] { return db::fail_streaming_turn_items(pool(), second_.id, 9).has_value(); }},
    };
    for (const auto& [name, call] : updates) {
        SCOPED_TRACE(name);
        recorder_->seen().clear();
        ASSERT_TRUE(call());
        ASSERT_FALSE(recorder_->seen().empty());
        for (const auto& sql : recorder_->seen()) {
            if (!sql.starts_with("UPDATE items")) continue;
            EXPECT_EQ(written_by(sql), std::set<std::string>{"items"}) << sql;
        }
    }
}

TEST_F(QueryPlanTest, LastCompletedItemOfATurnStaysWithinThatTurn) {
    // The second turn holds a later completed message; the first turn's own last one is the answer,
    // and a kind the first turn lacks finds nothing even though the thread has one later.
    auto first_messages = db::list_thread_items(pool(), thread_, 3, 0);
    ASSERT_TRUE(first_messages && first_messages->size() == 3u);
    auto found = db::find_last_completed_turn_item(pool(), thread_, first_.id, db::ItemKind::Message);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, first_messages->back().id);

    append(
        new_item(session_, second_, R"({"text":"thinking"})", db::ItemKind::ReasoningSummary, db::ItemRole::Assistant));
    auto absent = db::find_last_completed_turn_item(pool(), thread_, first_.id, db::ItemKind::ReasoningSummary);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    auto in_second = db::find_last_completed_turn_item(pool(), thread_, second_.id, db::ItemKind::ReasoningSummary);
    ASSERT_TRUE(in_second && *in_second);
}

}  // namespace
