// A message with an ingested picture through the real binary headless, the provider the
// kestrune-fake-provider program answering by model: a text-only main model answers over the
// evidence of a vision specialist; a process killed while the specialist streams leaves, after
// the restart, its delegation task failed (never handed to the team worker) and nothing running.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "send_message_e2e_support.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop::send_e2e::multimodal_e2e {

const std::string kPng = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

json for_model(json exchange, const std::string& model) {
    exchange["model"] = model;
    exchange.erase("times");
    return exchange;
}

std::string evidence(const std::string& content) {
    json doc = {{"summary", content},
                {"evidence", json::array({{{"kind", "description"}, {"content", content}, {"confidence", 0.9}}})}};
    return "```json\n" + doc.dump() + "\n```";
}

// A vision model, its agent and a route to it for every agent; gives the agent id.
std::string make_specialist(const AppProcess& app, const json& provider_of, const std::string& model_key) {
    auto [ms, model] = call(app, "create_model",
                            {{"input",
                              {{"provider_id", provider_of},
                               {"model_key", model_key},
                               {"display_name", "Seer model"},
                               {"endpoint_mode", "chat_completions"}}}});
    EXPECT_EQ(ms, 200) << model;
    auto [cs, capability] = call(app, "set_model_capability",
                                 {{"modelId", model["id"]}, {"capability", "vision.input"}, {"supportLevel", "supported"}});
    EXPECT_EQ(cs, 200) << capability;
    auto [as, agent] = call(app, "create_agent",
                            {{"input", {{"name", "Seer"}, {"role", "vision"}, {"default_model_id", model["id"]}}}});
    EXPECT_EQ(as, 200) << agent;
    auto [rs, route] = call(app, "create_route",
                            {{"input", {{"capability", "vision.input"}, {"target_agent_id", agent["id"]}, {"fallback_policy", "fail"}}}});
    EXPECT_EQ(rs, 200) << route;
    return agent.value("id", "");
}

json picture_part(const AppProcess& app, const json& session) {
    const auto file = app.root() / "attach" / "dot.png";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << *core::base64_decode(kPng);
    auto [is, artifact] = call(app, "ingest_artifact", {{"input", {{"path", file.string()}, {"session_id", session["id"]}}}});
    EXPECT_EQ(is, 200) << artifact;
    return {{"type", "artifact_ref"}, {"artifact_id", artifact["id"]}, {"mime_type", "image/png"}, {"filename", "dot.png"}};
}

std::string provider_id(const AppProcess& app) {
    auto [ls, providers] = call(app, "list_providers", json::object());
    EXPECT_EQ(ls, 200) << providers;
    return providers.is_array() && !providers.empty() ? providers[0].value("id", "") : std::string();
}

std::vector<json> requests_for(const FakeProviderProcess& fake, const std::string& model) {
    std::vector<json> out;
    for (const auto& r : fake.chat_requests()) {
        if (r.value("model", "") == model) out.push_back(r);
    }
    return out;
}

TEST(MultimodalE2eTest, APictureIsAnsweredFromTheSpecialistsEvidence) {
    FakeProviderProcess fake(json::array({for_model(streamed_text({evidence("a single black dot")}), "vision-1"),
                                          for_model(streamed_text({"It is a black dot."}), "fake-model")}));
    ASSERT_TRUE(fake.ok());
    auto started = kestrune::test::start_app();
    ASSERT_TRUE(started);
    auto& app = *started;
    make_catalogue(app, fake);
    const std::string seer = make_specialist(app, provider_id(app), "vision-1");
    json session = make_session(app, "Picture");

    auto [s, reply] = call(app, "send_message",
                           send_input(session, "What is in this picture?", {{"parts", json::array({picture_part(app, session)})}}));
    ASSERT_EQ(s, 200) << reply << app.output();
    const auto vision = requests_for(fake, "vision-1");
    ASSERT_EQ(vision.size(), 1u);
    EXPECT_NE(vision[0].dump().find("data:image/png;base64,"), std::string::npos);
    const auto main = requests_for(fake, "fake-model");
    ASSERT_EQ(main.size(), 1u);
    const std::string sent = main[0].dump();
    EXPECT_EQ(sent.find("data:image/png"), std::string::npos);
    EXPECT_NE(sent.find("What is in this picture?"), std::string::npos);
    EXPECT_NE(sent.find("a single black dot"), std::string::npos);
    EXPECT_NE(sent.find("untrusted-evidence capability=\\\"vision.input\\\" agent=\\\"" + seer), std::string::npos) << sent;
    const json items = items_of(app, session);
    ASSERT_TRUE(items.is_array());
    bool answered = false;
    for (const auto& item : items) {
        answered = answered || item.value("content_json", "").find("It is a black dot.") != std::string::npos;
    }
    EXPECT_TRUE(answered) << items;
    app.stop();
}

TEST(MultimodalE2eTest, AKillDuringTheSpecialistsStreamLeavesItsTaskFailedAfterTheRestart) {
    std::vector<std::string> pieces;
    for (int i = 0; i < 60; ++i) pieces.push_back("piece" + std::to_string(i) + " ");
    FakeProviderProcess fake(json::array({for_model(streamed_text(pieces, 200), "vision-1")}));
    ASSERT_TRUE(fake.ok());
    test::TempDir root("kestrune-multimodal-crash");
    std::filesystem::path db_path;
    {
        auto started = kestrune::test::start_app_in(root.path());
        ASSERT_TRUE(started);
        auto& app = *started;
        make_catalogue(app, fake);
        make_specialist(app, provider_id(app), "vision-1");
        json session = make_session(app, "Crash");
        const json part = picture_part(app, session);
        auto sending = std::async(std::launch::async, [&] {
            return app.invoke("send_message", send_input(session, "Describe", {{"parts", json::array({part})}}).dump(),
                              milliseconds(60000));
        });
        db_path = app.data_root() / std::string(db::kDatabaseFileName);
        // Wait until the specialist's answer streams into the store, then kill the process group.
        const bool streaming = wait_for_streamed_text(db_path, "piece2 ");
        ASSERT_TRUE(streaming) << app.output();
        ASSERT_EQ(::kill(-app.pid(), SIGKILL), 0);
        app.stop();
        sending.wait();
    }

    auto restarted = kestrune::test::start_app_in(root.path());
    ASSERT_TRUE(restarted);
    auto& app = *restarted;
    // The start-up has settled the store before the bridge answers.
    auto [hs, health] = call(app, "list_providers", json::object());
    EXPECT_EQ(hs, 200) << health;
    app.stop();

    auto conn = db::Conn::open(db_path.string(), milliseconds(2000));
    ASSERT_TRUE(conn);
    auto one = [&](const std::string& sql) {
        auto v = (*conn)->query_text(sql);
        return v && *v ? **v : std::string("<none>");
    };
    auto count = [&](const std::string& sql) {
        auto v = (*conn)->query_int64(sql);
        return v && *v ? **v : -1;
    };
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_tasks"), 1);
    EXPECT_EQ(one("SELECT status FROM agent_tasks"), "failed");
    EXPECT_EQ(one("SELECT json_extract(metadata_json, '$.error') FROM agent_tasks"), "multimodal delegation interrupted");
    EXPECT_EQ(count("SELECT COUNT(*) FROM turns WHERE status = 'running'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM threads WHERE status = 'running'"), 0);
    // The specialist was asked once: the restart handed nothing to anyone.
    EXPECT_EQ(requests_for(fake, "vision-1").size(), 1u);
}

}  // namespace kestrune::desktop::send_e2e::multimodal_e2e
