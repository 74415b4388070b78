// mcp_call_tool through the real binary's bridge, in both of its forms: a caller waiting on its
// connection and a page whose reply comes on its event stream. Many calls in flight at once from
// both, each answered with its own result; a server that is not running and a call that runs out
// of time fail with the command's texts in either form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <string>
#include <vector>

#include "bridge_test_client.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/fake_mcp.hpp"

namespace kestrune::desktop {
namespace mcp_call_e2e {

using nlohmann::json;
using namespace std::chrono_literals;

json call_args(const std::string& server, const std::string& tool, const json& arguments) {
    return {{"serverId", server}, {"toolName", tool}, {"arguments", arguments}};
}

std::string text_of(const json& result) {
    if (!result.is_object() || !result.contains("content")) return result.dump();
    return result["content"][0].value("text", "");
}

TEST(McpCallE2eTest, WaitingCallersAndPagesEachGetTheirOwnAnswer) {
    auto app = test::start_app();
    ASSERT_TRUE(app);
    const json server = {{"id", "fake"},
                         {"name", "fake"},
                         {"transport", {{"kind", "stdio"}}},
                         {"command", test::fake_mcp_program()},
                         {"timeout_ms", 1000}};
    test::bridge_call_expect(*app, "mcp_add_server", {{"config", server}});
    ASSERT_TRUE(test::bridge_call_expect(*app, "mcp_start_server", {{"id", "fake"}, {"confirmed", true}}).is_array());

    test::EventStreamReader page(app->port(), app->token(), "page");
    ASSERT_TRUE(page.wait_open());
    // Four callers waiting on their own connections and four page calls at a time, twenty rounds.
    constexpr int kCallers = 4;
    constexpr int kRounds = 20;
    std::vector<std::future<std::vector<std::string>>> waiting;
    for (int c = 0; c < kCallers; ++c) {
        waiting.push_back(std::async(std::launch::async, [&app, c] {
            std::vector<std::string> wrong;
            for (int i = 0; i < kRounds; ++i) {
                const std::string message = "w" + std::to_string(c) + "-" + std::to_string(i);
                auto [status, body] =
                    test::bridge_call(*app, "mcp_call_tool", call_args("fake", "echo", {{"message", message}}));
                if (status != 200 || text_of(body) != "Echo: " + message) wrong.push_back(body.dump());
            }
            return wrong;
        }));
    }
    std::vector<std::string> page_wrong;
    for (int i = 0; i < kRounds; ++i) {
        for (int c = 0; c < kCallers; ++c) {
            const std::string id = "p" + std::to_string(c) + "-" + std::to_string(i);
            const auto accepted = test::invoke(app->port(), app->token(), "mcp_call_tool",
                                               call_args("fake", "echo", {{"message", id}}).dump(), id, "page");
            EXPECT_EQ(accepted.status, 202) << accepted.body;
        }
        for (int c = 0; c < kCallers; ++c) {
            const std::string id = "p" + std::to_string(c) + "-" + std::to_string(i);
            const auto reply = page.wait_reply(id, 30s);
            if (!reply || !reply->value("ok", false) || text_of((*reply)["value"]) != "Echo: " + id)
                page_wrong.push_back(reply ? reply->dump() : "no reply to " + id);
        }
    }
    EXPECT_TRUE(page_wrong.empty()) << page_wrong.front();
    for (auto& f : waiting) {
        const auto wrong = f.get();
        EXPECT_TRUE(wrong.empty()) << wrong.front();
    }

    // Failures read the same in both forms.
    EXPECT_EQ(test::bridge_error(*app, "mcp_call_tool", call_args("other", "echo", nullptr)), "server not started");
    EXPECT_EQ(test::bridge_error(*app, "mcp_call_tool", call_args("fake", "slow", {{"ms", 5000}})),
              "tools/call timed out after 1000ms");
    ASSERT_EQ(test::invoke(app->port(), app->token(), "mcp_call_tool", call_args("other", "echo", nullptr).dump(),
                           "not-started", "page")
                  .status,
              202);
    const auto refused = page.wait_reply("not-started", 30s);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->value("ok", true));
    EXPECT_EQ(refused->value("error", ""), "server not started");
    ASSERT_EQ(test::invoke(app->port(), app->token(), "mcp_call_tool", call_args("fake", "slow", {{"ms", 5000}}).dump(),
                           "late", "page")
                  .status,
              202);
    const auto late = page.wait_reply("late", 30s);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->value("error", ""), "tools/call timed out after 1000ms");
    EXPECT_EQ(app->stop(), 0);
}

}  // namespace mcp_call_e2e
}  // namespace kestrune::desktop
