// Usage, tool grants, diagnostics and maintenance through the real binary over the bridge, with
// the time zone of the process pinned: one turn against the kestrune-fake-provider program shows
// up in the usage reports and the CSV with the tokens its stream reported, the API key given to
// the provider never reaches the diagnostics bundle, and the store can be checked and backed up
// into a folder whose name holds an apostrophe.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "send_message_e2e_support.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop::usage_e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using send_e2e::call;
using send_e2e::FakeProviderProcess;

json ok(const test::AppProcess& app, std::string_view command, const json& args = json::object()) {
    return test::bridge_call_expect(app, command, args);
}

std::string error_of(const test::AppProcess& app, std::string_view command, const json& args) {
    return test::bridge_error(app, command, args);
}

TEST(UsageMaintenanceE2eTest, ReportsGrantsDiagnosticsAndBackupOverTheBridge) {
    FakeProviderProcess fake(json::array({send_e2e::streamed_text({"Hello", " there"})}));
    ASSERT_TRUE(fake.ok());
    test::TempDir out("kestrune-usage-e2e");
    test::AppProcessOptions options;
    options.env["TZ"] = "CET-1CEST,M3.5.0,M10.5.0/3";
    auto started = test::AppProcess::start(options);
    ASSERT_TRUE(started) << started.error().full_text();
    auto& app = **started;
    const auto catalogue = send_e2e::make_catalogue(app, fake);
    const json session = send_e2e::make_session(app, "Usage");
    ok(app, "send_message", send_e2e::send_input(session, "How much did this cost?"));

    // The stream reported 5 prompt and 3 completion tokens.
    const json overview = ok(app, "get_usage_overview", {{"startMs", nullptr}});
    EXPECT_EQ(overview["total_input_tokens"], 5);
    EXPECT_EQ(overview["total_output_tokens"], 3);
    EXPECT_EQ(overview["total_calls"], 1);
    ASSERT_EQ(overview["models"].size(), 1u) << overview;
    EXPECT_EQ(overview["models"][0]["model_id"], catalogue.model_id);
    EXPECT_EQ(overview["models"][0]["model_name"], "Fake model");
    ASSERT_EQ(overview["daily"].size(), 1u);
    const json daily = ok(app, "usage_daily", json::object());
    ASSERT_EQ(daily.size(), 1u);
    EXPECT_EQ(daily[0]["day"], overview["daily"][0]["day"]);
    EXPECT_EQ(daily[0]["call_count"], 1);
    EXPECT_EQ(ok(app, "get_usage_overview", {{"startMs", INT64_MAX}})["total_calls"], 0);

    const fs::path csv = out / "usage.csv";
    EXPECT_EQ(ok(app, "export_usage_csv", {{"path", " " + csv.string() + " "}}), 1);
    std::ifstream in(csv, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string header = "\xEF\xBB\xBFrecorded_at,model,input_tokens,output_tokens,cache_read_tokens,"
                               "cache_write_tokens,latency_ms\r\n";
    ASSERT_EQ(text.substr(0, header.size()), header);
    const std::string line = text.substr(header.size());
    EXPECT_EQ(line.substr(0, 10), daily[0]["day"].get<std::string>()) << line;
    EXPECT_NE(line.find(",Fake model,5,3,,,"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    EXPECT_EQ(error_of(app, "export_usage_csv", {{"path", out.path().string()}}), "path must be a file path");

    // The bundle as the maintenance screen asks for it, and with the run log.
    const json bundle = ok(app, "export_diagnostics", {{"includeSessions", true}, {"includeLogs", true}});
    EXPECT_EQ(bundle["provider_count"], 1);
    EXPECT_EQ(bundle["sessions"].size(), 1u);
    EXPECT_FALSE(bundle["run_events"].empty());
    EXPECT_EQ(bundle["model_calls"].size(), 1u);
    EXPECT_EQ(bundle["model_calls"][0]["input_tokens"], 5);
    EXPECT_EQ(bundle["redacted"], true);
    // The log file's last lines, the start of this run among them.
    ASSERT_TRUE(bundle["app_log"].is_array());
    EXPECT_LE(bundle["app_log"].size(), 200u);
    EXPECT_NE(bundle["app_log"].dump().find("Kestrune starting"), std::string::npos) << bundle["app_log"];
    EXPECT_EQ(bundle.dump().find("sk-e2e-send"), std::string::npos);
    EXPECT_EQ(bundle.dump().find("How much did this cost"), std::string::npos) << "no message content";

    // The sent message made the agent "Default" (its id is in the run's first event); grants by
    // an upper-case id.
    std::string agent_id;
    for (const auto& e : bundle["run_events"])
        if (e["event_type"] == "run.started") agent_id = e["payload"].value("agent_id", "");
    ASSERT_FALSE(agent_id.empty()) << bundle["run_events"];
    for (auto& c : agent_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ok(app, "grant_tool", {{"agentId", agent_id}, {"toolName", "agent.delegate"}}), nullptr);
    const json grants = ok(app, "list_tool_grants", {{"agentId", agent_id}});
    EXPECT_NE(std::find(grants.begin(), grants.end(), json("agent.delegate")), grants.end()) << grants;
    EXPECT_EQ(ok(app, "revoke_tool", {{"agentId", agent_id}, {"toolName", "agent.delegate"}}), nullptr);
    EXPECT_EQ(error_of(app, "list_tool_grants", {{"agentId", "abc"}}), "invalid length: found 3");

    // Maintenance.
    const json stats = ok(app, "db_stats");
    EXPECT_EQ(stats["session_count"], 1);
    EXPECT_EQ(stats["item_count"], 2);
    EXPECT_EQ(ok(app, "db_integrity_check"), "ok");
    EXPECT_EQ(ok(app, "db_vacuum"), nullptr);
    fs::create_directories(out / "it's a backup");
    const fs::path backup = out / "it's a backup" / "kestrune.sqlite3";
    EXPECT_EQ(ok(app, "db_backup", {{"destPath", backup.string()}}), nullptr);
    EXPECT_GT(fs::file_size(backup), 0u);
    EXPECT_EQ(error_of(app, "db_backup", {{"destPath", backup.string()}}), "output file already exists");
    EXPECT_EQ(ok(app, "cleanup_old_data", json::object()), 0);
    EXPECT_EQ(error_of(app, "cleanup_old_data", {{"maxAgeDays", -1}}).find(
                  "invalid args `maxAgeDays` for command `cleanup_old_data`: "),
              0u);
}

}  // namespace
}  // namespace kestrune::desktop::usage_e2e
