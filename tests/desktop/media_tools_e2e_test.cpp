// The media evidence tools in a real turn: the real binary headless, an agent granted media.asr
// and media.ocr, and the kestrune-fake-provider's model calling them. Read-only calls run without
// an approval; the stored tool results carry the normalised evidence and the refusal text, and the
// model is told both.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "send_message_e2e_support.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop::media_e2e {
namespace {

// Qualified: other tests of this program define helpers of the same names in kestrune::desktop.
namespace se = send_e2e;
using nlohmann::json;

json ok(const test::AppProcess& app, std::string_view command, const json& args = json::object()) {
    auto [status, value] = se::call(app, command, args);
    EXPECT_EQ(status, 200) << command << " " << value;
    return value;
}

// The stored tool results of a session, in order, their content parsed.
std::vector<json> tool_results(const test::AppProcess& app, const json& session) {
    std::vector<json> out;
    for (const auto& item : se::items_of(app, session)) {
        if (item.value("kind", "") == "tool_result") out.push_back(json::parse(item["content_json"].get<std::string>()));
    }
    return out;
}

// The tool messages of the last chat request, by call id.
std::map<std::string, std::string> tool_messages(const json& logged_request) {
    json body = logged_request.contains("body") ? logged_request["body"] : json();
    if (body.is_string()) body = json::parse(body.get<std::string>(), nullptr, false);
    std::map<std::string, std::string> out;
    for (const auto& m : body.value("messages", json::array())) {
        if (m.value("role", "") == "tool" && m["content"].is_string()) out[m.value("tool_call_id", "")] = m["content"];
    }
    return out;
}

TEST(MediaToolsE2eTest, GrantedMediaToolsRunInATurnWithoutApproval) {
    se::FakeProviderProcess fake(json::array({se::streamed_text({"Ready."})}));
    ASSERT_TRUE(fake.ok());
    auto started = kestrune::test::start_app();
    ASSERT_TRUE(started);
    auto& app = *started;
    se::make_catalogue(app, fake);
    const json session = se::make_session(app, "Media evidence");
    // In a workspace folder (without one every call waits for approval, reading ones included).
    test::TempDir workspace("kestrune-media-e2e-ws");
    const json in_workspace = {{"workspace_path", workspace.path().string()}};

    // The first message makes the agent "Default"; its id is in the run's first event.
    ASSERT_EQ(se::call(app, "send_message", se::send_input(session, "Hello", in_workspace)).first, 200);
    const json bundle = ok(app, "export_diagnostics", {{"includeSessions", true}, {"includeLogs", true}});
    std::string agent_id;
    for (const auto& e : bundle["run_events"])
        if (e["event_type"] == "run.started") agent_id = e["payload"].value("agent_id", "");
    ASSERT_FALSE(agent_id.empty()) << bundle;
    for (const char* tool : {"media.asr", "media.ocr"})
        EXPECT_EQ(ok(app, "grant_tool", {{"agentId", agent_id}, {"toolName", tool}}), nullptr);

    const std::string artifact = "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B";
    const json asr_args = {{"artifact_id", artifact},
                           {"language", "en"},
                           {"segments",
                            {{{"text", " Mind the gap "}, {"start_ms", 0}, {"end_ms", 1200}, {"confidence", 0.9},
                              {"speaker", "A"}}}}};
    const json ocr_args = {{"artifact_id", artifact}, {"blocks", {{{"text", "EXIT"}, {"bbox", {0, 0, 1, 1.5}}}}}};
    ASSERT_TRUE(fake.swap(json::array({se::streamed_tool_call("media.asr", asr_args, "call_asr"),
                                       se::streamed_tool_call("media.ocr", ocr_args, "call_ocr"),
                                       se::streamed_text({"The clip says mind the gap."})})));
    // No approval is asked for: the message completes on its own.
    auto [status, reply] =
        se::call(app, "send_message", se::send_input(session, "What does the clip say?", in_workspace));
    ASSERT_EQ(status, 200) << reply;
    EXPECT_TRUE(ok(app, "list_pending_approvals", {{"sessionId", session["id"]}}).empty());

    const auto results = tool_results(app, session);
    ASSERT_EQ(results.size(), 2u);
    const json& asr = results[0];
    EXPECT_EQ(asr["name"], "media.asr");
    EXPECT_EQ(asr["success"], true);
    EXPECT_TRUE(asr["error"].is_null());
    EXPECT_EQ(asr["output"].dump(),
              R"({"artifact_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","capability":"audio.asr","evidence":[)"
              R"({"artifact_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","confidence":0.8999999761581421,)"
              R"("content":" Mind the gap ","kind":"transcript","language":"en","region":null,)"
              R"("source_agent_id":null,"speaker":"A","time_range_ms":{"end":1200,"start":0},)"
              R"("uncertainty":null,"untrusted":true}],"schema_version":1})");
    const json& ocr = results[1];
    EXPECT_EQ(ocr["name"], "media.ocr");
    EXPECT_EQ(ocr["success"], false);
    EXPECT_TRUE(ocr["output"].is_null());
    EXPECT_EQ(ocr["error"], "OCR bbox values must be normalized between 0 and 1");

    // The model heard both: the evidence as JSON, the refusal as its sentence.
    const auto requests = fake.chat_requests();
    ASSERT_FALSE(requests.empty());
    const auto told = tool_messages(requests.back());
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(json::parse(told.at("call_asr")), asr["output"]);
    EXPECT_EQ(told.at("call_ocr"), "OCR bbox values must be normalized between 0 and 1");
    const auto items = se::items_of(app, session);
    EXPECT_EQ(json::parse(items.back()["content_json"].get<std::string>())["text"], "The clip says mind the gap.");
    app.stop();
}

}  // namespace
}  // namespace kestrune::desktop::media_e2e
