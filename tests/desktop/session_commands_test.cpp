#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "agent/session_event.hpp"
#include "core/cancel.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/recovery.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/item.hpp"
#include "db/repository/session.hpp"
#include "db/repository/turn.hpp"
#include "desktop/commands/sessions.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/error_text.hpp"
#include "desktop/event_bus.hpp"
#include "desktop/session_events.hpp"
#include "desktop/state.hpp"
#include "desktop/tray_refresher.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_store.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;

std::string uuid_error(const std::string& text) {
    auto parsed = core::parse_uuid(text);
    EXPECT_FALSE(parsed.has_value()) << text;
    return parsed ? std::string() : trim_repeated_error_suffix(parsed.error().full_text());
}

class SessionCommandsTest : public StoreCommandFixture {
protected:
    SessionCommandsTest() : StoreCommandFixture(std::chrono::seconds(60)) {}

    void prepare() override {
        register_sessions(dispatcher);
    }

    json new_session(const json& input = json::object()) { return ok_value("create_session", {{"input", input}}); }

    // Appends `n` items to the thread under one turn, in one transaction; every 7th is a failed
    // tool call and every 5th has no role, so copies can be checked field by field.
    void seed_items(const std::string& session_id, const std::string& thread_id, int n) {
        auto turn = db::create_turn(store.pool(), thread_id);
        ASSERT_TRUE(turn.has_value()) << turn.error().full_text();
        auto written = store.pool().write([&](db::Conn& conn) -> core::Status {
            for (int i = 1; i <= n; ++i) {
                std::optional<std::string> role;
                if (i % 5 != 0) role = "assistant";
                TRY(conn.execute("INSERT INTO items (id, session_id, thread_id, turn_id, ordinal, kind, role, phase, "
                                 "status, content_json, created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, "
                                 "'none', ?, ?, 1, 1)",
                                 {core::new_uuid_v7(), session_id, thread_id, turn->id, int64_t{i},
                                  i % 7 == 0 ? "tool_call" : "message", role, i % 7 == 0 ? "failed" : "completed",
                                  json{{"n", i}}.dump()}));
            }
            return core::ok();
        });
        ASSERT_TRUE(written.has_value()) << written.error().full_text();
    }

    std::vector<int> ordinals(const json& items) {
        std::vector<int> out;
        for (const auto& item : items) out.push_back(item.at("ordinal").get<int>());
        return out;
    }

    std::vector<json> drain_events(EventListener& listener) {
        return desktop::drain_events(listener, std::chrono::milliseconds(50));
    }
};

TEST_F(SessionCommandsTest, CreateSessionDefaultsRootThreadAndTrayRebuild) {
    auto rebuilds_before = state.tray_refresher->direct_rebuilds();
    json s = new_session();
    EXPECT_EQ(s["title"], "New Session");
    EXPECT_EQ(s["mode"], "daily");
    EXPECT_EQ(s["status"], "active");
    EXPECT_TRUE(s["workspace_id"].is_null());
    EXPECT_TRUE(s["default_agent_id"].is_null());
    EXPECT_EQ(s["created_at_ms"], s["recency_at_ms"]);
    EXPECT_EQ(state.tray_refresher->direct_rebuilds(), rebuilds_before + 1);

    json threads = ok_value("list_threads", {{"sessionId", s["id"]}});
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0]["id"], s["root_thread_id"]);
    EXPECT_EQ(threads[0]["kind"], "root");
    EXPECT_EQ(threads[0]["history_mode"], "paginated");

    json tree = ok_value("session_tree", {{"sessionId", s["id"]}});
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0]["kind"], "root");
    EXPECT_EQ(tree[0]["status"], "queued");
    EXPECT_EQ(tree[0]["item_count"], 0);
    EXPECT_TRUE(tree[0]["children"].empty());
    EXPECT_TRUE(tree[0]["agent_name"].is_null());
}

TEST_F(SessionCommandsTest, CreateSessionBindsOnlyExistingWorkspaceAndAgent) {
    auto ws = db::insert_workspace(store.pool(), "proj", "/tmp/proj");
    ASSERT_TRUE(ws.has_value());
    auto agent = db::insert_agent(store.pool(), "Coder", domain::AgentRole::Custom, std::nullopt, std::nullopt);
    ASSERT_TRUE(agent.has_value()) << agent.error().full_text();
    const std::string missing = core::new_uuid_v7();
    std::string upper_ws = ws->id;
    for (auto& c : upper_ws) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        json input;
        json workspace_id;
        json agent_id;
        json title;
        json mode;
    };
    const std::vector<Case> cases = {
        {{{"workspace_id", missing}}, nullptr, nullptr, "New Session", "daily"},
        {{{"workspace_id", upper_ws}, {"title", ""}, {"mode", "dev"}}, ws->id, nullptr, "", "dev"},
        {{{"agent_id", agent->id}, {"unknown_key", 5}}, nullptr, agent->id, "New Session", "daily"},
        {{{"agent_id", missing}, {"title", nullptr}}, nullptr, nullptr, "New Session", "daily"},
    };
    for (const auto& c : cases) {
        json s = new_session(c.input);
        EXPECT_EQ(s["workspace_id"], c.workspace_id) << c.input;
        EXPECT_EQ(s["default_agent_id"], c.agent_id) << c.input;
        EXPECT_EQ(s["title"], c.title) << c.input;
        EXPECT_EQ(s["mode"], c.mode) << c.input;
        json threads = ok_value("list_threads", {{"sessionId", s["id"]}});
        ASSERT_EQ(threads.size(), 1u);
        EXPECT_EQ(threads[0]["agent_id"], c.agent_id);
    }
    json tree = ok_value("session_tree", {{"sessionId", new_session({{"agent_id", agent->id}})["id"]}});
    EXPECT_EQ(tree[0]["agent_name"], "Coder");
}

TEST_F(SessionCommandsTest, BadInputFailsWithTheRightTextAndWritesNothing) {
    struct Case {
        std::string command;
        json args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"create_session", {{"input", {{"agent_id", "not-a-uuid"}, {"workspace_id", "zz"}}}}, uuid_error("not-a-uuid")},
        {"create_session", {{"input", {{"workspace_id", ""}}}}, uuid_error("")},
        {"rename_session", {{"id", "1234"}, {"title", "x"}}, uuid_error("1234")},
        {"delete_session", {{"id", "g0000000-0000-0000-0000-000000000000"}},
         uuid_error("g0000000-0000-0000-0000-000000000000")},
        {"interrupt_session", {{"sessionId", "nope"}}, uuid_error("nope")},
        {"list_items", {{"threadId", "abc"}}, uuid_error("abc")},
        {"fork_session", {{"sessionId", "x"}, {"sourceThreadId", "y"}, {"forkFromItemId", "z"}}, uuid_error("x")},
        {"session_tree", {{"sessionId", "{bad}"}}, uuid_error("{bad}")},
        {"list_sessions", {{"limit", -1}}, ""},
        {"list_latest_items", {{"threadId", core::new_uuid_v7()}, {"limit", -1}}, ""},
        {"rename_session", {{"id", core::new_uuid_v7()}}, ""},
    };
    for (const auto& c : cases) {
        std::string error = error_of(c.command, c.args);
        if (!c.expected.empty()) {
            EXPECT_EQ(error, c.expected) << c.command;
        } else if (c.args.contains("limit")) {
            EXPECT_EQ(error.rfind("invalid args `limit` for command `" + c.command + "`", 0), 0u) << error;
        } else {
            EXPECT_NE(error.find("missing required key title"), std::string::npos) << error;
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM threads"), 0);
}

TEST_F(SessionCommandsTest, SearchAndExportReplyShapesAndArgumentErrors) {
    expect_declared_as_command_table({"search_session_items", "export_session"});
    json s = new_session({{"title", "Found"}});
    const std::string sid = s["id"];
    seed_items(sid, s["root_thread_id"].get<std::string>(), 3);

    // A null session id searches every session; the id is accepted in any form the parser takes.
    json hits = ok_value("search_session_items", {{"query", "\"N\":2"}, {"sessionId", nullptr}});
    ASSERT_EQ(hits.size(), 1u) << hits;
    EXPECT_EQ(hits[0]["content_json"], "{\"n\":2}");
    std::string upper = sid;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ok_value("search_session_items", {{"query", ""}, {"sessionId", "{" + upper + "}"}}).size(), 3u);
    EXPECT_EQ(ok_value("search_session_items", {{"query", ""}, {"limit", 0}}), json::array());
    EXPECT_EQ(ok_value("search_session_items", {{"query", ""}, {"limit", 4294967295u}}).size(), 3u);

    // The export is one JSON string.
    EXPECT_EQ(ok_value("export_session", {{"sessionId", upper}, {"format", "markdown"}}),
              "# Found\n\n**assistant** (Message):\n\n\n\n---\n\n**assistant** (Message):\n\n\n\n---\n\n"
              "**assistant** (Message):\n\n\n\n---\n\n");
    EXPECT_TRUE(ok_value("export_session", {{"sessionId", sid}, {"format", "json"}}).is_string());

    // With a path the same document goes to that file, and the reply counts its bytes.
    test::TempDir out("kestrune-session-export");
    for (const char* format : {"markdown", "json"}) {
        const std::string text = ok_value("export_session", {{"sessionId", sid}, {"format", format}});
        const auto path = out.path() / (std::string("doc.") + format);
        EXPECT_EQ(ok_value("export_session", {{"sessionId", sid}, {"format", format}, {"path", path.string()}}),
                  text.size());
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text) << format;
    }
    EXPECT_EQ(error_of("export_session", {{"sessionId", sid}, {"format", "json"}, {"path", (out.path() / "no" / "x").string()}}),
              "parent directory does not exist: " + (out.path() / "no" / "x").string());
    EXPECT_EQ(error_of("export_session", {{"sessionId", sid}, {"format", "json"}, {"path", out.path().string()}}),
              "path must be a file path");

    struct Case {
        std::string command;
        json args;
        std::string expected;  // the whole text, or the start of an argument error
    };
    const std::vector<Case> cases = {
        {"search_session_items", {{"query", "x"}, {"sessionId", "nope"}}, uuid_error("nope")},
        {"export_session", {{"sessionId", "nope"}, {"format", "pdf"}}, uuid_error("nope")},
        {"export_session", {{"sessionId", core::new_uuid_v7()}, {"format", "pdf"}}, "session not found"},
        {"export_session", {{"sessionId", sid}, {"format", "Markdown"}}, "unsupported format"},
        {"search_session_items", {{"sessionId", sid}}, "invalid args `query` for command `search_session_items`"},
        {"search_session_items", {{"query", 5}}, "invalid args `query` for command `search_session_items`"},
        {"search_session_items", {{"query", "x"}, {"limit", -1}}, "invalid args `limit` for command"},
        {"search_session_items", {{"query", "x"}, {"limit", 4294967296u}}, "invalid args `limit` for command"},
        {"search_session_items", {{"query", "x"}, {"limit", "5"}}, "invalid args `limit` for command"},
        {"search_session_items", {{"query", "x"}, {"limit", 1.5}}, "invalid args `limit` for command"},
        {"export_session", {{"sessionId", sid}}, "invalid args `format` for command `export_session`"},
        {"export_session", {{"format", "json"}}, "invalid args `sessionId` for command `export_session`"},
    };
    for (const auto& c : cases) {
        const std::string error = error_of(c.command, c.args);
        if (c.expected.starts_with("invalid args")) {
            EXPECT_EQ(error.rfind(c.expected, 0), 0u) << c.args << ": " << error;
        } else {
            EXPECT_EQ(error, c.expected) << c.args;
        }
    }
}

TEST_F(SessionCommandsTest, ListSessionsOrderPagingAndWorkspaceFields) {
    auto ws = db::insert_workspace(store.pool(), "proj", "/tmp/proj");
    ASSERT_TRUE(ws.has_value());
    json plain = new_session({{"title", "plain"}});
    json pinned_archived = new_session({{"title", "pinned archived"}});
    json bound = new_session({{"title", "bound"}, {"workspace_id", ws->id}});
    json deleted = new_session({{"title", "deleted"}});
    ok_value("toggle_pinned_session", {{"id", pinned_archived["id"]}, {"pinned", true}});
    ok_value("archive_session", {{"id", pinned_archived["id"]}, {"archived", true}});
    ok_value("delete_session", {{"id", deleted["id"]}});

    json list = ok_value("list_sessions");
    ASSERT_EQ(list.size(), 3u);
    // Newest first among the active ones; the archived one last even though pinned.
    EXPECT_EQ(list[0]["title"], "bound");
    EXPECT_EQ(list[0]["workspace_root_path"], "/tmp/proj");
    EXPECT_EQ(list[0]["workspace_name"], "proj");
    EXPECT_EQ(list[1]["title"], "plain");
    EXPECT_TRUE(list[1]["workspace_root_path"].is_null());
    EXPECT_TRUE(list[1]["workspace_name"].is_null());
    EXPECT_EQ(list[2]["title"], "pinned archived");

    EXPECT_TRUE(ok_value("list_sessions", {{"limit", 0}}).empty());
    EXPECT_EQ(ok_value("list_sessions", {{"limit", 1}, {"offset", 1}})[0]["title"], "plain");
    EXPECT_TRUE(ok_value("list_sessions", {{"offset", 10}}).empty());

    for (int i = 0; i < 50; ++i) {
        db::NewSession more;
        more.title = "more";
        ASSERT_TRUE(db::create_session(store.pool(), more).has_value());
    }
    EXPECT_EQ(ok_value("list_sessions").size(), 50u);
    EXPECT_EQ(ok_value("list_sessions", {{"limit", 5000}}).size(), 53u);
}

TEST_F(SessionCommandsTest, UpdatesByAnyIdFormAndTheirTrayRebuilds) {
    json s = new_session();
    const std::string id = s["id"];
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string plain_hex;
    for (char c : id) {
        if (c != '-') plain_hex += c;
    }
    auto row = [&] {
        auto got = store.pool().query_opt("SELECT * FROM sessions WHERE id = ?", {id}, db::decode_session_row);
        EXPECT_TRUE(got.has_value() && got->has_value());
        return **got;
    };

    struct Case {
        std::string command;
        json args;
        bool rebuilds_tray;
    };
    const std::vector<Case> cases = {
        {"rename_session", {{"id", upper}, {"title", "  Renamed "}}, true},
        {"toggle_pinned_session", {{"id", plain_hex}, {"pinned", true}}, false},
        {"archive_session", {{"id", "urn:uuid:" + id}, {"archived", true}}, true},
        {"archive_session", {{"id", "{" + id + "}"}, {"archived", false}}, true},
    };
    for (const auto& c : cases) {
        auto before = state.tray_refresher->direct_rebuilds();
        EXPECT_TRUE(ok_value(c.command, c.args).is_null());
        EXPECT_EQ(state.tray_refresher->direct_rebuilds(), before + (c.rebuilds_tray ? 1 : 0)) << c.command;
    }
    auto after = row();
    EXPECT_EQ(after.title, "  Renamed ");
    EXPECT_TRUE(after.is_pinned);
    EXPECT_FALSE(after.is_archived);
    EXPECT_FALSE(after.archived_at_ms.has_value());
    EXPECT_EQ(after.recency_at_ms, s["recency_at_ms"].get<int64_t>());

    // A well-formed id naming no session succeeds and changes nothing.
    const std::string other = core::new_uuid_v7();
    EXPECT_TRUE(ok_value("rename_session", {{"id", other}, {"title", "ghost"}}).is_null());
    EXPECT_TRUE(ok_value("delete_session", {{"id", other}}).is_null());
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE title = 'ghost'"), 0);

    EXPECT_TRUE(ok_value("delete_session", {{"id", id}}).is_null());
    EXPECT_TRUE(ok_value("delete_session", {{"id", id}}).is_null());
    EXPECT_TRUE(row().is_deleted);
    EXPECT_TRUE(ok_value("list_sessions").empty());
    EXPECT_EQ(ok_value("list_threads", {{"sessionId", id}}).size(), 1u);
    EXPECT_EQ(ok_value("session_tree", {{"sessionId", id}}).size(), 1u);
}

TEST_F(SessionCommandsTest, ItemPagesAndGapFreeWalkBack) {
    json s = new_session();
    const std::string thread = s["root_thread_id"];
    seed_items(s["id"], thread, 250);

    struct Case {
        std::string command;
        json args;
        std::vector<int> expected;
    };
    auto range = [](int from, int to) {
        std::vector<int> v;
        for (int i = from; i <= to; ++i) v.push_back(i);
        return v;
    };
    const std::vector<Case> cases = {
        {"list_items", {{"threadId", thread}}, range(1, 100)},
        {"list_items", {{"threadId", thread}, {"limit", 0}}, {}},
        {"list_items", {{"threadId", thread}, {"limit", 3}, {"offset", 248}}, {249, 250}},
        {"list_items", {{"threadId", thread}, {"offset", 400}, {"limit", nullptr}}, {}},
        {"list_latest_items", {{"threadId", thread}, {"limit", 0}}, {250}},
        {"list_latest_items", {{"threadId", thread}, {"limit", 3}}, {248, 249, 250}},
        {"list_latest_items", {{"threadId", thread}, {"limit", 5000}}, range(1, 250)},
        {"list_items_before", {{"threadId", thread}, {"beforeOrdinal", 1}, {"limit", 10}}, {}},
        {"list_items_before", {{"threadId", thread}, {"beforeOrdinal", 0}, {"limit", 10}}, {}},
        {"list_items_before", {{"threadId", thread}, {"beforeOrdinal", 10}, {"limit", 0}}, {9}},
        {"list_items_before", {{"threadId", thread}, {"beforeOrdinal", 5}, {"limit", 100}}, {1, 2, 3, 4}},
        {"list_items", {{"threadId", core::new_uuid_v7()}}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ordinals(ok_value(c.command, c.args)), c.expected) << c.command << " " << c.args;
    }

    // The chat view's walk back: newest page first, then pages before the oldest shown ordinal.
    json page = ok_value("list_latest_items", {{"threadId", thread}, {"limit", 37}});
    std::vector<int> seen = ordinals(page);
    while (!page.empty()) {
        page = ok_value("list_items_before",
                        {{"threadId", thread}, {"beforeOrdinal", page[0]["ordinal"]}, {"limit", 37}});
        auto older = ordinals(page);
        for (std::size_t i = 1; i < older.size(); ++i) ASSERT_EQ(older[i], older[i - 1] + 1);
        seen.insert(seen.begin(), older.begin(), older.end());
    }
    EXPECT_EQ(seen, range(1, 250));

    json item = ok_value("list_items", {{"threadId", thread}, {"limit", 1}, {"offset", 4}})[0];
    EXPECT_EQ(item["ordinal"], 5);
    EXPECT_TRUE(item["role"].is_null());
    EXPECT_EQ(item["content_json"], "{\"n\":5}");
}

TEST_F(SessionCommandsTest, TurnUsagesSumRunsAndKeepNullsOfOpenTurns) {
    json s = new_session();
    const std::string thread = s["root_thread_id"];
    auto t1 = db::create_turn(store.pool(), thread);
    auto t2 = db::create_turn(store.pool(), thread);
    ASSERT_TRUE(t1 && t2);
    ASSERT_TRUE(db::complete_turn(store.pool(), t1->id, db::TurnStatus::Completed, std::nullopt, std::nullopt).has_value());
    json usages = ok_value("list_turn_usages", {{"threadId", thread}});
    ASSERT_EQ(usages.size(), 2u);
    EXPECT_EQ(usages[0]["turn_id"], t1->id);
    EXPECT_EQ(usages[0]["input_tokens"], 0);
    EXPECT_EQ(usages[0]["output_tokens"], 0);
    EXPECT_FALSE(usages[0]["completed_at_ms"].is_null());
    EXPECT_EQ(usages[1]["turn_id"], t2->id);
    EXPECT_TRUE(usages[1]["completed_at_ms"].is_null());
    EXPECT_TRUE(usages[1]["duration_ms"].is_null());

    // A page's turns only; null counts as absent, and the ids must be texts.
    json shown = ok_value("list_turn_usages", {{"threadId", thread}, {"turnIds", {t2->id}}});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["turn_id"], t2->id);
    EXPECT_EQ(shown[0].size(), 9u);
    // A turn that called no model names none.
    for (const char* key : {"provider_id", "model_id", "provider_name", "model_key"}) EXPECT_TRUE(shown[0][key].is_null()) << key;
    EXPECT_EQ(ok_value("list_turn_usages", {{"threadId", thread}, {"turnIds", json::array()}}), json::array());
    EXPECT_EQ(ok_value("list_turn_usages", {{"threadId", thread}, {"turnIds", nullptr}}).size(), 2u);
    EXPECT_EQ(error_of("list_turn_usages", {{"threadId", thread}, {"turnIds", {1}}}),
              "invalid args `turnIds` for command `list_turn_usages`: invalid type: integer `1`, expected a string");
}

TEST_F(SessionCommandsTest, ForkCopiesPagesUnderTheSameOrdinals) {
    auto agent = db::insert_agent(store.pool(), "Coder", domain::AgentRole::Custom, std::nullopt, std::nullopt);
    ASSERT_TRUE(agent.has_value());
    json s = new_session({{"agent_id", agent->id}});
    const std::string session_id = s["id"];
    const std::string source = s["root_thread_id"];
    seed_items(session_id, source, 1200);
    json source_items = ok_value("list_items", {{"threadId", source}, {"limit", 2000}});
    ASSERT_EQ(source_items.size(), 1200u);
    auto item_at = [&](int ordinal) { return source_items.at(static_cast<std::size_t>(ordinal - 1)); };

    json fork = ok_value("fork_session",
                         {{"sessionId", session_id}, {"sourceThreadId", source}, {"forkFromItemId", item_at(1100)["id"]}});
    EXPECT_EQ(fork["kind"], "fork");
    EXPECT_EQ(fork["status"], "queued");
    EXPECT_TRUE(fork["parent_thread_id"].is_null());
    EXPECT_EQ(fork["forked_from_thread_id"], source);
    EXPECT_EQ(fork["forked_from_item_id"], item_at(1100)["id"]);
    EXPECT_EQ(fork["agent_id"], agent->id);
    EXPECT_EQ(fork["session_id"], session_id);

    const std::string fork_id = fork["id"];
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM items WHERE thread_id = '" + fork_id + "'"), 1100);
    EXPECT_EQ(count("SELECT MIN(ordinal) AS n FROM items WHERE thread_id = '" + fork_id + "'"), 1);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT ordinal) AS n FROM items WHERE thread_id = '" + fork_id + "'"), 1100);
    json copies = ok_value("list_items", {{"threadId", fork_id}, {"limit", 2000}});
    ASSERT_EQ(copies.size(), 1100u);
    EXPECT_EQ(copies.front()["ordinal"], 1);
    for (const auto& copy : copies) {
        int ordinal = copy["ordinal"];
        const json& original = item_at(ordinal);
        for (const char* key : {"kind", "role", "phase", "status", "content_json", "session_id"}) {
            ASSERT_EQ(copy[key], original[key]) << key << " at " << ordinal;
        }
        ASSERT_NE(copy["id"], original["id"]);
    }
    EXPECT_EQ(copies.back()["ordinal"], 1100);

    json usages = ok_value("list_turn_usages", {{"threadId", fork_id}});
    ASSERT_EQ(usages.size(), 1u);
    EXPECT_EQ(usages[0]["input_tokens"], 0);
    EXPECT_TRUE(usages[0]["completed_at_ms"].is_null());

    // Forking at the first item gives exactly one item; the fork is a root of the tree.
    json first = ok_value("list_items", {{"threadId", source}, {"limit", 1}})[0];
    json small = ok_value("fork_session",
                          {{"sessionId", session_id}, {"sourceThreadId", source}, {"forkFromItemId", first["id"]}});
    EXPECT_EQ(ordinals(ok_value("list_items", {{"threadId", small["id"]}})), std::vector<int>{1});
    json tree = ok_value("session_tree", {{"sessionId", session_id}});
    EXPECT_EQ(tree.size(), 3u);
}

TEST_F(SessionCommandsTest, ForkFailures) {
    json s = new_session();
    const std::string session_id = s["id"];
    const std::string source = s["root_thread_id"];
    seed_items(session_id, source, 3);
    json item = ok_value("list_items", {{"threadId", source}})[0];

    struct Case {
        json args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{{"sessionId", core::new_uuid_v7()}, {"sourceThreadId", source}, {"forkFromItemId", item["id"]}},
         "session not found"},
        {{{"sessionId", session_id}, {"sourceThreadId", source}, {"forkFromItemId", core::new_uuid_v7()}},
         "fork source item not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of("fork_session", c.args), c.expected);
    // A source thread that does not exist is refused by the store before anything is written.
    EXPECT_FALSE(error_of("fork_session", {{"sessionId", session_id},
                                           {"sourceThreadId", core::new_uuid_v7()},
                                           {"forkFromItemId", item["id"]}})
                     .empty());
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM threads"), 1);

    ok_value("delete_session", {{"id", session_id}});
    EXPECT_EQ(error_of("fork_session",
                       {{"sessionId", session_id}, {"sourceThreadId", source}, {"forkFromItemId", item["id"]}}),
              "session not found");
}

TEST_F(SessionCommandsTest, SessionTreeNestsByParentOnly) {
    json s = new_session();
    json other = new_session();
    const std::string session_id = s["id"];
    const std::string root = s["root_thread_id"];
    auto sub = db::insert_subagent_thread(store.pool(), session_id, root, std::nullopt, std::nullopt);
    ASSERT_TRUE(sub.has_value());
    auto subsub = db::insert_subagent_thread(store.pool(), session_id, sub->id, std::nullopt, std::nullopt);
    ASSERT_TRUE(subsub.has_value());
    // Parent in another session: listed flat, left out of the tree.
    auto stray = db::insert_subagent_thread(store.pool(), session_id, other["root_thread_id"].get<std::string>(),
                                            std::nullopt, std::nullopt);
    ASSERT_TRUE(stray.has_value());
    ASSERT_TRUE(db::update_thread_status(store.pool(), sub->id, db::ThreadStatus::WaitingApproval).has_value());
    // Make the root the most recent thread, so children come before their parent in the list.
    ASSERT_TRUE(db::update_thread_status(store.pool(), root, db::ThreadStatus::Running).has_value());
    seed_items(session_id, sub->id, 4);

    json flat = ok_value("list_threads", {{"sessionId", session_id}});
    EXPECT_EQ(flat.size(), 4u);
    bool saw_waiting = false;
    for (const auto& t : flat) saw_waiting = saw_waiting || t["status"] == "waiting_approval";
    EXPECT_TRUE(saw_waiting);

    json tree = ok_value("session_tree", {{"sessionId", session_id}});
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0]["thread_id"], root);
    ASSERT_EQ(tree[0]["children"].size(), 1u);
    const json& child = tree[0]["children"][0];
    EXPECT_EQ(child["thread_id"], sub->id);
    EXPECT_EQ(child["status"], "waitingapproval");
    EXPECT_EQ(child["kind"], "subagent");
    EXPECT_EQ(child["item_count"], 4);
    ASSERT_EQ(child["children"].size(), 1u);
    EXPECT_EQ(child["children"][0]["thread_id"], subsub->id);

    EXPECT_TRUE(ok_value("session_tree", {{"sessionId", core::new_uuid_v7()}}).empty());
    EXPECT_TRUE(ok_value("list_threads", {{"sessionId", core::new_uuid_v7()}}).empty());
}

TEST_F(SessionCommandsTest, InterruptCancelsTheRegisteredTokenAndAlwaysRequestsTray) {
    const std::string busy = core::new_uuid_v7();
    const std::string idle = core::new_uuid_v7();
    core::CancellationToken token;
    state.running_turns.with([&](auto& turns) { turns.emplace(busy, token); });

    std::string upper = busy;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& id : {idle, upper, busy}) {
        auto before = state.tray_refresher->requested();
        EXPECT_TRUE(ok_value("interrupt_session", {{"sessionId", id}}).is_null());
        EXPECT_EQ(state.tray_refresher->requested(), before + 1);
    }
    EXPECT_TRUE(token.is_cancelled());
    // The entry stays until its own turn ends.
    EXPECT_TRUE(state.running_turns.with([&](auto& turns) { return turns.contains(busy); }));
    EXPECT_FALSE(state.running_turns.with([&](auto& turns) { return turns.contains(idle); }));
}

TEST_F(SessionCommandsTest, ListenersReadyReplaysInterruptedTurnsOnce) {
    std::vector<db::InterruptedTurn> pending = {
        {core::new_uuid_v7(), core::new_uuid_v7(), core::new_uuid_v7()},
        {core::new_uuid_v7(), core::new_uuid_v7(), core::new_uuid_v7()},
    };
    state.pending_interrupted.with([&](auto& list) { list = pending; });
    auto listener = events.subscribe();

    EXPECT_EQ(ok_value("frontend_listeners_ready"), 2);
    auto seen = drain_events(*listener);
    ASSERT_EQ(seen.size(), 2u);
    for (std::size_t i = 0; i < pending.size(); ++i) {
        EXPECT_EQ(seen[i]["event"], "session-event");
        EXPECT_EQ(seen[i]["payload"].dump(),
                  json({{"type", "interrupted_session_detected"}, {"session_id", pending[i].session_id},
                        {"thread_id", pending[i].thread_id}, {"turn_id", pending[i].turn_id}})
                      .dump());
    }
    EXPECT_EQ(ok_value("frontend_listeners_ready"), 0);
    EXPECT_TRUE(drain_events(*listener).empty());
}

TEST_F(SessionCommandsTest, SendSinkPublishesInOrderAndAsksTrayForTurnKindsOnly) {
    auto listener = events.subscribe();
    auto sink = make_send_session_sink(events, *state.tray_refresher);
    struct Case {
        agent::SessionEvent event;
        bool refresh;
    };
    const std::vector<Case> cases = {
        {agent::event::TurnStarted{"s", "t", "u"}, true},
        {agent::event::TextDelta{"s", "t", "u", "i", "hi"}, false},
        {agent::event::SessionUpdated{"s"}, false},
        {agent::event::TurnCompleted{"s", "t", "u", std::nullopt}, true},
        {agent::event::TaskFailed{"s", "t", "k", "boom"}, true},
        {agent::event::InterruptedSessionDetected{"s", "t", "u"}, true},
    };
    for (const auto& c : cases) {
        auto before = state.tray_refresher->requested();
        agent::emit_session_event(sink, c.event);
        EXPECT_EQ(state.tray_refresher->requested(), before + (c.refresh ? 1 : 0)) << agent::session_event_type(c.event);
    }
    auto seen = drain_events(*listener);
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(seen[i]["event"], "session-event");
        EXPECT_EQ(seen[i]["payload"]["type"], agent::session_event_type(cases[i].event));
    }
    EXPECT_EQ(seen[2]["payload"].size(), 2u);
    EXPECT_TRUE(seen[3]["payload"]["usage"].is_null());
}

TEST(TrayRefresherTest, BurstOfRequestsCoalescesIntoOneDelayedRebuild) {
    TrayRefresher refresher(std::chrono::milliseconds(100));
    std::atomic<int> rebuilt{0};
    refresher.set_rebuild([&] {
        rebuilt.fetch_add(1);
        return core::ok();
    });
    for (int i = 0; i < 20; ++i) refresher.request();
    ASSERT_TRUE(refresher.wait_delayed_rebuilds(1, std::chrono::seconds(30)));
    EXPECT_EQ(refresher.requested(), 20u);
    EXPECT_EQ(refresher.delayed_rebuilds(), 1u);
    EXPECT_EQ(rebuilt.load(), 1);

    // A later request schedules the next rebuild; a throwing rebuild is contained.
    refresher.set_rebuild([&]() -> core::Status {
        rebuilt.fetch_add(1);
        throw std::runtime_error("tray gone");
    });
    refresher.request();
    ASSERT_TRUE(refresher.wait_delayed_rebuilds(2, std::chrono::seconds(30)));
    refresher.refresh_now();
    EXPECT_EQ(refresher.direct_rebuilds(), 1u);
    EXPECT_EQ(rebuilt.load(), 3);
}

}  // namespace
}  // namespace kestrune::desktop
