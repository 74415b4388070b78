/*
 * These tests follow a delegation from a parent turn to a child agent and back. The delegate
 * handler checks the arguments, the depth and the chain of agents, asks a resolver for the
 * target's provider and settings, and then a child thread runs its own turn. The result returns
 * both as the tool's output and as an agent message on the parent thread. Some tests call the
 * handler directly, one goes through the tool engine, and others build a SubagentRequest
 * themselves to start at run_subagent(). Child answers must be queued on child_provider_ before
 * the run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/subagent.hpp"
#include "agent/tool_engine_fixture.hpp"
#include "support/scripted_provider.hpp"

namespace kestrune::agent {
namespace {

using test::conversation::count_rows;
using test::conversation::text_of;

// These have to be well-formed UUIDs, since the handler refuses any other target id. The first is
// the delegating agent, the second the usual target, and the third an agent further up the chain.
constexpr const char* kSelfAgent = "0190a000-0000-7000-8000-0000000000a1";
constexpr const char* kTargetAgent = "0190a000-0000-7000-8000-0000000000a2";
constexpr const char* kAncestorAgent = "0190a000-0000-7000-8000-0000000000a3";

class SubagentTest : public test_support::ToolEngineTest {
protected:
    // The base setup runs first because the lines after it change the runtime, request and engine
    // it prepares. The tool is both granted to the request and approved for the session, so a
    // delegation needs no decision in mid-call.
    void SetUp() override {
        ToolEngineTest::SetUp();
        runtime_.settings.agent_id = kSelfAgent;
        request_.settings.agent_id = kSelfAgent;
        request_.tool_grants.push_back("agent.delegate");
        engine_->approvals->grant(ApprovalOwner{ids_of_turn_, std::nullopt}, domain::DecisionScope::Session, "agent.delegate");
        // Child threads name their agent, so the agents exist in the store.
        for (const char* id : {kSelfAgent, kTargetAgent, kAncestorAgent}) {
            auto added = pool().execute(
                "INSERT INTO agents (id,name,role,is_orchestrator,enabled,created_at_ms,updated_at_ms) VALUES "
                "(?,?,'coder',0,1,1,1)",
                {std::string(id), std::string("agent ") + id});
            ASSERT_TRUE(added.has_value()) << added.error().full_text();
        }
    }

    // A resolver answering with the child's scripted provider; counts its calls.
    DelegationResolver resolver() {
        return [this](std::string_view target) -> core::Result<ResolvedTarget> {
            ++resolver_calls_;
            if (fail_resolver_) return core::fail(std::string("agent ") + std::string(target) + " is disabled");
            ResolvedTarget t;
            t.provider_client = child_provider_;
            t.api_key = "sk-child";
            t.model_key = "child-model";
            t.settings.agent_id = std::string(target);
            t.settings.provider_name = "scripted";
            return t;
        };
    }
    // Calls the handler without the engine, so a refusal is seen as the raw tool output. The
    // resolver may be null, which one test relies on.
    tools::ToolOutput delegate(const nlohmann::json& args, DelegationResolver r) {
        return make_delegate_handler(std::move(r))(runtime_, request_, ids_of_turn_, args);
    }

    // Kept apart from the parent's model, so the calls recorded here are the child's alone.
    std::shared_ptr<test::ScriptedProvider> child_provider_ = std::make_shared<test::ScriptedProvider>();
    std::atomic<int> resolver_calls_{0};
    bool fail_resolver_ = false;
};

// Each refusal has its own message, and the cases also fix which one wins when several apply.
TEST_F(SubagentTest, RefusalsInTheirOrder) {
    const std::string max_task(20000, 'x');
    struct Case {
        const char* label;
        nlohmann::json args;
        uint32_t depth;
        std::vector<std::string> chain;
        std::string error;
    };
    // The cases with a bad target or task also have depth 5, which is over the limit, yet the
    // argument error is the one reported: arguments are checked before depth. The blank task
    // includes an ideographic space, so blankness is not limited to ASCII. The long task has
    // 20,001 characters, one more than allowed.
    const std::vector<Case> cases{
        {"not an object", nlohmann::json::array({1}), 0, {}, "agent.delegate arguments must be an object"},
        {"no target", {{"task_content", "x"}}, 5, {}, "target_agent_id must be a UUID"},
        {"bad target", {{"target_agent_id", "agent-7"}, {"task_content", "x"}}, 5, {}, "target_agent_id must be a UUID"},
        {"no task", {{"target_agent_id", kTargetAgent}}, 5, {},
         "task_content is required and limited to 20,000 characters"},
        {"blank task", {{"target_agent_id", kTargetAgent}, {"task_content", " \t\xE3\x80\x80\n"}}, 5, {},
         "task_content is required and limited to 20,000 characters"},
        {"long task", {{"target_agent_id", kTargetAgent}, {"task_content", max_task + "y"}}, 5, {},
         "task_content is required and limited to 20,000 characters"},
        {"depth 3", {{"target_agent_id", kTargetAgent}, {"task_content", "x"}}, 3, {}, "delegation max_depth exceeded"},
        {"self", {{"target_agent_id", kSelfAgent}, {"task_content", "x"}}, 0, {}, "delegation cycle detected"},
        {"ancestor", {{"target_agent_id", kAncestorAgent}, {"task_content", "x"}}, 1, {kAncestorAgent},
         "delegation cycle detected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        request_.settings.delegation_depth = c.depth;
        request_.settings.ancestor_chain = c.chain;
        auto out = delegate(c.args, resolver());
        EXPECT_FALSE(out.success);
        // A refusal still carries an output value, a JSON null, and the reason is found only in
        // the error text.
        EXPECT_TRUE(out.output->is_null());
        EXPECT_EQ(out.error, c.error);
    }
    // None of the refusals got as far as the resolver, so no target is looked up for a call that
    // cannot run.
    EXPECT_EQ(resolver_calls_, 0);

    // The last case left depth 1 and an ancestor behind; the checks below start again from a
    // top-level turn.
    request_.settings.delegation_depth = 0;
    request_.settings.ancestor_chain.clear();
    auto no_resolver = delegate({{"target_agent_id", kTargetAgent}, {"task_content", "x"}}, nullptr);
    EXPECT_EQ(no_resolver.error, "delegation resolver unavailable");

    // 20000 characters pass although they take 60000 bytes; the resolver's error is reported.
    std::string wide;
    for (int i = 0; i < 20000; ++i) wide += "\xE2\x82\xAC";
    fail_resolver_ = true;
    auto resolved_fail = delegate({{"target_agent_id", kTargetAgent}, {"task_content", wide}}, resolver());
    EXPECT_EQ(resolver_calls_, 1);
    EXPECT_EQ(resolved_fail.error, std::string("agent ") + kTargetAgent + " is disabled");
    // The target is resolved before the child thread is created, so a failed lookup leaves no
    // thread row.
    EXPECT_EQ(count_rows(pool(), "SELECT COUNT(*) FROM threads WHERE kind = 'subagent'"), 0);
}

TEST_F(SubagentTest, DelegateCallRunsAChildTurnAndReportsBack) {
    engine_->delegate = make_delegate_handler(resolver());
    // Depth 2 is the deepest level that may still delegate: the child runs at 2 + 1 = 3, the value
    // expected in the output below.
    request_.settings.delegation_depth = 2;
    request_.settings.ancestor_chain = {kAncestorAgent};
    // The text comes in two pieces, and the result must hold them joined as "child answer".
    child_provider_->push_stream(test::ScriptedStream::text({"child ", "answer"}));

    auto answers = run_calls({{"call_d", "agent.delegate",
                               nlohmann::json{{"target_agent_id", kTargetAgent}, {"task_content", "summarise"}}}});
    ASSERT_TRUE(answers.has_value()) << answers.error().message();
    const auto& part = result_part((*answers)[0]);
    ASSERT_FALSE(part.is_error) << part.content;
    auto output = nlohmann::json::parse(part.content);
    EXPECT_EQ(output["text"], "child answer");
    EXPECT_EQ(output["delegation_depth"], 3);
    const std::string child_thread = output["thread_id"];

    EXPECT_EQ(text_of(pool(), "SELECT parent_thread_id FROM threads WHERE id = ?", {child_thread}),
              *session_.root_thread_id);
    // One string checks three columns at once: the thread's kind, its final status and the agent
    // it ran as.
    EXPECT_EQ(text_of(pool(), "SELECT kind || '/' || status || '/' || agent_id FROM threads WHERE id = ?",
                      {child_thread}),
              std::string("subagent/completed/") + kTargetAgent);
    // The report is looked up on the parent's thread and turn, not the child's, so the parent
    // conversation keeps the answer and where it came from.
    auto report = nlohmann::json::parse(text_of(
        pool(), "SELECT content_json FROM items WHERE kind = 'agent_message' AND thread_id = ? AND turn_id = ?",
        {*session_.root_thread_id, turn_.id}));
    EXPECT_EQ(report["text"], "child answer");
    EXPECT_EQ(report["source_agent_id"], kTargetAgent);
    EXPECT_EQ(report["source_thread_id"], child_thread);

    // The child ran with the delegate limits and asked its own model once.
    ASSERT_EQ(child_provider_->call_count(), 1u);
    // The key came from the resolver, which shows that the child uses the target's credentials.
    EXPECT_EQ(child_provider_->calls()[0].api_key, "sk-child");
}

// The depth limit must also hold for a call made by the child's own model, and the refusal must
// not end the child's turn.
TEST_F(SubagentTest, ChildAtDepthThreeCannotDelegateFurther) {
    // The child model tries to delegate again; its turn is at depth 3 and is refused.
    child_provider_->push_stream(test::ScriptedStream::tool_call(
        "call_deep", "agent.delegate", {{"target_agent_id", kAncestorAgent}, {"task_content", "deeper"}}));
    // The second stream answers the request that follows the refused tool call. Both have to be
    // queued in this order, as the child asks its model twice.
    child_provider_->push_stream(test::ScriptedStream::text({"gave up"}));
    SubagentRequest sub;
    sub.settings.agent_id = kTargetAgent;
    // Set by hand, since run_subagent() is called directly and no parent handler has counted the
    // depth up.
    sub.settings.delegation_depth = 3;
    sub.settings.provider_name = "scripted";
    // The request holds only a pointer, so the runtime must live until the run has ended.
    sub.runtime = &runtime_;
    sub.task_content = "go deeper";
    sub.provider_client = child_provider_;
    // With the tool granted, the refusal can be traced to the depth and not to a missing grant.
    sub.tool_grants = {"agent.delegate"};
    sub.session_id = session_.id;
    sub.parent_thread_id = *session_.root_thread_id;
    sub.parent_turn_id = turn_.id;
    sub.target_agent_id = kTargetAgent;
    engine_->delegate = make_delegate_handler(resolver());
    auto run = run_subagent(sub);
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->text, "gave up");
    EXPECT_EQ(resolver_calls_, 0);
    // The refusal is stored as a tool result on the child's thread, where its model can read it
    // before giving up.
    EXPECT_EQ(text_of(pool(),
                      "SELECT json_extract(content_json, '$.error') FROM items WHERE kind = 'tool_result' "
                      "AND thread_id = ?",
                      {run->thread_id}),
              "delegation max_depth exceeded");
}

// A provider error in the child becomes a failed run for the caller, a failed thread and a failed
// report.
TEST_F(SubagentTest, FailedChildTurnFailsTheRunWithARedactedReport) {
    // The error text contains a key-like string on purpose, so the last check can tell whether the
    // stored report repeats it.
    child_provider_->push_stream(test::ScriptedStream::fails(
        provider::ProviderCallError::authentication("upstream refused api_key=sk-abcdefghijklmnopqrstuvwxyz0123456789")));
    SubagentRequest sub;
    sub.settings.provider_name = "scripted";
    sub.runtime = &runtime_;
    sub.task_content = "work";
    sub.provider_client = child_provider_;
    sub.session_id = session_.id;
    sub.parent_thread_id = *session_.root_thread_id;
    sub.parent_turn_id = turn_.id;
    sub.target_agent_id = kTargetAgent;
    auto run = run_subagent(sub);
    ASSERT_FALSE(run.has_value());
    // The message names the target agent first, so a caller with several children can tell which
    // one failed.
    EXPECT_TRUE(run.error().message().starts_with(std::string("subagent ") + kTargetAgent + " failed: "))
        << run.error().message();
    EXPECT_EQ(text_of(pool(), "SELECT status FROM threads WHERE kind = 'subagent'"), "failed");
    // A failed child still reports to its parent, with an "error" field and the agent's id.
    auto report = nlohmann::json::parse(
        text_of(pool(), "SELECT content_json FROM items WHERE kind = 'agent_message' AND status = 'failed'"));
    EXPECT_EQ(report["source_agent_id"], kTargetAgent);
    EXPECT_EQ(report["error"].get<std::string>().find("sk-abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::agent
