// Route simulation through the real binary: a model made over the bridge becomes the default
// agent's model, and the dry run for a message with an image is answered over the bridge as the
// interface would receive it.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <string>

#include "send_message_e2e_support.hpp"
#include "support/bridge_call.hpp"

namespace kestrune::desktop::send_e2e {
namespace {

// The first text column of the first row of `sql` in the binary's store, or "".
std::string route_e2e_text(const AppProcess& app, const std::string& sql) {
    sqlite3* db = nullptr;
    const auto file = app.data_root() / "kestrune.sqlite3";
    std::string out;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            if (const auto* text = sqlite3_column_text(stmt, 0)) out = reinterpret_cast<const char*>(text);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
}

TEST(RoutingE2eTest, TheDryRunOfAnImageMessageAnswersOverTheBridge) {
    auto started = kestrune::test::start_app();
    ASSERT_TRUE(started);
    const auto& app = *started;

    const json provider = make_provider(app, {{"name", "Remote"}, {"base_url", "http://127.0.0.1:9/v1"}});
    ASSERT_FALSE(provider.is_null());
    const json model = make_model(app, provider, "text-only", "Text only");
    ASSERT_FALSE(model.is_null());
    // The first model brings the default agent along; it is the source of the message.
    const std::string agent_id = route_e2e_text(app, "SELECT id FROM agents WHERE name = 'Default'");
    ASSERT_FALSE(agent_id.empty());
    ASSERT_EQ(route_e2e_text(app, "SELECT default_model_id FROM agents WHERE id = '" + agent_id + "'"),
              model["id"].get<std::string>());

    const json args = {
        {"sourceAgentId", agent_id},
        {"messages",
         {{{"role", "user"},
           {"parts",
            {{{"type", "text"}, {"text", "What is in this picture?"}},
             {{"type", "image_base64"}, {"mime_type", "image/png"}, {"data", "iVBORw0KGgo="}}}}}}},
    };
    const std::string ask =
        R"(Missing capabilities ["vision.input"] but no route configured. Please add a route for these capabilities.)";
    auto [status, reply] = call(app, "simulate_route", args);
    ASSERT_EQ(status, 200) << reply;
    const json expected = {
        {"required_capabilities", {"text_generate", "vision_input"}},
        {"decision", {{"kind", "ask_user"}, {"message", ask}}},
        {"evaluated_rules", json::array()},
        {"candidates", json::array()},
        {"diagnostics",
         {R"(source agent model supports: ["streaming", "text.generate"])",
          R"(required capabilities: ["text.generate", "vision.input"])",
          R"(missing capabilities on source agent: ["vision.input"])",
          R"(decision: {"kind":"ask_user","message":)" + json(ask).dump() + "}"}},
    };
    EXPECT_EQ(reply, expected);

    // Once the model is declared able to see, the agent answers the same message itself.
    auto [cs, declared] = call(app, "set_model_capability",
                               {{"modelId", model["id"]}, {"capability", "vision.input"}, {"supportLevel", "supported"}});
    ASSERT_EQ(cs, 200) << declared;
    auto [again_status, again] = call(app, "simulate_route", args);
    ASSERT_EQ(again_status, 200) << again;
    EXPECT_EQ(again["decision"], (json{{"kind", "handle_directly"}}));
    EXPECT_EQ(again["diagnostics"].back(), "source agent has all required capabilities");

    auto [es, error] = call(app, "classify_route_error", {{"error", "HTTP 429 Too Many Requests"}, {"currentRetry", 1}});
    ASSERT_EQ(es, 200) << error;
    EXPECT_EQ(error, (json{{"action", "retry"}, {"delay_ms", 5000}}));
    auto [bs, bad] = call(app, "simulate_route", {{"sourceAgentId", "nope"}, {"messages", json::array()}});
    EXPECT_EQ(bs, 400) << bad;
}

}  // namespace
}  // namespace kestrune::desktop::send_e2e
