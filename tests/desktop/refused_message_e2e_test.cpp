// Messages refused while their turn is being set up, through the real binary against the loopback
// fake provider: a picture at an address the media check refuses and a reference to an artifact
// that does not exist each answer their error and leave nothing running (turn, thread and run are
// closed "failed" with that error), and the next message of the same thread is answered.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "core/uuid.hpp"
#include "send_message_e2e_support.hpp"
#include "support/bridge_call.hpp"

namespace kestrune::desktop::send_e2e {
namespace {

std::string text_or_empty(db::Conn& conn, const std::string& sql) {
    auto value = conn.query_text(sql);
    EXPECT_TRUE(value) << value.error().full_text();
    return value && *value ? **value : std::string();
}

TEST(RefusedMessageE2eTest, ARefusedAttachmentClosesItsTurnAndTheNextMessageIsAnswered) {
    FakeProviderProcess fake(json::array({streamed_text({"Hello back."})}));
    ASSERT_TRUE(fake.ok());
    auto started = kestrune::test::start_app();
    ASSERT_TRUE(started);
    auto& app = *started;
    const Catalogue catalogue = make_catalogue(app, fake);
    // A model that takes pictures, so the attachments go to the turn itself.
    auto [vs, vision] =
        call(app, "set_model_capability",
             {{"modelId", catalogue.model_id}, {"capability", "vision.input"}, {"supportLevel", "supported"}});
    ASSERT_EQ(vs, 200) << vision;
    json session = make_session(app, "Refusals");
    auto conn = open_store(app);
    ASSERT_TRUE(conn);

    struct Case {
        const char* what;
        json part;
        const char* error_has;
    };
    const Case cases[] = {
        {"picture at an ftp address", {{"type", "image_url"}, {"url", "ftp://h/a.png"}}, "media URL"},
        {"reference to no artifact",
         {{"type", "artifact_ref"}, {"artifact_id", core::new_uuid_v7()}, {"mime_type", "image/png"}},
         "artifact"},
    };
    int refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [status, reply] =
            call(app, "send_message", send_input(session, "Look at this", {{"parts", json::array({c.part})}}));
        ASSERT_EQ(status, 400) << reply;
        const std::string error = reply.value("error", "");
        EXPECT_NE(error.find(c.error_has), std::string::npos) << error;
        ++refused;
        EXPECT_EQ(text_or_empty(*conn, "SELECT CAST(COUNT(*) AS TEXT) FROM turns WHERE status = 'running'"), "0");
        EXPECT_EQ(text_or_empty(*conn, "SELECT CAST(COUNT(*) AS TEXT) FROM turns WHERE status = 'failed'"),
                  std::to_string(refused));
        EXPECT_EQ(text_or_empty(*conn, "SELECT error_code FROM turns ORDER BY ordinal DESC LIMIT 1"), "invalid_input");
        EXPECT_NE(text_or_empty(*conn, "SELECT error_json FROM turns ORDER BY ordinal DESC LIMIT 1").find(c.error_has),
                  std::string::npos);
        EXPECT_EQ(text_or_empty(*conn, "SELECT CAST(COUNT(*) AS TEXT) FROM agent_runs WHERE status = 'running'"), "0");
        EXPECT_EQ(text_or_empty(*conn, "SELECT CAST(COUNT(*) AS TEXT) FROM agent_runs WHERE status = 'failed'"),
                  std::to_string(refused));
        const std::string thread_status = text_or_empty(
            *conn, "SELECT status FROM threads WHERE id = '" + session["root_thread_id"].get<std::string>() + "'");
        EXPECT_EQ(thread_status, "failed");
    }
    // The model was never called for a refused message.
    EXPECT_TRUE(fake.chat_requests().empty());

    // The thread still works: the next message is answered.
    auto [status, reply] = call(app, "send_message", send_input(session, "Hello"));
    ASSERT_EQ(status, 200) << reply;
    EXPECT_EQ(text_or_empty(*conn, "SELECT status FROM turns ORDER BY ordinal DESC LIMIT 1"), "completed");
    EXPECT_EQ(text_or_empty(*conn, "SELECT CAST(COUNT(*) AS TEXT) FROM turns WHERE status = 'running'"), "0");
    const auto requests = fake.chat_requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string sent = requests[0].dump();
    EXPECT_NE(sent.find("Hello"), std::string::npos);
    // The refused attachments are not fetched again: the model is told they are not available.
    EXPECT_EQ(sent.find("ftp://h/a.png"), std::string::npos) << sent;
    EXPECT_NE(sent.find("attachment not available"), std::string::npos) << sent;
    app.stop();
}

}  // namespace
}  // namespace kestrune::desktop::send_e2e
