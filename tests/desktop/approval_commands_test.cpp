/*
 * Checks how pending approvals are listed and decided, using a temporary store. Approvals are
 * inserted straight through the repository, the commands are then called by name through the
 * dispatcher, and the stored row is read back to compare with the reply. The tests share one
 * session and one turn made by the fixture, and a manual clock that lets decision times be
 * compared for equality.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <memory>

#include "command_fixture.hpp"
#include "core/clock.hpp"
#include "db/pool.hpp"
#include "db/repository/run.hpp"
#include "db/repository/session.hpp"
#include "db/repository/turn.hpp"
#include "desktop/commands/approvals.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/event_bus.hpp"
#include "desktop/state.hpp"
#include "support/temp_store.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;

class ApprovalCommandsTest : public StoreCommandFixture {
protected:
    ApprovalCommandsTest() : StoreCommandFixture(std::chrono::seconds(20)) {}

    // The session comes first because the turn and the approvals hang on its root thread. A failed
    // ASSERT here leaves only this method, with session or turn still at its default.
    void prepare() override {
        state.clock = &clock;
        register_approvals(dispatcher);
        db::NewSession in;
        in.title = "S";
        auto s = db::create_session(store.pool(), in);
        ASSERT_TRUE(s.has_value()) << s.error().full_text();
        session = *s;
        auto t = db::create_turn(store.pool(), *session.root_thread_id);
        ASSERT_TRUE(t.has_value()) << t.error().full_text();
        turn = *t;
    }

    // The approval has no tool call, which the list test sees as a null tool_call_id. ASSERT
    // cannot be used in a method that returns a value, so a failed insert is recorded and gives an
    // empty id.
    std::string new_approval(const std::string& tool) {
        db::NewApproval in{session.id, *session.root_thread_id, turn.id, std::nullopt, domain::RiskLevel::High,
                           json{{"tool_name", tool}}.dump()};
        auto a = db::insert_approval(store.pool(), in);
        EXPECT_TRUE(a.has_value()) << a.error().full_text();
        return a ? a->id : std::string();
    }
    // The outer value tells whether the query worked, the inner one whether the row exists. If
    // either is absent, the failure is recorded and a default row is returned.
    db::Approval row(const std::string& id) {
        auto a = db::get_approval(store.pool(), id);
        EXPECT_TRUE(a.has_value() && a->has_value());
        return a && *a ? **a : db::Approval{};
    }

    core::ManualClock clock{5'000};
    db::Session session;
    db::Turn turn;
};

TEST_F(ApprovalCommandsTest, ListsOnlyPendingOldestFirst) {
    auto empty = call("list_pending_approvals", {{"sessionId", session.id}});
    ASSERT_TRUE(empty.ok) << empty.error;
    EXPECT_EQ(json::parse(empty.value_json), json::array());

    const std::string first = new_approval("shell.exec");
    const std::string second = new_approval("file.write");
    const std::string third = new_approval("file.patch");
    // Deciding the middle one tests both the filter and the order: the first and third must
    // remain, in that sequence.
    ASSERT_TRUE(call("decide_approval", {{"approvalId", second}, {"approved", true}, {"scope", "once"}}).ok);

    auto listed = call("list_pending_approvals", {{"sessionId", session.id}});
    ASSERT_TRUE(listed.ok) << listed.error;
    auto records = json::parse(listed.value_json);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["id"], first);
    EXPECT_EQ(records[1]["id"], third);
    EXPECT_EQ(records[0]["status"], "pending");
    EXPECT_EQ(records[0]["risk_level"], "high");
    EXPECT_TRUE(records[0]["tool_call_id"].is_null());

    // A malformed session id is an error, unlike a session without approvals, which gives an empty
    // array.
    auto bad = call("list_pending_approvals", {{"sessionId", "not-a-uuid"}});
    EXPECT_FALSE(bad.ok);
}

TEST_F(ApprovalCommandsTest, DecisionsAreStoredAsGiven) {
    struct Case {
        const char* label;
        json args;  // without approvalId
        bool ok;
        std::string status, scope;
        bool server_wide;
    };
    // Refused cases expect the values a new approval starts with: pending, once and not
    // server-wide. Scopes are matched by exact case, so "Session" fails where "session" passes,
    // and a null serverWide counts as false.
    const std::vector<Case> cases{
        {"approve session", {{"approved", true}, {"scope", "session"}, {"serverWide", true}}, true, "approved",
         "session", true},
        {"reject workspace", {{"approved", false}, {"scope", "workspace"}}, true, "rejected", "workspace", false},
        {"null server wide", {{"approved", true}, {"scope", "turn"}, {"serverWide", nullptr}}, true, "approved",
         "turn", false},
        {"capital scope", {{"approved", true}, {"scope", "Session"}}, false, "pending", "once", false},
        {"empty scope", {{"approved", true}, {"scope", ""}}, false, "pending", "once", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new approval for each case keeps an earlier decision from showing up in a later check.
        const std::string id = new_approval("mcp__srv__tool");
        json args = c.args;
        args["approvalId"] = id;
        // Moves time on before the decision, so decided_at_ms must come from this call and not
        // from the preceding case.
        clock.advance(std::chrono::milliseconds(10));
        auto reply = call("decide_approval", args);
        EXPECT_EQ(reply.ok, c.ok) << reply.error;
        if (reply.ok) {
            EXPECT_EQ(reply.value_json, "null");
        } else {
            EXPECT_EQ(reply.error, "invalid scope");
        }
        auto stored = row(id);
        EXPECT_EQ(db::as_str(stored.status), c.status);
        EXPECT_EQ(domain::as_str(stored.decision_scope), c.scope);
        EXPECT_EQ(stored.server_wide, c.server_wide);
        if (c.ok) {
            EXPECT_EQ(stored.decided_at_ms, clock.now_ms());
        }
    }

    // Deciding again keeps the last decision with its new time.
    const std::string id = new_approval("shell.exec");
    ASSERT_TRUE(call("decide_approval", {{"approvalId", id}, {"approved", true}, {"scope", "once"}}).ok);
    clock.advance(std::chrono::milliseconds(250));
    // Approved first and rejected 250 ms later: the row must hold the second answer and the later
    // time, so a decision is not final.
    ASSERT_TRUE(call("decide_approval", {{"approvalId", id}, {"approved", false}, {"scope", "session"}}).ok);
    EXPECT_EQ(row(id).status, db::ApprovalStatus::Rejected);
    EXPECT_EQ(row(id).decided_at_ms, clock.now_ms());
}

TEST_F(ApprovalCommandsTest, UnknownIdAnswersNullAndChangesNothing) {
    const std::string id = new_approval("shell.exec");
    const db::Approval before = row(id);
    // This id is well formed but matches no row, which counts as success; "nope" further down
    // fails because it is no UUID.
    auto reply = call("decide_approval",
                      {{"approvalId", "0190a000-0000-7000-8000-00000000ffff"}, {"approved", true}, {"scope", "once"}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value_json, "null");
    EXPECT_EQ(row(id), before);
    // Counts over the whole table, so a decision written to some other row would show too.
    auto count = store.pool().with([](db::Conn& c) {
        return c.query_int64("SELECT COUNT(*) FROM approvals WHERE status <> 'pending'", {});
    });
    ASSERT_TRUE(count.has_value());
    // The fallback of -1 keeps an absent result from passing as zero.
    EXPECT_EQ(count->value_or(-1), 0);

    auto bad = call("decide_approval", {{"approvalId", "nope"}, {"approved", true}, {"scope", "once"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(row(id), before);
}

}  // namespace
}  // namespace kestrune::desktop
