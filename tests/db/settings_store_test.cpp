// Skills, MCP servers, usage records and settings on a real store: the upsert rules, the
// listing orders, and the JSON forms handed to their users.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/app_setting.hpp"
#include "db/repository/mcp_server.hpp"
#include "db/repository/skill.hpp"
#include "db/repository/usage.hpp"
#include "support/store_test.hpp"
#include "support/temp_store.hpp"

namespace settings_store_test {

namespace db = kestrune::db;
namespace core = kestrune::core;
using kestrune::test::TempStore;

class SettingsStoreTest : public kestrune::test::StoreTest {
protected:
    std::vector<std::string> names(const core::Result<std::vector<db::Skill>>& skills) {
        EXPECT_TRUE(skills) << skills.error().full_text();
        std::vector<std::string> out;
        if (skills)
            for (const auto& s : *skills) out.push_back(s.name);
        return out;
    }
};

TEST_F(SettingsStoreTest, ReinsertedSkillKeepsSwitchAndCreation) {
    db::Skill skill{.id = "writer", .name = "Writer", .description = "writes", .enabled = false};
    ASSERT_TRUE(db::insert_skill(pool(), skill, env_));
    const int64_t created = clock_.now_ms();
    ASSERT_TRUE(pool().execute("UPDATE skills SET enabled = 1 WHERE id = 'writer'"));

    clock_.advance(std::chrono::milliseconds(250));
    db::Skill rescanned{.id = "writer",
                        .name = "Writer 2",
                        .description = "writes better",
                        .enabled = false,
                        .permission_risk = true};
    ASSERT_TRUE(db::insert_skill(pool(), rescanned, env_));
    auto got = db::get_skill(pool(), "writer");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, (db::Skill{.id = "writer",
                                .name = "Writer 2",
                                .description = "writes better",
                                .enabled = true,
                                .permission_risk = true,
                                .created_at_ms = created,
                                .updated_at_ms = clock_.now_ms()}));

    auto missing = db::get_skill(pool(), "nope");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    // Another id with the same name is refused by the unique name.
    auto clash = db::insert_skill(pool(), {.id = "other", .name = "Writer 2", .description = "d"}, env_);
    ASSERT_FALSE(clash);
    EXPECT_TRUE(db::is_sqlite_code(clash.error(), SQLITE_CONSTRAINT));
}

TEST_F(SettingsStoreTest, SkillsListByNameIgnoringCaseAndOnlyExactlyEnabled) {
    for (auto [id, name] : std::vector<std::pair<std::string, std::string>>{
             {"g", "Gamma"}, {"a1", "alpha"}, {"b", "beta"}, {"a2", "Alpha"}, {"z", "_zeta"}}) {
        ASSERT_TRUE(db::insert_skill(pool(), {.id = id, .name = name, .description = ""}, env_)) << name;
    }
    auto listed = names(db::select_skill_rows(pool()));
    ASSERT_EQ(listed.size(), 5u);
    // Case folded, '_' sorts before letters (it would sort between upper and lower case
    // letters otherwise).
    EXPECT_EQ(listed[0], "_zeta");
    EXPECT_EQ(listed[3], "beta");
    EXPECT_EQ(listed[4], "Gamma");
    std::vector<std::string> middle{listed[1], listed[2]};
    std::sort(middle.begin(), middle.end());
    EXPECT_EQ(middle, (std::vector<std::string>{"Alpha", "alpha"}));

    ASSERT_TRUE(pool().execute("UPDATE skills SET enabled = 2 WHERE id = 'g'"));
    ASSERT_TRUE(pool().execute("UPDATE skills SET enabled = 1 WHERE id IN ('b', 'z')"));
    auto all = db::select_skill_rows(pool());
    ASSERT_TRUE(all);
    EXPECT_TRUE((*all)[4].enabled);  // 2 reads as enabled
    EXPECT_EQ(names(db::list_enabled_skills(pool())), (std::vector<std::string>{"_zeta", "beta"}));
}

TEST_F(SettingsStoreTest, McpServerUpsertReplacesAllButCreation) {
    db::McpServerRecord server{.id = "mcp-1",
                               .name = "files",
                               .transport = "stdio",
                               .command = std::string("npx"),
                               .args_json = std::string("[\"-y\"]"),
                               .env_json = std::string("{}"),
                               .enabled = true,
                               .timeout_ms = 30000};
    ASSERT_TRUE(db::insert_mcp_server(pool(), server, env_));
    const int64_t created = clock_.now_ms();

    clock_.advance(std::chrono::milliseconds(40));
    db::McpServerRecord changed{.id = "mcp-1",
                                .name = "remote",
                                .transport = "http",
                                .url = std::string("http://127.0.0.1:1/mcp"),
                                .headers_json = std::string("{\"a\":\"b\"}"),
                                .enabled = false};
    ASSERT_TRUE(db::insert_mcp_server(pool(), changed, env_));
    auto listed = db::list_mcp_servers(pool());
    ASSERT_TRUE(listed) << listed.error().full_text();
    ASSERT_EQ(listed->size(), 1u);
    changed.created_at_ms = created;
    changed.updated_at_ms = clock_.now_ms();
    EXPECT_EQ((*listed)[0], changed);

    clock_.advance(std::chrono::milliseconds(40));
    ASSERT_TRUE(db::set_mcp_server_enabled(pool(), "mcp-1", true, env_));
    ASSERT_TRUE(db::set_mcp_server_enabled(pool(), "no-such-server", false, env_));
    listed = db::list_mcp_servers(pool());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE((*listed)[0].enabled);
    EXPECT_EQ((*listed)[0].updated_at_ms, clock_.now_ms());
    EXPECT_EQ((*listed)[0].created_at_ms, created);

    struct Case {
        const char* name;
        db::McpServerRecord record;
    };
    const std::vector<Case> refused{
        {"name taken", {.id = "mcp-2", .name = "remote", .transport = "stdio"}},
        {"transport", {.id = "mcp-3", .name = "x", .transport = "sse"}},
    };
    for (const auto& c : refused) {
        auto st = db::insert_mcp_server(pool(), c.record, env_);
        ASSERT_FALSE(st) << c.name;
        EXPECT_TRUE(db::is_sqlite_code(st.error(), SQLITE_CONSTRAINT)) << c.name;
    }

    ASSERT_TRUE(db::insert_mcp_server(pool(), {.id = "mcp-4", .name = "Alpha", .transport = "stdio"}, env_));
    listed = db::list_mcp_servers(pool());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].name, "Alpha");
    EXPECT_EQ((*listed)[0].timeout_ms, std::nullopt);
}

TEST_F(SettingsStoreTest, JsonFormsOfToolsAndDailyUsage) {
    auto schema = nlohmann::json::parse(R"({"type":"object","properties":{"b":{},"a":{}}})");
    EXPECT_EQ(core::json::dump(db::serialize_mcp_tool("mcp__fs__read", "Reads", schema, "mcp-1")),
              "{\"name\":\"mcp__fs__read\",\"description\":\"Reads\",\"input_schema\":"
              "{\"properties\":{\"a\":{},\"b\":{}},\"type\":\"object\"},\"server_id\":\"mcp-1\"}");

    EXPECT_EQ(core::json::dump(db::serialize_daily_usage({})), "[]");
    EXPECT_EQ(core::json::dump(db::serialize_daily_usage({{"2026-01-02", 10, 20}, {"2026-01-03", 0, 5}})),
              "[{\"day\":\"2026-01-02\",\"input_tokens\":10,\"output_tokens\":20},"
              "{\"day\":\"2026-01-03\",\"input_tokens\":0,\"output_tokens\":5}]");
}

TEST_F(SettingsStoreTest, UsageRecordsRoundTrip) {
    const std::vector<db::UsageRecord> records{
        {.id = ids_.next_id(),
         .provider_id = "p",
         .model_id = "m",
         .input_tokens = 100,
         .output_tokens = 50,
         .cache_read_tokens = 7,
         .cache_write_tokens = 8,
         .estimated_cost_micros = 1234,
         .latency_ms = 900,
         .recorded_at_ms = 10},
        {.id = ids_.next_id(), .provider_id = "p", .model_id = "m", .recorded_at_ms = 11},
    };
    for (const auto& r : records) ASSERT_TRUE(db::insert_usage_record(pool(), r));
    auto back = pool().query_all("SELECT * FROM usage_records ORDER BY recorded_at_ms", {},
                                 db::decode_usage_record_row);
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(*back, records);
    // The session it points at must exist.
    auto dangling = records[1];
    dangling.id = ids_.next_id();
    dangling.session_id = "0190f3a2-7b1c-7d4e-8f00-0123456789ab";
    auto st = db::insert_usage_record(pool(), dangling);
    ASSERT_FALSE(st);
    EXPECT_TRUE(db::is_sqlite_code(st.error(), SQLITE_CONSTRAINT));
}

TEST_F(SettingsStoreTest, SettingsUpsertCountAndDelete) {
    const std::string key = "tool_whitelist:/home/u/project";
    auto count = db::count_app_settings(pool(), key);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0);
    auto absent = db::get_app_setting(pool(), key);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);

    ASSERT_TRUE(db::upsert_app_setting(pool(), key, "[\"file.read\"]", env_));
    clock_.advance(std::chrono::milliseconds(9));
    ASSERT_TRUE(db::upsert_app_setting(pool(), key, "[]", env_));
    auto got = db::get_app_setting(pool(), key);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, (db::AppSetting{key, "[]", clock_.now_ms()}));
    EXPECT_EQ(*db::count_app_settings(pool(), key), 1);

    auto removed = db::delete_app_setting(pool(), key);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 1);
    EXPECT_EQ(*db::delete_app_setting(pool(), key), 0);
    EXPECT_EQ(*db::count_app_settings(pool(), key), 0);
}

TEST_F(SettingsStoreTest, AddingToAToolWhitelistKeepsItsEntriesAndAddsANameOnce) {
    const std::string ws = "/home/u/project";
    struct Case {
        const char* label;
        std::optional<std::string> stored;  // none: never saved
        std::string added;
        std::optional<std::string> after;  // none: the add fails and the value stays
    };
    const std::vector<Case> cases{
        {"never saved", std::nullopt, "shell.exec", R"(["shell.exec"])"},
        {"appended in order", R"(["b","a","b"])", "mcp__s__*", R"(["b","a","b","mcp__s__*"])"},
        {"already there", R"(["a","shell.exec"])", "shell.exec", R"(["a","shell.exec"])"},
        {"not a list", R"({"a":1})", "a", std::nullopt},
        {"not JSON", "[", "a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(db::delete_app_setting(pool(), "tool_whitelist:" + ws));
        if (c.stored) {
            ASSERT_TRUE(db::upsert_app_setting(pool(), "tool_whitelist:" + ws, *c.stored, env_));
        }
        const auto added = db::add_to_tool_whitelist(pool(), ws, c.added, env_);
        EXPECT_EQ(added.has_value(), c.after.has_value());
        auto row = db::get_app_setting(pool(), "tool_whitelist:" + ws);
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->value, c.after.value_or(c.stored.value_or("")));
    }
}

}  // namespace settings_store_test
