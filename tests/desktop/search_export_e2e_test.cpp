// Item search and session export through the real binary: sessions filled by send_message
// against the kestrune-fake-provider program (one forked into a second thread, one archived,
// one deleted) and a thread of exactly 500 items written through the store before the binary
// starts. Searches across sessions and within one, in both letter cases, with LIKE wildcards and
// limits; exports in both formats compared with the documents the test writes out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/item.hpp"
#include "db/repository/session.hpp"
#include "db/repository/turn.hpp"
#include "desktop/error_text.hpp"
#include "send_message_e2e_support.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop::search_e2e {
namespace {

using nlohmann::json;
using send_e2e::call;
using send_e2e::FakeProviderProcess;
using send_e2e::streamed_text;

constexpr int kBulkItems = 500;

// The content of the bulk thread's n-th item: a text, except one whose "text" is a number and
// the last, which is not JSON at all.
std::string bulk_content(int n) {
    if (n == 250) return R"({"text":42})";
    if (n == kBulkItems) return "not json";
    return json{{"text", "bulk " + std::to_string(n)}}.dump();
}

// Writes the session "Bulk" with kBulkItems items, alternately user and assistant, into the
// store of a data root that no binary has opened yet. Returns the session id.
std::string write_bulk_session(const std::filesystem::path& data_root) {
    std::filesystem::create_directories(data_root);
    ::chmod(data_root.c_str(), 0700);
    auto pool = db::init_database(data_root / std::string(db::kDatabaseFileName));
    EXPECT_TRUE(pool.has_value()) << pool.error().full_text();
    if (!pool) return {};
    auto session = db::create_session(**pool, db::NewSession{.title = "Bulk"});
    EXPECT_TRUE(session.has_value());
    auto turn = db::create_turn(**pool, *session->root_thread_id);
    EXPECT_TRUE(turn.has_value());
    for (int n = 1; n <= kBulkItems; ++n) {
        db::NewItem item;
        item.session_id = session->id;
        item.thread_id = turn->thread_id;
        item.turn_id = turn->id;
        item.role = n % 2 == 1 ? db::ItemRole::User : db::ItemRole::Assistant;
        item.content_json = bulk_content(n);
        auto appended = db::append_item(**pool, item);
        EXPECT_TRUE(appended.has_value()) << appended.error().full_text();
    }
    (*pool)->close();
    return session->id;
}

json ok(const test::AppProcess& app, std::string_view command, const json& args) {
    return test::bridge_call_expect(app, command, args);
}

std::string error_of(const test::AppProcess& app, std::string_view command, const json& args) {
    return test::bridge_error(app, command, args);
}

std::vector<std::string> ids_of(const json& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit.at("id"));
    return out;
}

// The JSON document as the session's own listings give its parts, in the pretty form.
std::string expected_json_export(const test::AppProcess& app, const std::string& session_id) {
    json session;
    for (const auto& row : ok(app, "list_sessions", {{"limit", 1000}})) {
        if (row["id"] == session_id) session = row;
    }
    session.erase("workspace_root_path");
    session.erase("workspace_name");
    json threads = ok(app, "list_threads", {{"sessionId", session_id}});
    json items = json::array();
    for (const auto& thread : threads) {
        for (const auto& item : ok(app, "list_items", {{"threadId", thread["id"]}, {"limit", 1000}})) {
            items.push_back(item);
        }
    }
    return json{{"items", items}, {"session", session}, {"threads", threads}, {"version", 1}}.dump(2);
}

// One sent message answered with `answer`; a short pause keeps the items' times apart.
json send(const test::AppProcess& app, const FakeProviderProcess& fake, const json& session, const std::string& text,
          const std::string& answer) {
    EXPECT_TRUE(fake.swap(json::array({streamed_text({answer})})));
    ok(app, "send_message", send_e2e::send_input(session, text));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return send_e2e::items_of(app, session);
}

TEST(SearchExportE2eTest, SearchAndExportOverTheBridge) {
    FakeProviderProcess fake(json::array());
    ASSERT_TRUE(fake.ok());
    test::TempDir root("kestrune-search-export");
    const std::string bulk_id = write_bulk_session(root.path() / "home" / ".Kestrune");
    ASSERT_FALSE(bulk_id.empty());
    auto started = kestrune::test::start_app_in(root.path());
    ASSERT_TRUE(started);
    auto& app = *started;
    send_e2e::make_catalogue(app, fake);

    // Alpha: one exchange, then a fork at its question (the fork is the most recently active thread).
    const json alpha = send_e2e::make_session(app, "Alpha");
    const std::string alpha_id = alpha["id"];
    json alpha_items = send(app, fake, alpha, "Find the Needle please", "Alpha reply");
    ASSERT_EQ(alpha_items.size(), 2u) << alpha_items;
    const std::string alpha_question = alpha_items[0]["id"];
    const json fork = ok(app, "fork_session",
                         {{"sessionId", alpha_id},
                          {"sourceThreadId", alpha["root_thread_id"]},
                          {"forkFromItemId", alpha_question}});
    const json fork_items = ok(app, "list_items", {{"threadId", fork["id"]}});
    ASSERT_EQ(fork_items.size(), 1u) << fork_items;
    const std::string fork_question = fork_items[0]["id"];
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Beta is archived, Gamma deleted afterwards.
    const json beta = send_e2e::make_session(app, "Beta");
    const std::string beta_question = send(app, fake, beta, "a needle in small letters", "Beta reply")[0]["id"];
    ok(app, "archive_session", {{"id", beta["id"]}, {"archived", true}});
    const json gamma = send_e2e::make_session(app, "Gamma");
    const std::string gamma_question = send(app, fake, gamma, "NEEDLE of a deleted session", "Gamma reply")[0]["id"];
    ok(app, "delete_session", {{"id", gamma["id"]}});

    // Search: newest first, deleted and archived sessions included, in both letter cases.
    const std::vector<std::string> every_needle = {gamma_question, beta_question, fork_question, alpha_question};
    EXPECT_EQ(ids_of(ok(app, "search_session_items", {{"query", "needle"}})), every_needle);
    EXPECT_EQ(ids_of(ok(app, "search_session_items", {{"query", "NEEDLE"}})), every_needle);
    EXPECT_EQ(ids_of(ok(app, "search_session_items", {{"query", "n_edle"}})), every_needle);
    EXPECT_EQ(ids_of(ok(app, "search_session_items", {{"query", "find%please"}})),
              (std::vector<std::string>{fork_question, alpha_question}));
    EXPECT_EQ(ids_of(ok(app, "search_session_items", {{"query", "Needle"}, {"sessionId", alpha_id}})),
              (std::vector<std::string>{fork_question, alpha_question}));
    EXPECT_EQ(ids_of(ok(app, "search_session_items", {{"query", "needle"}, {"sessionId", gamma["id"]}})),
              (std::vector<std::string>{gamma_question}));
    EXPECT_EQ(ok(app, "search_session_items", {{"query", "needle"}, {"sessionId", bulk_id}}), json::array());
    EXPECT_EQ(ok(app, "search_session_items", {{"query", "needle"}, {"limit", 0}}), json::array());
    EXPECT_EQ(ok(app, "search_session_items", {{"query", "bulk"}}).size(), 50u);
    EXPECT_EQ(ok(app, "search_session_items", {{"query", "%"}, {"limit", 100000}}).size(),
              static_cast<std::size_t>(kBulkItems + 7));
    const json hit = ok(app, "search_session_items", {{"query", "small letters"}})[0];
    const json expected_hit = {{"id", beta_question},
                               {"session_id", beta["id"]},
                               {"thread_id", beta["root_thread_id"]},
                               {"kind", "message"},
                               {"content_json", hit["content_json"]},
                               {"created_at_ms", hit["created_at_ms"]}};
    EXPECT_EQ(hit.dump(), expected_hit.dump());
    EXPECT_TRUE(hit["content_json"].is_string());
    EXPECT_TRUE(hit["created_at_ms"].is_number_integer());

    // Export: the fork's copy first, then the root thread; threads are not marked.
    EXPECT_EQ(ok(app, "export_session", {{"sessionId", alpha_id}, {"format", "markdown"}}),
              "# Alpha\n\n"
              "**user** (Message):\n\nFind the Needle please\n\n---\n\n"
              "**user** (Message):\n\nFind the Needle please\n\n---\n\n"
              "**assistant** (Message):\n\nAlpha reply\n\n---\n\n");
    const json alpha_doc = ok(app, "export_session", {{"sessionId", alpha_id}, {"format", "json"}});
    ASSERT_TRUE(alpha_doc.is_string());
    EXPECT_EQ(alpha_doc.get<std::string>(), expected_json_export(app, alpha_id));
    EXPECT_EQ(alpha_doc.get<std::string>().back(), '}');

    // The bulk thread: two pages of items, the last read empty.
    std::string bulk_md = "# Bulk\n\n";
    for (int n = 1; n <= kBulkItems; ++n) {
        const bool has_text = n != 250 && n != kBulkItems;
        bulk_md += std::string(n % 2 == 1 ? "**user**" : "**assistant**") + " (Message):\n\n" +
                   (has_text ? "bulk " + std::to_string(n) : "") + "\n\n---\n\n";
    }
    EXPECT_EQ(ok(app, "export_session", {{"sessionId", bulk_id}, {"format", "markdown"}}), bulk_md);
    const json bulk_doc = ok(app, "export_session", {{"sessionId", bulk_id}, {"format", "json"}});
    ASSERT_TRUE(bulk_doc.is_string());
    EXPECT_EQ(bulk_doc.get<std::string>(), expected_json_export(app, bulk_id));
    EXPECT_EQ(json::parse(bulk_doc.get<std::string>())["items"].size(), static_cast<std::size_t>(kBulkItems));

    // An archived session exports; a deleted one is absent whatever the format.
    EXPECT_TRUE(ok(app, "export_session", {{"sessionId", beta["id"]}, {"format", "markdown"}})
                    .get<std::string>()
                    .starts_with("# Beta\n\n**user** (Message):\n\na needle in small letters\n\n---\n\n"));
    EXPECT_EQ(error_of(app, "export_session", {{"sessionId", gamma["id"]}, {"format", "json"}}), "session not found");
    EXPECT_EQ(error_of(app, "export_session", {{"sessionId", gamma["id"]}, {"format", "pdf"}}), "session not found");
    EXPECT_EQ(error_of(app, "export_session", {{"sessionId", alpha_id}, {"format", "Json"}}), "unsupported format");
    EXPECT_EQ(error_of(app, "export_session", {{"sessionId", "not-a-session"}, {"format", "json"}}),
              trim_repeated_error_suffix(core::parse_uuid("not-a-session").error().full_text()));
    EXPECT_EQ(error_of(app, "search_session_items", {{"sessionId", alpha_id}})
                  .rfind("invalid args `query` for command `search_session_items`", 0),
              0u);
    EXPECT_EQ(error_of(app, "search_session_items", {{"query", "x"}, {"limit", -1}})
                  .rfind("invalid args `limit` for command `search_session_items`", 0),
              0u);
    app.stop();
}

}  // namespace
}  // namespace kestrune::desktop::search_e2e
