// A turn's tool phase on a real migrated store and a real temporary workspace: the workspace
// tools registered, the engine's approval polling shortened, events collected from the sink.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/approvals.hpp"
#include "agent/runtime.hpp"
#include "agent/session_event_log.hpp"
#include "agent/session_title.hpp"
#include "agent/tool_calls.hpp"
#include "db/conversation_seed.hpp"
#include "db/repository/run.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_root.hpp"
#include "tools/workspace_tools.hpp"

namespace kestrune::agent::test_support {

// Sets up a session with one turn and an AgentRuntime whose tool_runner is a real engine. A test
// passes calls to run_calls and then looks at the returned messages, the collected events and the
// database rows.
class ToolEngineTest : public test::conversation::ConversationStoreTest {
protected:
    void SetUp() override {
        ConversationStoreTest::SetUp();
        session_ = make_session("Tools");
        turn_ = make_turn(*session_.root_thread_id);
        ids_of_turn_ = TurnIds{session_.id, *session_.root_thread_id, turn_.id};

        auto registry = std::make_shared<tools::ToolRegistry>();
        tools::register_workspace_tools(*registry);
        runtime_.tools = registry;
        runtime_.pool = store_.shared_pool();
        runtime_.env = env_;
        runtime_.workspace_root = kestrune::test::workspace_root_at(workspace_.path());
        runtime_.sink = events_.sink();

        // The engine is fully configured before make_tool_call_runner receives it, so the runner
        // has file claims and wait times from its first call.
        engine_->file_claims = std::make_shared<tools::FileClaims>();
        engine_->approval_wait.poll_interval = std::chrono::milliseconds(5);
        // An approval wait may last 20 seconds but is polled every 5 ms, so a decision is noticed
        // quickly and a slow machine still has time.
        engine_->approval_wait.limit = std::chrono::milliseconds(20'000);
        runtime_.tool_runner = make_tool_call_runner(engine_);

        request_.session_id = session_.id;
        request_.thread_id = *session_.root_thread_id;
        request_.tool_grants = {"file.read", "file.stat", "file.write", "file.patch", "shell.exec"};
        request_.limits = TurnLimits{200000, 20000, 8, 12};
    }
    // Runs before the fixture's members are destroyed, so a title task still at work for this
    // session ends while the store exists.
    void TearDown() override { EXPECT_TRUE(wait_for_title_task(session_.id, std::chrono::milliseconds(15000))); }

    // The round points at tool_calls_, which lives in the fixture, so one count spans several
    // run_calls in the same test.
    core::Result<std::vector<provider::ModelMessage>> run_calls(std::vector<ToolCallRecord> calls) {
        ToolRound round{ids_of_turn_, std::move(calls), &tool_calls_};
        return runtime_.tool_runner(runtime_, request_, round);
    }

    std::vector<nlohmann::ordered_json> events_of(std::string_view type) { return events_.of(type); }

    int64_t approvals_count() { return test::conversation::count_rows(pool(), "SELECT COUNT(*) FROM approvals"); }
    std::string thread_status() {
        return test::conversation::text_of(pool(), "SELECT status FROM threads WHERE id = ?",
                                           {*session_.root_thread_id});
    }

    // Throws when the message has no parts or its first part is not a tool result. The reference
    // points into the message, so the message must outlive it.
    static const provider::part::ToolResult& result_part(const provider::ModelMessage& m) {
        return std::get<provider::part::ToolResult>(m.parts.at(0));
    }

    test::TempDir workspace_{"kestrune-tools-ws"};
    db::Session session_;
    db::Turn turn_;
    TurnIds ids_of_turn_;
    AgentRuntime runtime_;
    std::shared_ptr<ToolCallEngine> engine_ = std::make_shared<ToolCallEngine>();
    TurnRequest request_;
    uint32_t tool_calls_ = 0;
    SessionEventLog events_;
};

}  // namespace kestrune::agent::test_support
