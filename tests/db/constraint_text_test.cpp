// Store constraint failures in the user's words: every rule of the migrations that a command can
// break with what a user typed, broken on a real store, gives its sentence (with the name the
// user gave), never SQLite's own text; the code stays a constraint code.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "db/constraint_text.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/repository/collaboration.hpp"
#include "db/repository/mcp_server.hpp"
#include "db/repository/provider.hpp"
#include "db/repository/skill.hpp"
#include "support/temp_store.hpp"

namespace kestrune::test {
namespace {

db::NewProvider provider_named(const std::string& name) {
    return {.name = name, .base_url = "https://api.example.com", .timeout_ms = 30000, .max_retries = 3};
}

db::McpServerRecord mcp_server(const std::string& id, const std::string& name) {
    return {.id = id, .name = name, .transport = "stdio", .command = std::string("server")};
}

TEST(ConstraintText, EveryConstraintAUserCanBreakIsASentence) {
    TempStore store;
    ASSERT_TRUE(store.ok()) << store.error();
    db::Pool& pool = store.pool();
    auto main = db::insert_provider(pool, provider_named("Main"));
    ASSERT_TRUE(main) << main.error().full_text();
    auto other = db::insert_provider(pool, provider_named("Other"));
    ASSERT_TRUE(other);
    ASSERT_TRUE(db::insert_model(
        pool,
        {.provider_id = main->id, .model_key = "gpt-x", .display_name = "X", .endpoint_path = std::string("/v1/x")}));
    ASSERT_TRUE(db::insert_collaboration_pool(pool, "Reviewers", std::nullopt, domain::CollaborationMode::Pipeline));
    ASSERT_TRUE(db::insert_mcp_server(pool, mcp_server("a", "files")));
    ASSERT_TRUE(db::insert_skill(pool, {.id = "one", .name = "Writer", .description = "d"}));

    struct Case {
        const char* what;
        std::function<core::Status()> write;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"duplicate provider",
         [&]() -> core::Status {
             TRY(db::insert_provider(pool, provider_named("Main")));
             return {};
         },
         "A provider named \"Main\" already exists"},
        {"provider renamed onto another",
         [&] {
             db::Provider renamed = *other;
             renamed.name = "Main";
             return db::update_provider_row(pool, renamed);
         },
         "A provider named \"Main\" already exists"},
        {"provider timeout 0",
         [&]() -> core::Status {
             auto input = provider_named("Zero");
             input.timeout_ms = 0;
             TRY(db::insert_provider(pool, input));
             return {};
         },
         "The timeout of \"Zero\" must be at least 1 ms"},
        {"provider retries 11",
         [&]() -> core::Status {
             auto input = provider_named("Many");
             input.max_retries = 11;
             TRY(db::insert_provider(pool, input));
             return {};
         },
         "The retries of \"Many\" must be between 0 and 10"},
        {"duplicate model",
         [&]() -> core::Status {
             TRY(db::insert_model(pool, {.provider_id = main->id,
                                         .model_key = "gpt-x",
                                         .display_name = "Y",
                                         .endpoint_path = std::string("/v1/x")}));
             return {};
         },
         "The model \"gpt-x\" is already set up for this provider with the same endpoint"},
        {"model of no provider",
         [&]() -> core::Status {
             TRY(db::insert_model(pool, {.provider_id = core::new_uuid_v7(), .model_key = "m", .display_name = "m"}));
             return {};
         },
         "\"m\" refers to something that no longer exists"},
        {"duplicate pool",
         [&]() -> core::Status {
             TRY(db::insert_collaboration_pool(pool, "Reviewers", std::nullopt, domain::CollaborationMode::Single));
             return {};
         },
         "A collaboration pool named \"Reviewers\" already exists"},
        {"duplicate MCP server name", [&] { return db::insert_mcp_server(pool, mcp_server("b", "files")); },
         "An MCP server named \"files\" already exists"},
        {"duplicate skill name",
         [&] { return db::insert_skill(pool, {.id = "two", .name = "Writer", .description = "d"}); },
         "A skill named \"Writer\" already exists"},
        {"skill moved onto a taken name",
         [&] {
             EXPECT_TRUE(db::insert_skill(pool, {.id = "three", .name = "Reader", .description = "d"}));
             return db::move_skill(pool, "three", {.id = "four", .name = "Writer", .description = "d"});
         },
         "A skill named \"Writer\" already exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto written = c.write();
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().full_text(), c.sentence);
        EXPECT_TRUE(db::is_sqlite_code(written.error(), SQLITE_CONSTRAINT));
    }
}

TEST(ConstraintText, SqliteTextsMapToSentencesWithAndWithoutAName) {
    struct Case {
        std::string sqlite;
        std::optional<std::string> subject;
        std::optional<std::string> sentence;
    };
    const std::vector<Case> cases = {
        {"UNIQUE constraint failed: providers.protocol, providers.base_url, providers.name", "X",
         "A provider named \"X\" already exists"},
        {"UNIQUE constraint failed: providers.protocol, providers.base_url, providers.name", std::nullopt,
         "A provider with this name already exists"},
        {"UNIQUE constraint failed: mcp_servers.name", std::nullopt, "An MCP server with this name already exists"},
        {"CHECK constraint failed: requests_per_second > 0.0", std::nullopt,
         "The requests per second must be greater than 0"},
        {"CHECK constraint failed: review_threshold >= 0.0 AND review_threshold <= 1.0", std::nullopt,
         "The review threshold must be between 0 and 1"},
        // Rules kept by the application itself end in the fall-backs of their kind.
        {"UNIQUE constraint failed: items.thread_id, items.ordinal", std::nullopt, "An entry like this already exists"},
        {"UNIQUE constraint failed: mcp_servers.name_extra", std::nullopt, "An entry like this already exists"},
        {"FOREIGN KEY constraint failed", std::nullopt, "This refers to something that no longer exists"},
        {"CHECK constraint failed: status IN ('a')", std::nullopt, "A value is not allowed"},
        {"NOT NULL constraint failed: providers.name", std::nullopt, "A required value is missing"},
        {"database is locked", std::nullopt, std::nullopt},
        {"no such table: x", "X", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(db::constraint_sentence(c.sqlite, c.subject), c.sentence) << c.sqlite;
}

TEST(ConstraintText, AWrappedFailureKeepsItsOuterTextAndOtherErrorsPass) {
    core::Error raw = db::sqlite_error(SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: skills.name");
    const core::Error wrapped = db::explain_constraint(raw.context("failed to save the skill"), "Writer");
    EXPECT_EQ(wrapped.full_text(), "failed to save the skill: A skill named \"Writer\" already exists");
    EXPECT_EQ(wrapped.code(), SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_EQ(wrapped.kind(), db::kSqliteErrorKind);
    // Explained once, it stays as it is.
    EXPECT_EQ(db::explain_constraint(wrapped).full_text(), wrapped.full_text());
    // Not a constraint failure: unchanged, even when its text looks like one.
    const core::Error busy = db::sqlite_error(SQLITE_BUSY, "database is locked");
    EXPECT_EQ(db::explain_constraint(busy).full_text(), "database is locked");
    const core::Error plain("UNIQUE constraint failed: skills.name");
    EXPECT_EQ(db::explain_constraint(plain).full_text(), "UNIQUE constraint failed: skills.name");
}

}  // namespace
}  // namespace kestrune::test
