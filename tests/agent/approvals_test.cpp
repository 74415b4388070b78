#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool_engine_fixture.hpp"

namespace kestrune::agent {
namespace {

using test::conversation::text_of;
using std::chrono::milliseconds;

TEST(ApprovalSummaryTest, SummariesByToolKind) {
    const std::string long_command(1000, 'a');
    // 199 ASCII bytes then a 3-byte character across byte 200: cut before it.
    const std::string split_command = std::string(199, 'b') + "\xE2\x82\xAC" + "tail";
    struct Case {
        std::string tool;
        nlohmann::json args;
        std::string summary;
    };
    const std::vector<Case> cases{
        {"shell.exec", {{"command", "ls"}}, "shell: ls"},
        {"shell.exec", {{"command", long_command}}, "shell: " + std::string(200, 'a')},
        {"shell.exec", {{"command", split_command}}, "shell: " + std::string(199, 'b')},
        {"shell.exec", {{"command", 7}}, "shell: ?"},
        {"file.write", {{"path", "src/a.rs"}, {"content", "x"}}, "file.write: src/a.rs"},
        {"file.patch", nlohmann::json::array(), "file.patch: ?"},
        {"mcp__github__create_issue", {{"title", "t"}}, R"(github / create_issue: {"title":"t"})"},
        {"mcp__broken", {{"a", 1}}, R"(? / broken: {"a":1})"},
        {"agent.delegate", {{"task_content", "go"}}, R"(agent.delegate: {"task_content":"go"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        EXPECT_EQ(approval_summary(c.tool, c.args), c.summary);
    }
    // Long MCP arguments keep their first 200 characters (not bytes).
    const std::string wide(300, 'x');
    const std::string mcp = approval_summary("mcp__s__t", nlohmann::json{{"k", wide}});
    EXPECT_EQ(mcp, "s / t: " + (R"({"k":")" + wide).substr(0, 200));
}

TEST(ApprovalSummaryTest, ServerWildcards) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"mcp__github__create_issue", "mcp__github__*"},
        {"mcp__github__*", std::nullopt},
        {"mcp__github__", std::nullopt},
        {"mcp____tool", std::nullopt},
        {"mcp__github", std::nullopt},
        {"shell.exec", std::nullopt},
    };
    for (const auto& [name, wildcard] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mcp_server_wildcard(name), wildcard);
    }
}

TEST(ApprovalCacheTest, CleaningKeepsSessionAndWorkspaceEntries) {
    ApprovalCache cache;
    cache.set("a", domain::DecisionScope::Once);
    cache.set("b", domain::DecisionScope::Turn);
    cache.set("c", domain::DecisionScope::Session);
    cache.set("d", domain::DecisionScope::Workspace);
    EXPECT_FALSE(cache.allows("a"));
    EXPECT_TRUE(cache.allows("b"));
    cache.clean();
    EXPECT_FALSE(cache.get("a").has_value());
    EXPECT_FALSE(cache.get("b").has_value());
    EXPECT_EQ(cache.get("c"), domain::DecisionScope::Session);
    EXPECT_EQ(cache.get("d"), domain::DecisionScope::Workspace);
}

class ApprovalsTest : public test_support::ToolEngineTest {
protected:
    // Decides the first pending approval of the session from another thread, as the UI would.
    std::thread decide_from_ui(db::ApprovalStatus status, domain::DecisionScope scope, bool server_wide) {
        return std::thread([this, status, scope, server_wide] {
            auto pool = store_.shared_pool();
            for (int i = 0; i < 4000; ++i) {
                auto pending = db::list_pending_approvals(*pool, session_.id);
                if (pending && !pending->empty()) {
                    // The row is written before the thread is marked as waiting; give the engine a moment.
                    for (int j = 0; j < 400; ++j) {
                        seen_status_ = thread_status_unlocked(*pool);
                        if (seen_status_ == "waiting_approval") break;
                        std::this_thread::sleep_for(milliseconds(5));
                    }
                    seen_request_ = pending->front().request_json;
                    seen_tool_call_null_ = !pending->front().tool_call_id.has_value();
                    ASSERT_TRUE(db::decide_approval(*pool, pending->front().id, status, scope, server_wide).has_value());
                    return;
                }
                std::this_thread::sleep_for(milliseconds(5));
            }
            ADD_FAILURE() << "no pending approval appeared";
        });
    }
    std::string thread_status_unlocked(db::Pool& p) {
        return text_of(p, "SELECT status FROM threads WHERE id = ?", {*session_.root_thread_id});
    }
    core::Result<ApprovalVerdict> decide(const std::string& tool, const nlohmann::json& args, tools::RiskLevel risk,
                                         std::string_view mcp_server_id = {}) {
        ToolCallRecord call{"call_a", tool, args};
        return decide_tool_approval(pool(), env_, *engine_->approvals, ids_of_turn_, call, risk, request_.cancel_token,
                                    engine_->approval_wait, false, mcp_server_id);
    }

    std::string seen_status_;
    std::string seen_request_;
    bool seen_tool_call_null_ = false;
};

TEST_F(ApprovalsTest, LowRiskNeverAsks) {
    for (auto risk : {tools::RiskLevel::ReadOnly, tools::RiskLevel::Low}) {
        auto verdict = decide("file.read", {{"path", "a"}}, risk);
        ASSERT_TRUE(verdict.has_value());
        EXPECT_EQ(*verdict, ApprovalVerdict::Run);
    }
    EXPECT_EQ(approvals_count(), 0);
}

TEST_F(ApprovalsTest, ApprovedForTheSessionWaitsThenRemembersTheTool) {
    auto ui = decide_from_ui(db::ApprovalStatus::Approved, domain::DecisionScope::Session, false);
    auto verdict = decide("shell.exec", {{"command", "ls"}}, tools::RiskLevel::High);
    ui.join();
    ASSERT_TRUE(verdict.has_value()) << verdict.error().message();
    EXPECT_EQ(*verdict, ApprovalVerdict::Run);
    EXPECT_EQ(seen_status_, "waiting_approval");
    EXPECT_EQ(seen_request_, R"({"arguments":{"command":"ls"},"summary":"shell: ls","tool_name":"shell.exec"})");
    EXPECT_TRUE(seen_tool_call_null_);
    EXPECT_EQ(text_of(pool(), "SELECT risk_level FROM approvals"), "high");
    EXPECT_EQ(thread_status(), "running");
    EXPECT_EQ(engine_->approvals->get("shell.exec"), domain::DecisionScope::Session);

    // The remembered decision lets the next call run without a new row, also after cleaning.
    engine_->approvals->clean();
    auto again = decide("shell.exec", {{"command", "pwd"}}, tools::RiskLevel::High);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, ApprovalVerdict::Run);
    EXPECT_EQ(approvals_count(), 1);
}

TEST_F(ApprovalsTest, ServerWideDecisionCoversOtherToolsOfThatServerOnly) {
    auto ui = decide_from_ui(db::ApprovalStatus::Approved, domain::DecisionScope::Workspace, true);
    auto verdict = decide("mcp__github__create_issue", {{"title", "t"}}, tools::RiskLevel::Medium, "srv-1");
    ui.join();
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(*verdict, ApprovalVerdict::Run);
    EXPECT_EQ(engine_->approvals->get("mcp__github__*", "srv-1"), domain::DecisionScope::Workspace);
    EXPECT_FALSE(engine_->approvals->get("mcp__github__create_issue").has_value());

    auto other = decide("mcp__github__list_issues", nlohmann::json::object(), tools::RiskLevel::Medium, "srv-1");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(*other, ApprovalVerdict::Run);
    EXPECT_EQ(approvals_count(), 1);

    // Servers "github__x" and "github" share the key "mcp__github__*": the consent names its
    // server, so a tool of the other server, or a name without a known server, still asks.
    for (std::string_view server : {"srv-2", ""}) {
        SCOPED_TRACE(std::string(server));
        auto refuse = decide_from_ui(db::ApprovalStatus::Rejected, domain::DecisionScope::Once, false);
        auto asked = decide("mcp__github__list_issues", nlohmann::json::object(), tools::RiskLevel::Medium, server);
        refuse.join();
        ASSERT_TRUE(asked.has_value());
        EXPECT_EQ(*asked, ApprovalVerdict::Refuse);
    }
    EXPECT_EQ(approvals_count(), 3);
}

TEST_F(ApprovalsTest, OnceRejectedAndUndecidedOutcomes) {
    struct Case {
        const char* label;
        std::optional<db::ApprovalStatus> status;  // nothing: nobody decides
        domain::DecisionScope scope;
        ApprovalVerdict verdict;
    };
    const std::vector<Case> cases{
        {"approved once", db::ApprovalStatus::Approved, domain::DecisionScope::Once, ApprovalVerdict::Run},
        {"approved once again asks", db::ApprovalStatus::Approved, domain::DecisionScope::Once, ApprovalVerdict::Run},
        {"rejected for the session", db::ApprovalStatus::Rejected, domain::DecisionScope::Session,
         ApprovalVerdict::Refuse},
        {"expired", db::ApprovalStatus::Expired, domain::DecisionScope::Once, ApprovalVerdict::Refuse},
        {"no decision in time", std::nullopt, domain::DecisionScope::Once, ApprovalVerdict::Refuse},
    };
    int64_t rows = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        engine_->approval_wait.limit = c.status ? milliseconds(20'000) : milliseconds(60);
        std::thread ui;
        if (c.status) ui = decide_from_ui(*c.status, c.scope, false);
        auto verdict = decide("file.write", {{"path", "a.txt"}}, tools::RiskLevel::Medium);
        if (ui.joinable()) ui.join();
        ASSERT_TRUE(verdict.has_value());
        EXPECT_EQ(*verdict, c.verdict);
        EXPECT_EQ(approvals_count(), ++rows);  // every call asked anew
        EXPECT_EQ(thread_status(), "running");
        EXPECT_FALSE(engine_->approvals->allows("file.write"));
    }
    // The undecided request stays pending.
    EXPECT_EQ(text_of(pool(), "SELECT status FROM approvals ORDER BY created_at_ms DESC, id DESC LIMIT 1"),
              "pending");
}

TEST_F(ApprovalsTest, RejectedAndCancelledCallsAreAnsweredAsRejected) {
    auto ui = decide_from_ui(db::ApprovalStatus::Rejected, domain::DecisionScope::Once, false);
    auto answers = run_calls({{"call_s", "shell.exec", nlohmann::json{{"command", "touch marker"}}}});
    ui.join();
    ASSERT_TRUE(answers.has_value());
    EXPECT_TRUE(result_part((*answers)[0]).is_error);
    EXPECT_FALSE(std::filesystem::exists(workspace_.path() / "marker"));
    EXPECT_EQ(text_of(pool(),
                      "SELECT json_extract(content_json, '$.error') FROM items WHERE kind = 'tool_result' "
                      "ORDER BY ordinal DESC LIMIT 1"),
              "tool call rejected by user");

    // A turn cancelled while it waits stops waiting and refuses.
    std::thread canceller([this] {
        auto pool = store_.shared_pool();
        for (int i = 0; i < 4000; ++i) {
            auto pending = db::list_pending_approvals(*pool, session_.id);
            if (pending && !pending->empty()) break;
            std::this_thread::sleep_for(milliseconds(5));
        }
        request_.cancel_token.cancel();
    });
    auto cancelled = run_calls({{"call_c", "shell.exec", nlohmann::json{{"command", "touch marker"}}},
                                {"call_d", "file.read", nlohmann::json{{"path", "x"}}}});
    canceller.join();
    ASSERT_TRUE(cancelled.has_value());
    ASSERT_EQ(cancelled->size(), 2u);
    EXPECT_EQ(text_of(pool(),
                      "SELECT json_extract(content_json, '$.error') FROM items WHERE kind = 'tool_result' "
                      "AND json_extract(content_json, '$.tool_call_id') = 'call_c'"),
              "tool call rejected by user");
    EXPECT_EQ(text_of(pool(),
                      "SELECT json_extract(content_json, '$.error') FROM items WHERE kind = 'tool_result' "
                      "AND json_extract(content_json, '$.tool_call_id') = 'call_d'"),
              "cancelled");
    EXPECT_FALSE(std::filesystem::exists(workspace_.path() / "marker"));
}

}  // namespace
}  // namespace kestrune::agent
