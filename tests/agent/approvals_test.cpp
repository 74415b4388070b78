/*
 * Checks how a tool call gets permission: the summary shown to the user, the patterns that stand
 * for a whole MCP server, the in-memory consent cache, and the decision itself. The decision tests
 * need two threads, because asking blocks the test thread until another thread writes an answer
 * into the store or the wait ends. A consent then lives either in the cache or in the workspace's
 * whitelist. The number of approval rows tells whether a call asked again, so many checks compare
 * that count before and after.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool_engine_fixture.hpp"
#include "db/repository/app_setting.hpp"
#include "tools/mcp/mcp_tools.hpp"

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
    // The shell command is cut to 200 bytes, while a missing or non-text argument becomes "?". An
    // MCP name is split into server and tool; "mcp__broken" has no second separator, so its server
    // is "?" and the rest is taken as the tool. Other tools show their arguments as JSON.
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
    // The opening of the JSON takes six characters, so 194 of the 300 x's remain within the limit
    // of 200. The "s / t: " prefix isn't counted.
    const std::string mcp = approval_summary("mcp__s__t", nlohmann::json{{"k", wide}});
    EXPECT_EQ(mcp, "s / t: " + (R"({"k":")" + wide).substr(0, 200));
}

TEST(ApprovalSummaryTest, ServerWildcards) {
    // A wildcard needs both a server and a real tool name. An existing wildcard, an empty tool, an
    // empty server and a name without a second separator all give nothing, so none of them can
    // turn into a broader consent.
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

TEST(ApprovalSummaryTest, ServerPatternsNameTheWholeServer) {
    struct Case {
        std::string key;
        std::string tool;
        std::optional<std::string> pattern;
    };
    // Knowing the tool's name lets the server keep its own "__". Removing "echo" from
    // "mcp__my__srv__echo" leaves "mcp__my__srv__*", whereas splitting at the first separator
    // would give "mcp__my__*", which belongs to server "my". The tool name is compared in its key
    // form, so "read file" matches "read-file"; a name that isn't the key's ending gives no
    // pattern.
    const std::vector<Case> cases{
        {"mcp__my__srv__echo", "echo", "mcp__my__srv__*"},
        {"mcp__my__echo", "echo", "mcp__my__*"},
        {"mcp__s__read-file", "read file", "mcp__s__*"},
        {"mcp__s__echo", "other", std::nullopt},
        {"mcp____echo", "echo", std::nullopt},
        {"shell.exec", "exec", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(tools::mcp_server_pattern(c.key, c.tool), c.pattern);
    }
}

TEST(ApprovalCacheTest, EachConsentCoversWhatItWasGivenFor) {
    const ApprovalOwner here{{"s1", "t1", "turn1"}, "/ws"};
    struct Case {
        const char* label;
        domain::DecisionScope scope;
        ApprovalOwner given;
        // later calls: same turn, next turn of the thread, subagent thread of the session, another
        // session of the workspace, another session elsewhere
        std::vector<bool> covers;
    };
    // The position in this list matches the position in each case's covers: entry 3, for example,
    // is a call from session s2 in the same workspace, which only a consent for the workspace
    // reaches.
    const std::vector<ApprovalOwner> later{
        here,
        {{"s1", "t1", "turn2"}, "/ws"},
        {{"s1", "t9", "turn3"}, "/ws"},
        {{"s2", "t2", "turn4"}, "/ws"},
        {{"s3", "t3", "turn5"}, "/other"},
    };
    // Once is never remembered, not even for the same turn. A workspace consent given without a
    // workspace falls back to the session, so its row equals the session's.
    const std::vector<Case> cases{
        {"once", domain::DecisionScope::Once, here, {false, false, false, false, false}},
        {"turn", domain::DecisionScope::Turn, here, {true, false, false, false, false}},
        {"session", domain::DecisionScope::Session, here, {true, true, true, false, false}},
        {"workspace", domain::DecisionScope::Workspace, here, {true, true, true, true, false}},
        {"workspace without one", domain::DecisionScope::Workspace, {{"s1", "t1", "turn1"}, std::nullopt},
         {true, true, true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new cache for each case; consents left from an earlier, wider scope would otherwise
        // make later calls pass.
        ApprovalCache cache;
        cache.grant(c.given, c.scope, "shell.exec");
        for (std::size_t i = 0; i < later.size(); ++i) {
            EXPECT_EQ(cache.allows(later[i], "shell.exec"), c.covers[i]) << "later call " << i;
            EXPECT_FALSE(cache.allows(later[i], "file.write"));
        }
    }

    // A server-wide key covers only the server it was given for; a turn consent of the thread's
    // next turn replaces those of its earlier turns.
    ApprovalCache cache;
    cache.grant(here, domain::DecisionScope::Session, "mcp__my__*", "srv-a");
    EXPECT_TRUE(cache.allows(here, "mcp__my__*", "srv-a"));
    EXPECT_FALSE(cache.allows(here, "mcp__my__*", "srv-b"));
    // Leaving out the server id doesn't match a consent that was given with one.
    EXPECT_FALSE(cache.allows(here, "mcp__my__*"));
    cache.grant(here, domain::DecisionScope::Turn, "file.write");
    // later[1] is turn2 of the same thread t1, so this grant drops turn1's "file.write". The
    // session consent for srv-a survives, as the last check shows.
    cache.grant(later[1], domain::DecisionScope::Turn, "file.patch");
    EXPECT_FALSE(cache.allows(here, "file.write"));
    EXPECT_TRUE(cache.allows(later[1], "file.patch"));
    EXPECT_TRUE(cache.allows(later[1], "mcp__my__*", "srv-a"));
}

// The usual pattern is to start decide_from_ui, call decide, which blocks, and then join. The
// seen_ fields are written by the UI thread without a lock, so a test may read them only after the
// join.
class ApprovalsTest : public test_support::ToolEngineTest {
protected:
    // Decides the first pending approval of the session from another thread, as the UI would.
    std::thread decide_from_ui(db::ApprovalStatus status, domain::DecisionScope scope, bool server_wide) {
        return std::thread([this, status, scope, server_wide] {
            auto pool = store_.shared_pool();
            // 4000 rounds of 5 ms allow about 20 seconds for a request to appear before the test
            // fails.
            for (int i = 0; i < 4000; ++i) {
                auto pending = db::list_pending_approvals(*pool, session_.id);
                if (pending && !pending->empty()) {
                    // The row is written before the thread is marked as waiting; give the engine a moment.
                    for (int j = 0; j < 400; ++j) {
                        // Waits up to 400 times 5 ms, about 2 seconds. If the status never arrives
                        // the decision is still made, so the engine isn't left blocked, and a test
                        // that checks seen_status_ sees the wrong value.
                        seen_status_ = thread_status_unlocked(*pool);
                        if (seen_status_ == "waiting_approval") break;
                        std::this_thread::sleep_for(milliseconds(5));
                    }
                    seen_request_ = pending->front().request_json;
                    seen_tool_call_null_ = !pending->front().tool_call_id.has_value();
                    // A fatal assertion inside the lambda ends only this thread's function. The
                    // test itself continues and gets its verdict from the engine.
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
    // Asks for a verdict without running any tool. It uses the engine's own cache and wait
    // settings, so a test can replace either on engine_ before calling.
    core::Result<ApprovalVerdict> decide(const std::string& tool, const nlohmann::json& args, tools::RiskLevel risk,
                                         const tools::McpToolAdapter* mcp_tool = nullptr,
                                         std::optional<std::string> workspace = std::nullopt) {
        ToolCallRecord call{"call_a", tool, args};
        const ApprovalCall asked{ApprovalOwner{ids_of_turn_, std::move(workspace)}, call, risk, mcp_tool};
        return decide_tool_approval(pool(), env_, *engine_->approvals, asked, request_.cancel_token,
                                    engine_->approval_wait);
    }
    // An adapter of a server that never runs: only its names matter here.
    static tools::McpToolAdapter mcp_adapter(const std::string& server_id, const std::string& server_name,
                                             const std::string& tool) {
        // The key is built from the server's name, while the id travels separately in the
        // descriptor. That lets tests create servers whose keys share a prefix but whose ids
        // differ.
        tools::McpToolDescriptor descriptor{tool, "", provider::JsonBox(nlohmann::json::object()), server_id};
        return tools::McpToolAdapter(tools::mcp_tool_key(server_name, tool), descriptor, tools::McpClientManager());
    }
    // Must carry the same turn ids and workspace as the decide call being checked, or the cache
    // lookup would be for a different owner.
    ApprovalOwner owner(std::optional<std::string> workspace = std::nullopt) const {
        return ApprovalOwner{ids_of_turn_, std::move(workspace)};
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
    // No UI thread was started, so a call that did ask would have waited for its limit and been
    // refused.
    EXPECT_EQ(approvals_count(), 0);
}

TEST_F(ApprovalsTest, ApprovedForTheSessionWaitsThenRemembersTheTool) {
    auto ui = decide_from_ui(db::ApprovalStatus::Approved, domain::DecisionScope::Session, false);
    auto verdict = decide("shell.exec", {{"command", "ls"}}, tools::RiskLevel::High);
    ui.join();
    ASSERT_TRUE(verdict.has_value()) << verdict.error().message();
    EXPECT_EQ(*verdict, ApprovalVerdict::Run);
    EXPECT_EQ(seen_status_, "waiting_approval");
    // The exact text can be compared because nlohmann::json writes object keys in sorted order.
    EXPECT_EQ(seen_request_, R"({"arguments":{"command":"ls"},"summary":"shell: ls","tool_name":"shell.exec"})");
    // The row has no tool call id even though the call itself carries "call_a".
    EXPECT_TRUE(seen_tool_call_null_);
    EXPECT_EQ(text_of(pool(), "SELECT risk_level FROM approvals"), "high");
    EXPECT_EQ(thread_status(), "running");
    EXPECT_TRUE(engine_->approvals->allows(owner(), "shell.exec"));

    // The kept consent lets the next call run without a new row.
    auto again = decide("shell.exec", {{"command", "pwd"}}, tools::RiskLevel::High);
    // The command differs from the approved one: the consent belongs to the tool's name, not to
    // its arguments. Nobody is there to answer, so running shows that nothing was asked.
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, ApprovalVerdict::Run);
    EXPECT_EQ(approvals_count(), 1);
}

TEST_F(ApprovalsTest, ServerWideDecisionCoversOtherToolsOfThatServerOnly) {
    // Servers "github" and "github__x" share the key "mcp__github__*".
    const auto create = mcp_adapter("srv-1", "github", "create_issue");
    const auto list = mcp_adapter("srv-1", "github", "list_issues");
    const auto other_server = mcp_adapter("srv-2", "github__x", "list_issues");
    auto ui = decide_from_ui(db::ApprovalStatus::Approved, domain::DecisionScope::Session, true);
    auto verdict = decide("mcp__github__create_issue", {{"title", "t"}}, tools::RiskLevel::Medium, &create);
    ui.join();
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(*verdict, ApprovalVerdict::Run);
    EXPECT_TRUE(engine_->approvals->allows(owner(), "mcp__github__*", "srv-1"));
    // The consent is stored under the server's pattern together with the id "srv-1", so a lookup
    // by the single tool's name finds nothing.
    EXPECT_FALSE(engine_->approvals->allows(owner(), "mcp__github__create_issue"));

    auto other = decide("mcp__github__list_issues", nlohmann::json::object(), tools::RiskLevel::Medium, &list);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(*other, ApprovalVerdict::Run);
    EXPECT_EQ(approvals_count(), 1);

    // The consent names its server, so a tool of the other server, or a name without a known
    // server, still asks.
    for (const tools::McpToolAdapter* tool : {&other_server, static_cast<const tools::McpToolAdapter*>(nullptr)}) {
        SCOPED_TRACE(tool ? "other server" : "no server");
        auto refuse = decide_from_ui(db::ApprovalStatus::Rejected, domain::DecisionScope::Once, false);
        // Both names start with "mcp__github__", so matching by name alone would let them through.
        // The first has the id "srv-2" and the second has no adapter and therefore no id, so
        // neither equals the stored "srv-1".
        auto asked = decide(tool ? "mcp__github__x__list_issues" : "mcp__github__list_issues",
                            nlohmann::json::object(), tools::RiskLevel::Medium, tool);
        refuse.join();
        ASSERT_TRUE(asked.has_value());
        EXPECT_EQ(*asked, ApprovalVerdict::Refuse);
    }
    // One row from the approved call and one from each of the two refused calls; the call to
    // list_issues on srv-1 added none.
    EXPECT_EQ(approvals_count(), 3);
}

TEST_F(ApprovalsTest, WorkspaceApprovalsGoToTheWhitelistWhichHoldsThem) {
    const std::string ws = workspace_.path().string();
    const auto echo = mcp_adapter("srv-1", "my__srv", "echo");
    const auto sum = mcp_adapter("srv-1", "my__srv", "get-sum");
    // The name "my" is a prefix of "my__srv", so the pattern for the longer name must not cover
    // this server.
    const auto short_name = mcp_adapter("srv-2", "my", "echo");
    struct Case {
        const char* label;
        std::string tool;
        const tools::McpToolAdapter* mcp;
        bool server_wide;
        std::string listed;
    };
    const std::vector<Case> cases{
        {"a tool", "shell.exec", nullptr, false, "shell.exec"},
        {"one MCP tool", "mcp__my__srv__echo", &echo, false, "mcp__my__srv__echo"},
        {"a whole server", "mcp__my__srv__echo", &echo, true, "mcp__my__srv__*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts every round from the same list. Otherwise the entry "mcp__my__srv__echo" from the
        // second case would let the third run without asking, and its UI thread would find nothing
        // to decide.
        ASSERT_TRUE(db::set_tool_whitelist(pool(), ws, {"file.read"}).has_value());
        auto ui = decide_from_ui(db::ApprovalStatus::Approved, domain::DecisionScope::Workspace, c.server_wide);
        auto verdict = decide(c.tool, {{"command", "ls"}}, tools::RiskLevel::High, c.mcp, ws);
        ui.join();
        ASSERT_TRUE(verdict.has_value());
        EXPECT_EQ(*verdict, ApprovalVerdict::Run);
        // The new name is added after the existing entry, which must survive. For the server-wide
        // case the pattern is listed instead of the tool.
        EXPECT_EQ(db::get_tool_whitelist(pool(), ws).value(), (std::vector<std::string>{"file.read", c.listed}));
        // Not kept in memory: the whitelist holds it, so a fresh cache (a restart) still runs it.
        EXPECT_FALSE(engine_->approvals->allows(owner(ws), c.tool));
        const int64_t rows = approvals_count();
        engine_->approvals = std::make_shared<ApprovalCache>();
        auto again = decide(c.tool, nlohmann::json::object(), tools::RiskLevel::High, c.mcp, ws);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, ApprovalVerdict::Run);
        EXPECT_EQ(approvals_count(), rows);
    }
    // The whole server's entry covers its other tools but not the server whose name is a prefix.
    auto other_tool = decide("mcp__my__srv__get-sum", nlohmann::json::object(), tools::RiskLevel::Medium, &sum, ws);
    ASSERT_TRUE(other_tool.has_value());
    EXPECT_EQ(*other_tool, ApprovalVerdict::Run);
    const int64_t before = approvals_count();
    {
        auto refuse = decide_from_ui(db::ApprovalStatus::Rejected, domain::DecisionScope::Once, false);
        auto asked = decide("mcp__my__echo", nlohmann::json::object(), tools::RiskLevel::Medium, &short_name, ws);
        refuse.join();
        ASSERT_TRUE(asked.has_value());
        EXPECT_EQ(*asked, ApprovalVerdict::Refuse);
        // The extra row shows that the refusal came from a question put to the user.
        EXPECT_EQ(approvals_count(), before + 1);
    }
    // Removing the name from the whitelist withdraws the consent; another workspace never had it.
    ASSERT_TRUE(db::set_tool_whitelist(pool(), ws, {"file.read"}).has_value());
    // The cache can't answer for either workspace: the last loop round replaced it with an empty
    // one, and no consent has been stored in it since.
    for (const std::optional<std::string>& where : {std::optional<std::string>(ws), std::optional<std::string>("/other")}) {
        auto refuse = decide_from_ui(db::ApprovalStatus::Rejected, domain::DecisionScope::Once, false);
        auto asked = decide("shell.exec", {{"command", "ls"}}, tools::RiskLevel::High, nullptr, where);
        refuse.join();
        ASSERT_TRUE(asked.has_value());
        EXPECT_EQ(*asked, ApprovalVerdict::Refuse);
    }

    // A whitelist that cannot be read asks and stays as it was, and the consent lasts until exit.
    ASSERT_TRUE(db::upsert_app_setting(pool(), "tool_whitelist:" + ws, "{broken").has_value());
    auto ui = decide_from_ui(db::ApprovalStatus::Approved, domain::DecisionScope::Workspace, false);
    auto kept = decide("file.write", {{"path", "a"}}, tools::RiskLevel::Medium, nullptr, ws);
    ui.join();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, ApprovalVerdict::Run);
    // The unreadable value must not be overwritten by a new list containing only this tool. The
    // consent goes to the cache instead, which the next check confirms.
    EXPECT_EQ(db::get_app_setting(pool(), "tool_whitelist:" + ws).value()->value, "{broken");
    EXPECT_TRUE(engine_->approvals->allows(owner(ws), "file.write"));
}

TEST_F(ApprovalsTest, OnceRejectedAndUndecidedOutcomes) {
    struct Case {
        const char* label;
        std::optional<db::ApprovalStatus> status;  // nothing: nobody decides
        domain::DecisionScope scope;
        ApprovalVerdict verdict;
    };
    // All cases use the same tool and owner in sequence, so each also tests its predecessor. The
    // second would not ask if "once" were remembered, and the fourth would not if a rejection for
    // the session were.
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
        // 20 seconds gives the UI thread time to answer; 60 ms keeps the case without a decision
        // short.
        engine_->approval_wait.limit = c.status ? milliseconds(20'000) : milliseconds(60);
        std::thread ui;
        if (c.status) ui = decide_from_ui(*c.status, c.scope, false);
        auto verdict = decide("file.write", {{"path", "a.txt"}}, tools::RiskLevel::Medium);
        // Without a decision no thread was started, and joining an empty std::thread throws. A
        // started one must be joined before it goes out of scope, or the program terminates.
        if (ui.joinable()) ui.join();
        ASSERT_TRUE(verdict.has_value());
        EXPECT_EQ(*verdict, c.verdict);
        EXPECT_EQ(approvals_count(), ++rows);  // every call asked anew
        // The thread's status returns to running after every outcome, including a wait that ran
        // out.
        EXPECT_EQ(thread_status(), "running");
        EXPECT_FALSE(engine_->approvals->allows(owner(), "file.write"));
    }
    // The undecided request stays pending.
    EXPECT_EQ(text_of(pool(), "SELECT status FROM approvals ORDER BY created_at_ms DESC, id DESC LIMIT 1"),
              "pending");
}

TEST_F(ApprovalsTest, RejectedAndCancelledCallsAreAnsweredAsRejected) {
    auto ui = decide_from_ui(db::ApprovalStatus::Rejected, domain::DecisionScope::Once, false);
    // Goes through the whole run of calls this time, so the refusal must become a tool result and
    // the command must not execute. The file "marker" would exist if it had.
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
            // The earlier request was already rejected, so a pending row can only be that of
            // "call_c". Waiting for it makes the cancellation arrive while the engine is asking
            // and not before.
            auto pending = db::list_pending_approvals(*pool, session_.id);
            if (pending && !pending->empty()) break;
            std::this_thread::sleep_for(milliseconds(5));
        }
        request_.cancel_token.cancel();
    });
    // The two calls show different answers for one cancellation: "call_c" was waiting for approval
    // and reads as rejected, while "call_d" comes after it and reads as cancelled. Both still get
    // a result, so no call is left unanswered.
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
