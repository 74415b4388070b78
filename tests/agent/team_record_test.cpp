/*
 * Checks the two stored forms of an agent task: a database row, with a status column and a
 * metadata JSON text, and a full JSON object. Going to a row loses detail, since several states
 * share one status text; the paused flag in the metadata is what brings a paused task back.
 * Reading a row falls back to defaults on flawed metadata, while decoding the JSON object refuses
 * missing required keys and unusable values. The last test sends tasks through a temporary store
 * to show that writing and reading fit together.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/team/task_record.hpp"
#include "core/record.hpp"
#include "db/pool.hpp"
#include "db/repository/session.hpp"
#include "db/repository/task.hpp"
#include "support/temp_store.hpp"

namespace kestrune::agent {
namespace {

using nlohmann::json;

// The session and thread ids are placeholders for tests without a store; the store test replaces
// them with real ones.
AgentTask record_sample_task() {
    AgentTask t;
    t.id = "task-1";
    t.session_id = "s";
    t.creator_thread_id = "t";
    t.assignee_agent_id = "agent-a";
    t.title = "Title";
    t.description = "Do it";
    t.required_capability = "text.generate";
    t.status = AgentTaskStatus::Queued;
    t.created_at_ms = 1000;
    return t;
}

// Nine states fold into five texts, so the column alone cannot tell Pending or WaitingDeps from
// Queued, nor Paused or Skipped from Cancelled.
TEST(TeamTaskRecord, StatusColumnTextOfEveryState) {
    const std::pair<AgentTaskStatus, const char*> cases[] = {
        {AgentTaskStatus::Pending, "queued"},      {AgentTaskStatus::Queued, "queued"},
        {AgentTaskStatus::Running, "running"},     {AgentTaskStatus::WaitingDeps, "queued"},
        {AgentTaskStatus::Completed, "completed"}, {AgentTaskStatus::Failed, "failed"},
        {AgentTaskStatus::Cancelled, "cancelled"}, {AgentTaskStatus::Paused, "cancelled"},
        {AgentTaskStatus::Skipped, "cancelled"},
    };
    for (const auto& [status, text] : cases) {
        EXPECT_EQ(agent_task_status_column_text(status), text) << db::as_str(status);
    }
}

TEST(TeamTaskRecord, MetadataIsCompactAndSortedAtEveryLevel) {
    auto paused = record_sample_task();
    paused.status = AgentTaskStatus::Paused;
    // Compared as text, so the sorted keys, the lack of spaces and the null written for each unset
    // value are all fixed.
    EXPECT_EQ(task_metadata_json(paused),
              R"({"budget":{"max_cost_micros":null,"max_tokens":null,"timeout_ms":null},"error":null,"paused":true,)"
              R"("pool_id":null,"usage":{"cost_micros":0,"elapsed_ms":0,"input_tokens":0,"model_key":null,)"
              R"("output_tokens":0,"pool_key":null,"provider_key":null}})");

    // This task is queued, so the paused flag is written as false, not left out. Unset members
    // stay null beside set ones, as max_cost_micros does next to max_tokens.
    auto full = record_sample_task();
    full.error = "boom";
    full.pool_id = "pool-9";
    full.budget.max_tokens = 500;
    full.budget.timeout_ms = 60;
    full.usage.input_tokens = 3;
    full.usage.provider_key = "openai";
    EXPECT_EQ(task_metadata_json(full),
              R"({"budget":{"max_cost_micros":null,"max_tokens":500,"timeout_ms":60},"error":"boom","paused":false,)"
              R"("pool_id":"pool-9","usage":{"cost_micros":0,"elapsed_ms":0,"input_tokens":3,"model_key":null,)"
              R"("output_tokens":0,"pool_key":null,"provider_key":"openai"}})");
}

TEST(TeamTaskRecord, FromRowFallsBackOnFlawedMetadata) {
    struct Case {
        const char* name;
        const char* status;
        std::optional<std::string> metadata;
        AgentTaskStatus want_status;
        std::optional<std::string> want_error;
        std::optional<std::string> want_pool;
        protocol::TaskBudget want_budget;
        uint64_t want_input_tokens;
    };
    const protocol::TaskBudget none{};
    // Members are read one by one: a null budget does not stop "error" and "pool_id" from being
    // read, and text that is not a JSON object counts as no metadata. Only a boolean true turns a
    // cancelled row into a paused task; "true" and 1 do not. Status texts are matched by case, so
    // "Queued" is unknown and gives Pending.
    const Case cases[] = {
        {"paused true", "cancelled", R"({"paused":true})", AgentTaskStatus::Paused, {}, {}, none, 0},
        {"paused string", "cancelled", R"({"paused":"true"})", AgentTaskStatus::Cancelled, {}, {}, none, 0},
        {"paused number", "cancelled", R"({"paused":1})", AgentTaskStatus::Cancelled, {}, {}, none, 0},
        {"null metadata cancelled", "cancelled", std::nullopt, AgentTaskStatus::Cancelled, {}, {}, none, 0},
        {"not json", "queued", "{not json", AgentTaskStatus::Queued, {}, {}, none, 0},
        {"array metadata", "cancelled", "[true]", AgentTaskStatus::Cancelled, {}, {}, none, 0},
        {"budget null", "running", R"({"budget":null,"error":"e","pool_id":"p"})", AgentTaskStatus::Running, "e", "p",
         none, 0},
        {"budget unreadable",
         "failed",
         R"({"budget":{"max_tokens":"x"},"error":5,"pool_id":7})",
         AgentTaskStatus::Failed,
         {},
         {},
         none,
         0},
        {"full",
         "completed",
         R"({"budget":{"max_tokens":10},"usage":{"input_tokens":4,"output_tokens":1,"cost_micros":0,"elapsed_ms":0}})",
         AgentTaskStatus::Completed,
         {},
         {},
         protocol::TaskBudget{10, {}, {}},
         4},
        {"usage unreadable", "queued", R"({"usage":{"input_tokens":-1}})", AgentTaskStatus::Queued, {}, {}, none, 0},
        {"unknown status", "Queued", R"({})", AgentTaskStatus::Pending, {}, {}, none, 0},
        {"pending text", "pending", R"({})", AgentTaskStatus::Pending, {}, {}, none, 0},
    };
    for (const auto& c : cases) {
        db::AgentTaskRow row;
        row.id = "r";
        row.session_id = "s";
        row.creator_thread_id = "t";
        row.title = "T";
        row.status = c.status;
        row.priority = -3;
        row.created_at_ms = 5;
        // Differs from created_at_ms, so reading the wrong time column would show in the check for
        // 5.
        row.updated_at_ms = 99;
        row.metadata_json = c.metadata;
        row.dependencies = {"a", "b"};
        auto task = agent_task_from_row(row);
        EXPECT_EQ(task.status, c.want_status) << c.name;
        EXPECT_EQ(task.error, c.want_error) << c.name;
        EXPECT_EQ(task.pool_id, c.want_pool) << c.name;
        EXPECT_EQ(task.budget, c.want_budget) << c.name;
        EXPECT_EQ(task.usage.input_tokens, c.want_input_tokens) << c.name;
        // The row was given no value for this or the next two fields; the task holds plain strings
        // there, so an absent value becomes an empty one.
        EXPECT_EQ(task.assignee_agent_id, "") << c.name;
        EXPECT_EQ(task.description, "") << c.name;
        EXPECT_EQ(task.required_capability, "") << c.name;
        EXPECT_EQ(task.priority, -3) << c.name;
        EXPECT_EQ(task.created_at_ms, 5) << c.name;
        EXPECT_EQ(task.dependencies, (std::vector<std::string>{"a", "b"})) << c.name;
    }
}

TEST(TeamTaskRecord, JsonFormHasEveryKeyAndRefusesMissingRequiredOnes) {
    auto task = record_sample_task();
    auto encoded = core::json::to_ordered(task);
    ASSERT_EQ(encoded.size(), 19u);
    std::vector<std::string> keys;
    for (auto it = encoded.begin(); it != encoded.end(); ++it) keys.push_back(it.key());
    // The order is compared too, so a new field needs its place in this list as well as a change
    // to the count above. Unset optional fields are present as null, not left out.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "creator_thread_id", "assignee_agent_id", "pool_id",
                                              "assignee_thread_id", "title", "description", "required_capability",
                                              "status", "priority", "dependencies", "result_item_id", "error",
                                              "created_at_ms", "started_at_ms", "completed_at_ms", "budget", "usage"}));
    EXPECT_TRUE(encoded["pool_id"].is_null());
    EXPECT_TRUE(encoded["completed_at_ms"].is_null());

    json input = core::json::to_plain_value(encoded);
    input["updated_at_ms"] = 7;  // not a field: ignored
    auto decoded = core::json::from_value<AgentTask>(input);
    ASSERT_TRUE(decoded) << decoded.error().full_text();
    // Equality of the whole task shows that the nulls decode back to unset fields and that the
    // extra key changed nothing.
    EXPECT_EQ(*decoded, task);

    json no_usage = input;
    no_usage.erase("usage");
    auto refused = core::json::from_value<AgentTask>(no_usage);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "missing field `usage`");

    json bad_status = input;
    bad_status["status"] = "done";
    EXPECT_FALSE(core::json::from_value<AgentTask>(bad_status));
    json big_priority = input;
    // 2147483648 is one past the largest signed 32-bit value; it must be refused, not wrapped to a
    // negative priority.
    big_priority["priority"] = 1LL << 31;
    EXPECT_FALSE(core::json::from_value<AgentTask>(big_priority));
}

// Every state goes through the real table and comes back as the stored form says.
TEST(TeamTaskRecord, StoredAndReadBackThroughTheStore) {
    test::TempStore store;
    ASSERT_TRUE(store.ok()) << store.error();
    auto session = db::create_session(store.pool(), db::NewSession{.title = "S"});
    ASSERT_TRUE(session) << session.error().full_text();
    // Pairs the state written with the one expected back. Paused returns unchanged because the
    // metadata carries its flag, while Skipped has only the shared "cancelled" text and returns as
    // Cancelled.
    const std::pair<AgentTaskStatus, AgentTaskStatus> cases[] = {
        {AgentTaskStatus::Pending, AgentTaskStatus::Queued},
        {AgentTaskStatus::WaitingDeps, AgentTaskStatus::Queued},
        {AgentTaskStatus::Skipped, AgentTaskStatus::Cancelled},
        {AgentTaskStatus::Paused, AgentTaskStatus::Paused},
        {AgentTaskStatus::Completed, AgentTaskStatus::Completed},
        {AgentTaskStatus::Running, AgentTaskStatus::Running},
    };
    int n = 0;
    for (const auto& [given, read_back] : cases) {
        auto task = record_sample_task();
        // All cases share one table, so each task gets its own id.
        task.id = "task-" + std::to_string(n++);
        task.session_id = session->id;
        task.creator_thread_id = *session->root_thread_id;
        // Blank, not empty: it must be stored as null and then read back as an empty string.
        task.assignee_agent_id = "   ";
        task.status = given;
        task.error = "why";
        ASSERT_TRUE(db::insert_agent_task(store.pool(), agent_task_insert_form(task)));
        auto row = db::get_agent_task(store.pool(), task.id);
        // The outer value says whether the query succeeded, the inner one whether a row was found;
        // both must hold before **row is used below.
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->assignee_agent_id, std::nullopt);
        auto back = agent_task_from_row(**row);
        EXPECT_EQ(back.status, read_back) << db::as_str(given);
        EXPECT_EQ(back.assignee_agent_id, "");
        EXPECT_EQ(back.error, std::optional<std::string>("why"));
        EXPECT_EQ(back.required_capability, "text.generate");
    }
}

}  // namespace
}  // namespace kestrune::agent
