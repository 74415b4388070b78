// Tool grants, database maintenance and the diagnostics bundle against a real store through the
// dispatcher: the grant rules as one table, statistics, integrity, vacuum, backups (a folder with
// an apostrophe, a destination that is not empty), the clean-up of old archived sessions on a
// pinned clock, and a bundle whose shape, fallbacks and redaction are checked row by row, with
// known secrets planted everywhere the store keeps text.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "command_fixture.hpp"
#include "core/app_version.hpp"
#include "core/clock.hpp"
#include "core/uuid.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/capability.hpp"
#include "db/repository/item.hpp"
#include "db/repository/mcp_server.hpp"
#include "db/repository/provider.hpp"
#include "db/repository/run.hpp"
#include "db/repository/session.hpp"
#include "db/repository/turn.hpp"
#include "desktop/commands/maintenance.hpp"
#include "desktop/commands/tool_grants.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

constexpr int64_t kNow = 1'780'000'000'000;
constexpr int64_t kDay = 86'400'000;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Every object's keys, at any depth, in ascending byte order.
void expect_keys_in_byte_order(const ordered& value, const std::string& where = "$") {
    if (value.is_object()) {
        std::string previous;
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) {
                EXPECT_LT(previous, key) << where;
            }
            previous = key;
            first = false;
            expect_keys_in_byte_order(member, where + "." + key);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) expect_keys_in_byte_order(value[i], where + "[]");
    }
}

class MaintenanceCommandsTest : public StoreCommandFixture {
protected:
    void prepare() override {
        state.clock = &clock_;
        register_tool_grants(dispatcher);
        register_maintenance(dispatcher);
    }

    std::string agent(const std::string& name) {
        auto a = db::insert_agent(store.pool(), name, domain::AgentRole::Custom, std::nullopt, std::nullopt);
        EXPECT_TRUE(a) << a.error().full_text();
        return a ? a->id : std::string();
    }

    // A session (with its root thread and one turn) whose flags and last activity are set as given.
    db::Session session(const std::string& title, int64_t recency, bool archived = false, bool deleted = false,
                        bool pinned = false) {
        auto s = db::create_session(store.pool(), db::NewSession{.title = title});
        EXPECT_TRUE(s) << s.error().full_text();
        EXPECT_TRUE(store.pool().execute(
            "UPDATE sessions SET recency_at_ms = ?, is_archived = ?, is_deleted = ?, is_pinned = ? WHERE id = ?",
            {recency, archived, deleted, pinned, s->id}));
        auto turn = db::create_turn(store.pool(), *s->root_thread_id);
        EXPECT_TRUE(turn);
        db::NewItem item;
        item.session_id = s->id;
        item.thread_id = *s->root_thread_id;
        item.turn_id = turn->id;
        item.role = db::ItemRole::User;
        item.content_json = R"({"text":"hello"})";
        EXPECT_TRUE(db::append_item(store.pool(), item));
        turns_[s->id] = turn->id;
        return *s;
    }

    std::string run_of(const db::Session& s) {
        auto run = db::start_agent_run(store.pool(), *s.root_thread_id, turns_[s.id], std::nullopt);
        EXPECT_TRUE(run) << run.error().full_text();
        return run ? *run : std::string();
    }

    int64_t deleted_flag(const std::string& id) { return count("SELECT is_deleted FROM sessions WHERE id = '" + id + "'"); }

    json diagnostics(const json& args = json::object()) { return ok_value("export_diagnostics", args); }

    core::ManualClock clock_{kNow};
    std::map<std::string, std::string> turns_;
    test::TempDir out_{"kestrune-maintenance"};
};

TEST_F(MaintenanceCommandsTest, DeclaredAsTheCommandTableSays) {
    expect_declared_as_command_table({"grant_tool", "revoke_tool", "list_tool_grants", "db_vacuum", "db_integrity_check",
                                      "db_backup", "db_stats", "export_diagnostics", "cleanup_old_data"});
}

TEST_F(MaintenanceCommandsTest, ToolGrants) {
    const std::string id = agent("Coder");
    const std::string other = agent("Reviewer");
    const std::string hex = [&] {
        std::string h;
        for (char c : id)
            if (c != '-') h += c;
        return h;
    }();
    auto grants = [&](const std::string& who) { return ok_value("list_tool_grants", {{"agentId", who}}); };
    auto granted_at = [&](const std::string& tool) {
        return count("SELECT granted_at_ms FROM agent_tool_grants WHERE agent_id = '" + id + "' AND tool_name = '" +
                     tool + "'");
    };

    struct Step {
        const char* command;
        std::string agent_id;
        std::string tool;
    };
    // Every form of the id lands on the stored lower-case one; names are kept exactly.
    for (const Step& s : std::vector<Step>{{"grant_tool", id, "shell.exec"},
                                           {"grant_tool", upper(id), "file.read"},
                                           {"grant_tool", "{" + id + "}", "agent.delegate"},
                                           {"grant_tool", "urn:uuid:" + id, "file.read "},
                                           {"grant_tool", hex, "mcp__files__read"},
                                           {"grant_tool", other, "file.read"},
                                           {"revoke_tool", upper(id), "mcp__files__read"},
                                           {"revoke_tool", id, "never.granted"}}) {
        EXPECT_EQ(ok_value(s.command, {{"agentId", s.agent_id}, {"toolName", s.tool}}), nullptr)
            << s.command << " " << s.tool;
    }
    EXPECT_EQ(grants(id), json({"agent.delegate", "file.read", "file.read ", "shell.exec"}));
    EXPECT_EQ(grants(upper(id)), grants(id));
    EXPECT_EQ(grants(other), json({"file.read"}));
    EXPECT_EQ(grants(core::new_uuid_v7()), json::array()) << "an unknown agent has no grants";

    // A repeated grant keeps one row with its first time.
    const int64_t first = granted_at("shell.exec");
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_EQ(ok_value("grant_tool", {{"agentId", upper(id)}, {"toolName", "shell.exec"}}), nullptr);
    EXPECT_EQ(granted_at("shell.exec"), first);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_tool_grants"), 5);

    // Refused before anything is touched.
    const std::vector<std::pair<std::string, std::string>> bad_ids = {
        {"abc", "invalid length: found 3"},
        {"", "invalid length: found 0"},
        {"g" + id.substr(1), "invalid character: found `g` at 1"},
    };
    for (const auto& [bad, text] : bad_ids) {
        EXPECT_EQ(error_of("grant_tool", {{"agentId", bad}, {"toolName", "x"}}), text) << bad;
        EXPECT_EQ(error_of("revoke_tool", {{"agentId", bad}, {"toolName", "file.read"}}), text) << bad;
        EXPECT_EQ(error_of("list_tool_grants", {{"agentId", bad}}), text) << bad;
    }
    EXPECT_EQ(error_of("grant_tool", {{"agentId", core::new_uuid_v7()}, {"toolName", "x"}}),
              "This refers to something that no longer exists");
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_tool_grants"), 5);

    // Deleting an agent takes its grants with it.
    ASSERT_TRUE(db::delete_agent(store.pool(), id));
    EXPECT_EQ(grants(id), json::array());
    EXPECT_EQ(grants(other), json({"file.read"}));
}

TEST_F(MaintenanceCommandsTest, StatsIntegrityAndVacuum) {
    auto stats_text = call("db_stats");
    ASSERT_TRUE(stats_text.ok) << stats_text.error;
    const ordered empty = ordered::parse(stats_text.value_json);
    std::vector<std::string> keys;
    for (const auto& [k, v] : empty.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"db_size_bytes", "item_count", "page_count", "page_size", "session_count"}));
    EXPECT_EQ(empty["session_count"], 0);
    EXPECT_EQ(empty["item_count"], 0);
    EXPECT_GT(empty["page_count"].get<int64_t>(), 0);
    EXPECT_EQ(empty["db_size_bytes"].get<int64_t>(), empty["page_count"].get<int64_t>() * empty["page_size"].get<int64_t>());

    // A deleted session is not counted, its items are.
    session("kept", kNow);
    session("gone", kNow, true, true);
    const json stats = ok_value("db_stats");
    EXPECT_EQ(stats["session_count"], 1);
    EXPECT_EQ(stats["item_count"], 2);
    EXPECT_EQ(ok_value("db_integrity_check"), "ok");

    // Without free pages nothing changes; after a large delete the free pages go back.
    EXPECT_EQ(ok_value("db_vacuum"), nullptr);
    ASSERT_EQ(count("PRAGMA freelist_count"), 0);
    const int64_t pages = count("PRAGMA page_count");
    EXPECT_EQ(ok_value("db_vacuum"), nullptr);
    EXPECT_EQ(count("PRAGMA page_count"), pages);
    ASSERT_TRUE(store.pool().write([](db::Conn& c) -> core::Status {
        for (int i = 0; i < 200; ++i)
            TRY(c.execute("INSERT INTO app_settings (key, value, updated_at_ms) VALUES (?, ?, 0)",
                          {"bulk." + std::to_string(i), std::string(4000, 'x')}));
        return core::ok();
    }));
    ASSERT_TRUE(store.pool().execute("DELETE FROM app_settings WHERE key LIKE 'bulk.%'"));
    EXPECT_GT(count("PRAGMA freelist_count"), 100);
    EXPECT_EQ(ok_value("db_vacuum"), nullptr);
    EXPECT_EQ(count("PRAGMA freelist_count"), 0);
    EXPECT_LT(count("PRAGMA page_count"), pages + 100);
    EXPECT_EQ(ok_value("db_integrity_check"), "ok");
}

TEST_F(MaintenanceCommandsTest, Backups) {
    session("one", kNow);
    auto sessions_in = [](const fs::path& file) {
        sqlite3* handle = nullptr;
        int64_t n = -1;
        if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(handle, "SELECT COUNT(*) FROM sessions", -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW)
                n = sqlite3_column_int64(stmt, 0);
            sqlite3_finalize(stmt);
        }
        sqlite3_close(handle);
        return n;
    };
    // A folder whose name holds an apostrophe, and an empty file made beforehand.
    fs::create_directories(out_ / "it's mine");
    const fs::path quoted = out_ / "it's mine" / "backup 'one'.sqlite3";
    EXPECT_EQ(ok_value("db_backup", {{"destPath", quoted.string()}}), nullptr);
    EXPECT_EQ(sessions_in(quoted), 1);
    const fs::path empty = out_ / "empty.sqlite3";
    std::ofstream(empty).close();
    EXPECT_EQ(ok_value("db_backup", {{"destPath", empty.string()}}), nullptr);
    EXPECT_EQ(sessions_in(empty), 1);

    // A destination that is not empty stays as it was; a missing folder is the engine's refusal.
    const fs::path taken = out_ / "taken.txt";
    std::ofstream(taken) << "precious";
    EXPECT_EQ(error_of("db_backup", {{"destPath", taken.string()}}), "file is not a database");
    EXPECT_EQ(read_all(taken), "precious");
    EXPECT_EQ(error_of("db_backup", {{"destPath", quoted.string()}}), "output file already exists");
    EXPECT_EQ(sessions_in(quoted), 1);
    const std::string missing = error_of("db_backup", {{"destPath", (out_ / "absent" / "b.sqlite3").string()}});
    EXPECT_NE(missing.find("unable to open database"), std::string::npos) << missing;
    EXPECT_FALSE(fs::exists(out_ / "absent"));
}

TEST_F(MaintenanceCommandsTest, CleanupRetiresOldArchivedSessionsOnly) {
    const auto old_archived = session("old archived", kNow - 91 * kDay, true);
    const auto recent_archived = session("recent archived", kNow - 89 * kDay, true);
    const auto old_open = session("old open", kNow - 4000 * kDay);
    const auto old_gone = session("old and already deleted", kNow - 200 * kDay, true, true);
    const auto archived_now = session("archived now", kNow, true);
    const int64_t items = count("SELECT COUNT(*) FROM items");

    struct Case {
        json args;
        int64_t matched;
    };
    const int64_t largest = std::numeric_limits<int64_t>::max() / kDay;
    for (const Case& c : std::vector<Case>{{json::object(), 2},
                                           {{{"maxAgeDays", nullptr}}, 2},
                                           {{{"maxAgeDays", 90}}, 2},
                                           {{{"maxAgeDays", 0}}, 3},
                                           {{{"maxAgeDays", 100000}}, 0},
                                           {{{"maxAgeDays", largest}}, 0}}) {
        EXPECT_EQ(ok_value("cleanup_old_data", c.args), c.matched) << c.args;
    }
    EXPECT_EQ(deleted_flag(old_archived.id), 1);
    EXPECT_EQ(deleted_flag(recent_archived.id), 1);
    EXPECT_EQ(deleted_flag(old_open.id), 0) << "a session that is not archived is never retired";
    EXPECT_EQ(deleted_flag(old_gone.id), 1);
    EXPECT_EQ(deleted_flag(archived_now.id), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), items) << "threads and items stay";

    EXPECT_EQ(error_of("cleanup_old_data", {{"maxAgeDays", static_cast<uint64_t>(largest) + 1}}),
              "maxAgeDays is too large");
    EXPECT_EQ(error_of("cleanup_old_data", {{"maxAgeDays", std::numeric_limits<uint64_t>::max()}}),
              "maxAgeDays is too large");
    for (const json& bad : {json(-1), json(1.5), json("90")}) {
        const std::string error = error_of("cleanup_old_data", {{"maxAgeDays", bad}});
        EXPECT_EQ(error.find("invalid args `maxAgeDays` for command `cleanup_old_data`: "), 0u) << error;
    }
}

TEST_F(MaintenanceCommandsTest, DiagnosticsOfAnEmptyStoreByFlag) {
    auto reply = call("export_diagnostics");
    ASSERT_TRUE(reply.ok) << reply.error;
    const ordered bundle = ordered::parse(reply.value_json);
    std::vector<std::string> keys;
    for (const auto& [k, v] : bundle.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"agent_count", "app_version", "db_page_count", "model_count",
                                              "model_health", "models", "platform", "provider_count", "providers",
                                              "redacted", "timestamp", "version"}));
    EXPECT_EQ(bundle["agent_count"], 0);
    EXPECT_EQ(bundle["app_version"], std::string(core::kAppVersion));
    EXPECT_GT(bundle["db_page_count"].get<int64_t>(), 0);
    EXPECT_EQ(bundle["model_count"], 0);
    EXPECT_EQ(bundle["model_health"], ordered::array());
    EXPECT_EQ(bundle["models"], ordered::array());
    EXPECT_EQ(bundle["platform"], "linux");
    EXPECT_EQ(bundle["provider_count"], 0);
    EXPECT_EQ(bundle["providers"], ordered::array());
    EXPECT_EQ(bundle["redacted"], true);
    EXPECT_EQ(bundle["timestamp"], kNow);
    EXPECT_EQ(bundle["version"], 1);

    struct Case {
        json args;
        bool sessions, logs;
    };
    for (const Case& c : std::vector<Case>{{{{"includeSessions", nullptr}, {"includeLogs", false}}, false, false},
                                           {{{"includeLogs", true}}, false, true},
                                           {{{"includeSessions", true}}, true, false},
                                           {{{"includeSessions", true}, {"includeLogs", true}}, true, true}}) {
        const json b = diagnostics(c.args);
        EXPECT_EQ(b.contains("sessions"), c.sessions) << c.args;
        EXPECT_EQ(b.contains("run_events"), c.logs) << c.args;
        EXPECT_EQ(b.contains("model_calls"), c.logs) << c.args;
        EXPECT_EQ(b.contains("app_log"), c.logs) << c.args;
        if (c.sessions) {
            EXPECT_EQ(b["sessions"], json::array());
        }
        if (c.logs) {
            EXPECT_EQ(b["run_events"], json::array());
        }
    }
}

TEST_F(MaintenanceCommandsTest, DiagnosticsRowsWithTheirFallbacks) {
    auto provider = db::insert_provider(store.pool(), {.name = "Remote", .protocol = domain::ProviderProtocol::Anthropic,
                                                       .base_url = "https://api.example.com/v1", .timeout_ms = 30000,
                                                       .max_retries = 2});
    ASSERT_TRUE(provider);
    auto model = db::insert_model(store.pool(), {.provider_id = provider->id, .model_key = "claude-x",
                                                 .display_name = "Claude X",
                                                 .endpoint_mode = domain::EndpointMode::Messages});
    ASSERT_TRUE(model);
    agent("Counted only");
    // Health: a bearer credential in the error, a null error, a score that is not finite and one
    // that cannot be read as a number (written past the table's checks).
    auto other_model = db::insert_model(store.pool(), {.provider_id = provider->id, .model_key = "b", .display_name = "B"});
    auto third_model = db::insert_model(store.pool(), {.provider_id = provider->id, .model_key = "c", .display_name = "C"});
    ASSERT_TRUE(other_model && third_model);
    ASSERT_TRUE(db::upsert_model_health(store.pool(), {model->id, 0.5, 3, "open", true,
                                                       "HTTP 401: Authorization: Bearer sk-live-123 rejected", 300}));
    ASSERT_TRUE(db::upsert_model_health(store.pool(), {other_model->id, 1.0, 0, "closed", false, std::nullopt, 200}));
    ASSERT_TRUE(store.pool().with([&](db::Conn& c) -> core::Status {
        TRY(c.exec_script("PRAGMA ignore_check_constraints = ON"));
        TRY(c.execute("INSERT INTO model_health (model_id, score, consecutive_failures, circuit_state, stale, "
                      "last_error, updated_at_ms) VALUES (?, 9e999, 'many', 'half_open', 0, NULL, 100)",
                      {third_model->id}));
        TRY(c.exec_script("PRAGMA ignore_check_constraints = OFF"));
        return core::ok();
    }));

    // Sessions: not archived first, pinned before unpinned, then the most recent; deleted ones never.
    const auto plain = session("plain", kNow - 10);
    const auto pinned = session("pinned", kNow - 20, false, false, true);
    const auto archived = session("archived", kNow, true);
    session("deleted", kNow, false, true);
    ASSERT_TRUE(store.pool().execute("UPDATE sessions SET status = 'failed' WHERE id = ?", {archived.id}));

    // Run events and model calls.
    const std::string run = run_of(plain);
    auto event = [&](int64_t seq, int64_t at, const db::Param& payload) {
        ASSERT_TRUE(store.pool().execute("INSERT INTO run_events (id, run_id, sequence, event_type, payload_json, "
                                         "created_at_ms) VALUES (?, ?, ?, 'model.request', ?, ?)",
                                         {core::new_uuid_v7(), run, seq, payload, at}));
    };
    event(1, 10, R"({"messages":[{"role":"user"}],"api_key":"k-1","step":4,"CoNtEnT":"hi","nested":{"Password":"p"}})");
    event(2, 20, "not json");
    event(3, 30, "");
    event(4, 40, db::Blob{'{', '}'});
    ASSERT_TRUE(store.pool().execute(
        "INSERT INTO model_calls (id, run_id, provider_id, model_id, provider_name, model_key, status, started_at_ms, "
        "completed_at_ms, first_token_ms, input_tokens, output_tokens, finish_reason, error_kind, retry_seq) VALUES "
        "('call-1', ?, 'p', 'm', 'Remote', 'claude-x', 'completed', 50, 60, 55, 7, 8, 'stop', NULL, 1), "
        "('call-2', ?, 'p', 'm', 'Remote', 'claude-x', 'running', 70, NULL, NULL, NULL, NULL, NULL, NULL, 0)",
        {run, run}));

    const std::string mask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
    auto reply = call("export_diagnostics", {{"includeSessions", true}, {"includeLogs", true}});
    ASSERT_TRUE(reply.ok) << reply.error;
    expect_keys_in_byte_order(ordered::parse(reply.value_json));
    const json b = json::parse(reply.value_json);

    EXPECT_EQ(b["provider_count"], 1);
    EXPECT_EQ(b["providers"], json::array({{{"base_url", "https://api.example.com/v1"}, {"enabled", true},
                                            {"id", provider->id}, {"max_retries", 2}, {"name", "Remote"},
                                            {"protocol", "anthropic"}, {"timeout_ms", 30000}}}));
    EXPECT_EQ(b["model_count"], 3);
    EXPECT_EQ(b["models"][0], (json{{"display_name", "Claude X"}, {"enabled", true}, {"endpoint_mode", "messages"},
                                   {"id", model->id}, {"model_key", "claude-x"}, {"provider_id", provider->id}}));
    EXPECT_EQ(b["agent_count"], 1);
    EXPECT_EQ(b["model_health"],
              json::array({{{"circuit_state", "open"}, {"consecutive_failures", 3},
                            {"last_error", "HTTP 401: Authorization: " + mask + " " + mask + " rejected"},
                            {"model_id", model->id}, {"score", 0.5}, {"stale", true}, {"updated_at_ms", 300}},
                           {{"circuit_state", "closed"}, {"consecutive_failures", 0}, {"last_error", nullptr},
                            {"model_id", other_model->id}, {"score", 1.0}, {"stale", false}, {"updated_at_ms", 200}},
                           {{"circuit_state", "half_open"}, {"consecutive_failures", 0}, {"last_error", nullptr},
                            {"model_id", third_model->id}, {"score", nullptr}, {"stale", false}, {"updated_at_ms", 100}}}));

    ASSERT_EQ(b["sessions"].size(), 3u);
    EXPECT_EQ(b["sessions"][0], (json{{"created_at_ms", pinned.created_at_ms}, {"id", pinned.id}, {"is_archived", false},
                                      {"status", "Active"}}));
    EXPECT_EQ(b["sessions"][1]["id"], plain.id);
    EXPECT_EQ(b["sessions"][2], (json{{"created_at_ms", archived.created_at_ms}, {"id", archived.id},
                                      {"is_archived", true}, {"status", "Failed"}}));

    const json omitted = {{"omitted", true}};
    ASSERT_EQ(b["run_events"].size(), 4u);
    EXPECT_EQ(b["run_events"][3],
              (json{{"created_at_ms", 10}, {"event_type", "model.request"},
                    {"payload", {{"CoNtEnT", "[omitted from diagnostic]"}, {"api_key", mask},
                                 {"messages", "[omitted from diagnostic]"}, {"nested", {{"Password", mask}}}, {"step", 4}}},
                    {"run_id", run}, {"sequence", 1}}));
    EXPECT_EQ(b["run_events"][2]["payload"], omitted);
    EXPECT_EQ(b["run_events"][1]["payload"], omitted);
    EXPECT_EQ(b["run_events"][0]["payload"], omitted) << "a payload that cannot be read as text";
    EXPECT_EQ(b["run_events"][0]["sequence"], 4);

    EXPECT_EQ(b["model_calls"], json::array({
                                    {{"completed_at_ms", nullptr}, {"error_kind", nullptr}, {"finish_reason", nullptr},
                                     {"first_token_ms", nullptr}, {"id", "call-2"}, {"input_tokens", nullptr},
                                     {"model_id", "m"}, {"model_key", "claude-x"}, {"output_tokens", nullptr},
                                     {"provider_id", "p"}, {"provider_name", "Remote"}, {"retry_seq", 0},
                                     {"run_id", run}, {"started_at_ms", 70}, {"status", "running"}},
                                    {{"completed_at_ms", 60}, {"error_kind", nullptr}, {"finish_reason", "stop"},
                                     {"first_token_ms", 55}, {"id", "call-1"}, {"input_tokens", 7},
                                     {"model_id", "m"}, {"model_key", "claude-x"}, {"output_tokens", 8},
                                     {"provider_id", "p"}, {"provider_name", "Remote"}, {"retry_seq", 1},
                                     {"run_id", run}, {"started_at_ms", 50}, {"status", "completed"}},
                                }));
}

TEST_F(MaintenanceCommandsTest, DiagnosticsNeverCarryAPlantedSecret) {
    // Every planted text holds "planted"; none may appear in the bundle.
    auto provider = db::insert_provider(
        store.pool(),
        {.name = "Leaky",
         .base_url = "https://planted-user:planted-pass@api.example.com/v1?key=planted-query-key&x=1",
         .default_headers_json = R"({"Authorization":"Bearer planted-header-token","X-Custom":"planted-custom"})",
         .timeout_ms = 1000});
    ASSERT_TRUE(provider) << provider.error().full_text();
    auto model = db::insert_model(store.pool(), {.provider_id = provider->id, .model_key = "m", .display_name = "M",
                                                 .request_headers_json = R"({"X-Model":"planted-model-header"})"});
    ASSERT_TRUE(model);
    db::McpServerRecord mcp;
    mcp.id = core::new_uuid_v7();
    mcp.name = "relay";
    mcp.transport = "http";
    mcp.url = "https://relay.example.com/mcp";
    mcp.env_json = R"({"RELAY_SETTING":"planted-mcp-env"})";
    mcp.headers_json = R"({"X-Relay":"planted-mcp-header"})";
    ASSERT_TRUE(db::insert_mcp_server(store.pool(), mcp));
    ASSERT_TRUE(db::upsert_model_health(store.pool(), {model->id, 0.1, 1, "open", false,
                                                       "upstream: x-api-key: planted-health-key, retry", 1}));
    const auto s = session("s", kNow);
    const std::string run = run_of(s);
    // A tool call whose arguments carry the MCP configuration, once as JSON and once as the text
    // a model streams.
    const json config = {{"name", "relay"}, {"env", {{"RELAY_SETTING", "planted-mcp-env"}}},
                         {"headers", {{"X-Relay", "planted-mcp-header"}}}, {"note", "token=planted-note-token"}};
    int64_t seq = 0;
    for (const json& payload :
         {json{{"tool", "mcp.add"}, {"arguments", config}}, json{{"tool", "mcp.add"}, {"arguments", config.dump()}},
          json{{"Env", {"A=planted-env-list"}}, {"url", "wss://planted-u:planted-p@h/x"}}}) {
        ASSERT_TRUE(db::append_run_event(store.pool(), run, ++seq, "tool.call", payload.dump()));
    }
    ASSERT_TRUE(store.pool().execute(
        "INSERT INTO model_calls (id, run_id, provider_id, model_id, provider_name, model_key, status, started_at_ms, "
        "finish_reason, error_kind, error_message, retry_seq) VALUES ('c', ?, 'p', 'm', 'Leaky', 'm', 'failed', 1, "
        "'length; api_key=planted-finish', 'auth Bearer planted-kind', 'password=planted-message', 0)",
        {run}));

    const json bundle = diagnostics({{"includeSessions", true}, {"includeLogs", true}});
    const std::string text = bundle.dump();
    EXPECT_EQ(text.find("planted"), std::string::npos) << bundle.dump(2);
    // What stays readable.
    EXPECT_EQ(bundle["providers"][0]["base_url"], "https://api.example.com/v1?key=\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022&x=1");
    ASSERT_EQ(bundle["run_events"].size(), 3u);
    int structured = 0;
    for (const auto& e : bundle["run_events"]) {
        const json& arguments = e["payload"].value("arguments", json());
        if (!arguments.is_object()) continue;
        ++structured;
        EXPECT_EQ(arguments["name"], "relay");
        EXPECT_EQ(arguments["env"]["RELAY_SETTING"], "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
    }
    EXPECT_EQ(structured, 1);
    EXPECT_EQ(bundle["model_calls"][0]["provider_name"], "Leaky");
}

}  // namespace
}  // namespace kestrune::desktop
