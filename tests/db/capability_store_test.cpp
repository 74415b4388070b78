// Model capabilities, test runs and health on a real store: revisions, the JSON form, the
// reasoning-effort rule, supported-capability walking, decoding failures and round trips.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/capability.hpp"
#include "db/repository/provider.hpp"
#include "support/store_test.hpp"
#include "support/temp_store.hpp"

namespace capability_store_test {

namespace db = kestrune::db;
namespace core = kestrune::core;
namespace domain = kestrune::domain;
using domain::Capability;
using domain::CapabilitySource;
using domain::SupportLevel;
using kestrune::test::TempStore;

// Each test starts with one provider and one model of it. The helpers write and read capability
// rows of that model, so a test names only the values it cares about.
class CapabilityStoreTest : public kestrune::test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A fatal assertion in the base set-up returns from that function only. Without this check
        // the inserts below would run against a store that may not be open.
        if (HasFatalFailure()) return;
        // The provider has to come first, since the model is stored with its id.
        auto p = db::insert_provider(pool(),
                                     {.name = "P", .base_url = "https://x", .timeout_ms = 1000, .max_retries = 0},
                                     env_);
        ASSERT_TRUE(p) << p.error().full_text();
        provider_ = *p;
        // The model carries an effort of "high", which the reasoning-effort test and the clone
        // test both rely on.
        auto m = db::insert_model(pool(),
                                  {.provider_id = provider_.id,
                                   .model_key = "m",
                                   .display_name = "M",
                                   .reasoning_effort = std::string("high")},
                                  env_);
        ASSERT_TRUE(m) << m.error().full_text();
        model_ = *m;
    }

    // Confidence and source have defaults, so a call that leaves them out writes a probe verdict
    // without a confidence. A failed write ends this helper but not the test that called it.
    void upsert(Capability c, SupportLevel level, std::optional<float> confidence = std::nullopt,
                CapabilitySource source = CapabilitySource::Probe) {
        auto st = db::upsert_model_capability(pool(), model_.id, c, level, source, confidence, env_);
        ASSERT_TRUE(st) << st.error().full_text();
    }

    // A failed read is recorded and gives an empty list, so tests check the size before they index
    // into it.
    std::vector<db::ModelCapability> capabilities() {
        auto rows = db::select_model_capabilities(pool(), model_.id);
        EXPECT_TRUE(rows) << rows.error().full_text();
        return rows ? *rows : std::vector<db::ModelCapability>{};
    }

    // Both structs hold what the inserts returned. Tests that change rows by SQL do not update
    // them, and a test that needs a variant changes a copy.
    db::Provider provider_;
    db::Model model_;
};

TEST_F(CapabilityStoreTest, EveryUpsertAddsARevision) {
    upsert(Capability::ToolCall, SupportLevel::Unknown, 0.5f, CapabilitySource::Preset);
    auto first = capabilities();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].model_id, model_.id);
    EXPECT_EQ(first[0].capability, Capability::ToolCall);
    EXPECT_EQ(first[0].support_level, SupportLevel::Unknown);
    EXPECT_EQ(first[0].source, CapabilitySource::Preset);
    EXPECT_EQ(first[0].confidence, 0.5f);
    EXPECT_EQ(first[0].revision, 1u);
    EXPECT_FALSE(first[0].stale);
    EXPECT_EQ(first[0].checked_at_ms, clock_.now_ms());

    clock_.advance(std::chrono::milliseconds(100));
    // The same values are written 100 ms later. There is still one row, but its revision goes from
    // 1 to 2 and the check time moves, so a write counts even when it changes nothing else.
    upsert(Capability::ToolCall, SupportLevel::Unknown, 0.5f, CapabilitySource::Preset);
    auto second = capabilities();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].revision, 2u);
    EXPECT_EQ(second[0].checked_at_ms, clock_.now_ms());

    // A stale row written again is current again, with the new values.
    ASSERT_TRUE(pool().execute("UPDATE model_capabilities SET stale = 1"));
    upsert(Capability::ToolCall, SupportLevel::Supported, std::nullopt, CapabilitySource::RuntimeObserved);
    auto third = capabilities();
    ASSERT_EQ(third.size(), 1u);
    // The count goes on from 2 to 3: neither the stale mark nor the change of values starts it
    // again.
    EXPECT_EQ(third[0].revision, 3u);
    EXPECT_FALSE(third[0].stale);
    EXPECT_EQ(third[0].support_level, SupportLevel::Supported);
    EXPECT_EQ(third[0].source, CapabilitySource::RuntimeObserved);
    // A write without a confidence clears the stored 0.5; the old number is not kept.
    EXPECT_EQ(third[0].confidence, std::nullopt);

    // The stored text is the dotted name.
    auto stored = pool().with([](db::Conn& c) { return c.query_text("SELECT capability FROM model_capabilities"); });
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, "tool.call");

    // No model has this id, so the write is refused with a constraint error from SQLite and no row
    // is made for it.
    auto unknown_model =
        db::upsert_model_capability(pool(), "0190f3a2-7b1c-7d4e-8f00-0123456789ab", Capability::Streaming,
                                    SupportLevel::Supported, CapabilitySource::Probe, std::nullopt, env_);
    ASSERT_FALSE(unknown_model);
    EXPECT_TRUE(db::is_sqlite_code(unknown_model.error(), SQLITE_CONSTRAINT));
}

TEST_F(CapabilityStoreTest, JsonFormUsesUnderscoreNamesAndSinglePrecision) {
    // The float nearest to 0.9 is not 0.9 itself. Widened to double it prints as
    // 0.8999999761581421 in the JSON below, while the read still gives back the same float.
    upsert(Capability::JsonSchema, SupportLevel::Supported, 0.9f, CapabilitySource::UserDeclared);
    auto rows = capabilities();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].confidence, 0.9f);
    // The expected text lists its keys in alphabetical order and is compared as a whole, so an
    // added, renamed or moved key fails here.
    EXPECT_EQ(core::json::dump(db::serialize_model_capability(rows[0])),
              "{\"capability\":\"json_schema\",\"checked_at_ms\":" + std::to_string(clock_.now_ms()) +
                  ",\"confidence\":0.8999999761581421,\"model_id\":\"" + model_.id +
                  "\",\"revision\":1,\"source\":\"user_declared\",\"stale\":false,\"support_level\":\"supported\"}");

    db::ModelCapability none = rows[0];
    none.confidence = std::nullopt;
    EXPECT_TRUE(db::serialize_model_capability(none)["confidence"].is_null());

    // The expected name is worked out from the stored one by turning dots into underscores, so
    // tool.call becomes tool_call. A capability added to the list is covered without touching this
    // test.
    for (auto c : domain::kCapabilities) {
        std::string dotted(domain::as_str(c));
        std::string expected = dotted;
        for (auto& ch : expected) {
            if (ch == '.') ch = '_';
        }
        EXPECT_EQ(db::capability_json_name(c), expected) << dotted;
    }
    // Two names are also written out in full, because the loop above only compares one derived
    // text with another.
    EXPECT_EQ(db::capability_json_name(Capability::ReasoningEffort), "reasoning_effort");
    EXPECT_EQ(db::capability_json_name(Capability::Embedding), "embedding");
}

TEST_F(CapabilityStoreTest, ReasoningEffortNeedsASupportedCurrentRow) {
    struct Case {
        const char* name;
        std::optional<SupportLevel> level;  // no row when empty
        bool stale;
        bool model_has_effort;
        std::optional<std::string> expected;
    };
    // The first case meets every condition and gives "high". Each of the others breaks just one of
    // them, so a failure points to the condition that is no longer checked.
    const std::vector<Case> cases{
        {"supported", SupportLevel::Supported, false, true, "high"},
        {"unsupported", SupportLevel::Unsupported, false, true, std::nullopt},
        {"unknown", SupportLevel::Unknown, false, true, std::nullopt},
        {"stale", SupportLevel::Supported, true, true, std::nullopt},
        {"no row", std::nullopt, false, true, std::nullopt},
        {"no effort on the model", SupportLevel::Supported, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        // The rows are cleared in each round, so a level or stale mark from the case before cannot
        // decide the next one.
        ASSERT_TRUE(pool().execute("DELETE FROM model_capabilities"));
        // Another supported capability never stands in for reasoning effort.
        upsert(Capability::TextGenerate, SupportLevel::Supported);
        if (c.level) upsert(Capability::ReasoningEffort, *c.level);
        if (c.stale) {
            ASSERT_TRUE(pool().execute("UPDATE model_capabilities SET stale = 1"));
        }
        // Only the copy in memory loses its effort; the stored model still has "high". The empty
        // result therefore shows that the effort is taken from the struct passed in, not read
        // again from the store.
        auto model = model_;
        if (!c.model_has_effort) model.reasoning_effort = std::nullopt;
        EXPECT_EQ(db::effective_reasoning_effort(pool(), model), c.expected) << c.name;
    }
    // An unreadable capability list counts as none.
    ASSERT_TRUE(pool().execute("DELETE FROM model_capabilities"));
    // This row alone would give "high", so the empty result below comes from the unreadable row
    // next to it.
    upsert(Capability::ReasoningEffort, SupportLevel::Supported);
    ASSERT_TRUE(
        pool().execute("INSERT INTO model_capabilities (model_id, capability, support_level, source, "
                       "checked_at_ms) VALUES (?, 'bogus', 'supported', 'probe', 1)",
                       {model_.id}));
    // The caller gets no error here: a failed read of the capabilities looks the same as a model
    // without the support.
    EXPECT_EQ(db::effective_reasoning_effort(pool(), model_), std::nullopt);
}

TEST_F(CapabilityStoreTest, SupportedCapabilitiesIncludeStaleRows) {
    upsert(Capability::VisionInput, SupportLevel::Supported);
    upsert(Capability::AudioInput, SupportLevel::Unsupported);
    upsert(Capability::ToolCall, SupportLevel::Unknown);
    upsert(Capability::Streaming, SupportLevel::Supported);
    // The stale row still counts as supported in this walk, unlike in the effective reasoning
    // effort, where a stale row is not enough.
    ASSERT_TRUE(pool().execute("UPDATE model_capabilities SET stale = 1 WHERE capability = 'vision.input'"));
    auto rows = capabilities();
    std::vector<Capability> supported;
    // The position is the state of the walk. It starts at 0, is moved on by each call, and has to
    // be the same variable for the whole loop, or the walk would begin again.
    std::size_t position = 0;
    while (auto c = db::next_supported_capability(rows, position)) supported.push_back(*c);
    // The rows may come in any order, so the result is sorted by enum value before it is compared.
    std::sort(supported.begin(), supported.end());
    EXPECT_EQ(supported, (std::vector<Capability>{Capability::VisionInput, Capability::Streaming}));
    // When the walk ends, the position has passed all four rows, including the unsupported and
    // unknown ones that were never returned.
    EXPECT_EQ(position, rows.size());
}

TEST_F(CapabilityStoreTest, UnknownTextsFailTheRead) {
    struct Case {
        std::string sql;
        std::string error;
    };
    // The first text is the underscore name of the JSON form, which is not valid in the table,
    // where the dotted name is stored.
    const std::vector<Case> cases{
        {"UPDATE model_capabilities SET capability = 'tool_call'", "invalid capability"},
        {"UPDATE model_capabilities SET support_level = 'yes'", "invalid support_level"},
        {"UPDATE model_capabilities SET source = 'guess'", "invalid source"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(pool().execute("DELETE FROM model_capabilities"));
        upsert(Capability::Streaming, SupportLevel::Supported);
        // Two rows are written and only the embedding one is spoiled, so the failure shows that a
        // single bad row fails the whole read and the good row is not returned on its own.
        upsert(Capability::Embedding, SupportLevel::Supported);
        // The condition is tested against the values before the update, so it also finds the row
        // in the case that changes the capability itself.
        plant(c.sql + " WHERE capability = 'embedding'");
        auto rows = db::select_model_capabilities(pool(), model_.id);
        ASSERT_FALSE(rows) << c.sql;
        EXPECT_EQ(rows.error().full_text(), c.error);
    }
}

TEST_F(CapabilityStoreTest, TestRunsRoundTripAndRefuseUnknownStatus) {
    // The first run sets the optional fields and the second leaves them out, so both filled and
    // empty columns make the round trip. The output count of 4000000000 is above 2147483647 and
    // would not survive a signed 32-bit step.
    const std::vector<db::ProviderTestRun> runs{
        {.id = ids_.next_id(),
         .provider_id = provider_.id,
         .model_id = model_.id,
         .status = db::TestRunStatus::Failed,
         .first_token_ms = 120,
         .total_ms = 900,
         .tokens_per_second = 42.5,
         .input_tokens = 10,
         .output_tokens = 4000000000u,
         .output_sample = std::string("hi"),
         .error_message = std::string("boom"),
         .started_at_ms = 5,
         .completed_at_ms = 905,
         .test_kind = "tool_call",
         .raw_response_json = std::string("{}"),
         .error_kind = std::string("server_error"),
         .config_fingerprint = std::string("fp"),
         .stale = true,
         .cancel_requested = true},
        {.id = ids_.next_id(), .provider_id = provider_.id, .status = db::TestRunStatus::Running, .started_at_ms = 6},
    };
    for (const auto& run : runs) ASSERT_TRUE(db::insert_provider_test_run(pool(), run));
    // Sorting by start time, 5 and then 6, gives the rows in the order of the vector, which the
    // comparison of the two lists needs.
    auto back = pool().query_all("SELECT * FROM provider_test_runs ORDER BY started_at_ms", {},
                                 db::decode_provider_test_run_row);
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(*back, runs);

    // The id is already taken, so a second insert is an error and does not replace the stored run.
    auto duplicate = db::insert_provider_test_run(pool(), runs[0]);
    ASSERT_FALSE(duplicate);
    EXPECT_TRUE(db::is_sqlite_code(duplicate.error(), SQLITE_CONSTRAINT));

    for (auto s : db::kTestRunStatuses) EXPECT_EQ(db::parse_test_run_status(db::as_str(s)), s);
    // Status texts are matched with their exact case; a capital letter makes the text unknown.
    EXPECT_EQ(db::parse_test_run_status("Success"), std::nullopt);

    // Start time 6 picks the second run, so the first one can still be decoded and the read fails
    // all the same.
    plant("UPDATE provider_test_runs SET status = 'done' WHERE started_at_ms = 6");
    auto failed = pool().query_all("SELECT * FROM provider_test_runs ORDER BY started_at_ms DESC LIMIT ?", {10},
                                   db::decode_provider_test_run_row);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full_text(), "invalid test status");
}

TEST_F(CapabilityStoreTest, TestRunListsAndStaleMarksFollowTheirScope) {
    db::NewModel second_row{provider_.id, "beta", "Beta"};
    auto second = db::insert_model(pool(), second_row);
    ASSERT_TRUE(second) << second.error().full_text();
    // Started at 1..4: two of model_, one of the second model, one of the provider alone.
    const std::vector<std::optional<std::string>> models{model_.id, second->id, std::nullopt, model_.id};
    // The run at index i starts at i + 1, so newest first means ids[3], ids[2], ids[1], ids[0].
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < models.size(); ++i) {
        db::ProviderTestRun run{.id = ids_.next_id(),
                                .provider_id = provider_.id,
                                .model_id = models[i],
                                .status = db::TestRunStatus::Success,
                                .started_at_ms = static_cast<int64_t>(i + 1)};
        ASSERT_TRUE(db::insert_provider_test_run(pool(), run));
        ids.push_back(run.id);
    }
    // Returns the ids in the order in which the listing gave them, so the cases below check the
    // sorting as well as the filter.
    auto listed = [&](const std::optional<std::string>& provider, const std::optional<std::string>& model,
                      int64_t limit) {
        auto runs = db::list_provider_test_runs(pool(), provider, model, limit);
        EXPECT_TRUE(runs) << runs.error().full_text();
        std::vector<std::string> out;
        if (runs)
            for (const auto& r : *runs) out.push_back(r.id);
        return out;
    };
    struct Case {
        std::optional<std::string> provider, model;
        int64_t limit;
        std::vector<std::string> expected;  // newest first
    };
    // An id that belongs to no provider here. As the only filter it matches nothing, and together
    // with a model it shows that the provider is then not looked at.
    const std::string other = "0190a000-0000-7000-8000-0000000000ff";
    // The second case has four runs to choose from and a limit of 2, and it must keep the two
    // newest.
    for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, 10, {ids[3], ids[2], ids[1], ids[0]}},
                                           {std::nullopt, std::nullopt, 2, {ids[3], ids[2]}},
                                           {provider_.id, std::nullopt, 10, {ids[3], ids[2], ids[1], ids[0]}},
                                           // The model wins over the provider.
                                           {other, model_.id, 10, {ids[3], ids[0]}},
                                           {std::nullopt, second->id, 10, {ids[1]}},
                                           {other, std::nullopt, 10, {}}}) {
        EXPECT_EQ(listed(c.provider, c.model, c.limit), c.expected);
    }

    // Marking follows the same rule as listing: with a model given, the unmatched provider does
    // not matter, and the two runs of model_ are marked.
    auto marked = db::mark_provider_test_runs_stale(pool(), other, model_.id);
    ASSERT_TRUE(marked) << marked.error().full_text();
    EXPECT_EQ(*marked, 2);
    auto runs = db::list_provider_test_runs(pool(), std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(runs);
    std::vector<bool> stale;
    for (const auto& r : *runs) stale.push_back(r.stale);
    // The listing is newest first, so the values belong to the start times 4, 3, 2 and 1; the runs
    // of model_ are those at 4 and 1.
    EXPECT_EQ(stale, (std::vector<bool>{true, false, false, true}));
    EXPECT_EQ(*db::mark_provider_test_runs_stale(pool(), other, std::nullopt), 0);
    // Two of these four runs are stale already, so the result counts the rows that matched and not
    // the rows that changed.
    EXPECT_EQ(*db::mark_provider_test_runs_stale(pool(), provider_.id, std::nullopt), 4);
    // With neither filter the call reaches every run in the table.
    EXPECT_EQ(*db::mark_provider_test_runs_stale(pool(), std::nullopt, std::nullopt), 4);
}

TEST_F(CapabilityStoreTest, HealthRowsAreReplacedWhole) {
    // A new model has no health row; the read succeeds and is empty until the first write.
    auto none = db::select_model_health(pool(), model_.id);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    db::ModelHealth first{.model_id = model_.id,
                          .score = 0.25,
                          .consecutive_failures = 3,
                          .circuit_state = "open",
                          .stale = true,
                          .last_error = std::string("rate limited"),
                          .updated_at_ms = 77};
    ASSERT_TRUE(db::upsert_model_health(pool(), first));
    auto got = db::select_model_health(pool(), model_.id);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, first);

    // Score, failures and last error are left at their defaults. The comparison below would fail
    // if any value of the first write, such as the 3 failures, were still in the row.
    db::ModelHealth second{.model_id = model_.id, .circuit_state = "half_open", .updated_at_ms = 78};
    ASSERT_TRUE(db::upsert_model_health(pool(), second));
    got = db::select_model_health(pool(), model_.id);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, second);

    struct Case {
        const char* name;
        db::ModelHealth health;
    };
    // Each entry breaks one rule that the database itself enforces: a score from 0 to 1, a known
    // circuit state and an existing model. The error checked is therefore SQLite's constraint
    // code.
    const std::vector<Case> refused{
        {"score above 1", {.model_id = model_.id, .score = 1.5, .updated_at_ms = 1}},
        {"score below 0", {.model_id = model_.id, .score = -0.1, .updated_at_ms = 1}},
        {"circuit state", {.model_id = model_.id, .circuit_state = "ajar", .updated_at_ms = 1}},
        {"unknown model", {.model_id = "0190f3a2-7b1c-7d4e-8f00-0123456789ab", .updated_at_ms = 1}},
    };
    for (const auto& c : refused) {
        auto st = db::upsert_model_health(pool(), c.health);
        ASSERT_FALSE(st) << c.name;
        EXPECT_TRUE(db::is_sqlite_code(st.error(), SQLITE_CONSTRAINT)) << c.name;
    }
    // The refused writes used the same model id, so this shows that a failed replacement leaves
    // the former row as it was.
    got = db::select_model_health(pool(), model_.id);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, second);
}

// A model made or copied with its verdicts is one transaction: when a later write fails (here a
// trigger refuses every new capability row), no model row is left behind.
TEST_F(CapabilityStoreTest, ModelWithVerdictsIsAllOrNothing) {
    // This row must be written before the trigger exists. It gives the source model a verdict,
    // without which the clone below would have no capability row to insert and would not fail.
    upsert(Capability::VisionInput, SupportLevel::Supported, 0.5f);
    plant(
        "CREATE TRIGGER refuse_capability BEFORE INSERT ON model_capabilities "
        "BEGIN SELECT RAISE(ABORT, 'capability refused'); END;");
    // Counts the models of the provider. The fixture's own model makes it 1, so any left-over row
    // would show as 2.
    auto models_now = [&] {
        auto rows = db::select_models(pool(), provider_.id);
        EXPECT_TRUE(rows) << rows.error().full_text();
        return rows ? rows->size() : 0;
    };
    const std::vector<db::CapabilityVerdict> verdicts{
        {Capability::Streaming, SupportLevel::Supported, CapabilitySource::Preset, 1.0f}};

    auto made =
        db::create_model(pool(), {.provider_id = provider_.id, .model_key = "n", .display_name = "N"}, verdicts, env_);
    ASSERT_FALSE(made);
    // The message raised by the trigger reaches the caller, which proves that the call failed at
    // the capability row and not at the model insert before it.
    EXPECT_NE(made.error().full_text().find("capability refused"), std::string::npos) << made.error().full_text();
    EXPECT_EQ(models_now(), 1u);

    auto cloned = db::clone_model(pool(), model_.id, std::nullopt, env_);
    ASSERT_FALSE(cloned);
    EXPECT_EQ(models_now(), 1u);
    // The source keeps its one verdict after the failed copy.
    EXPECT_EQ(capabilities().size(), 1u);

    // Without verdicts the insert alone goes through, limits stored in the same row.
    auto plain = db::create_model(pool(),
                                  {.provider_id = provider_.id,
                                   .model_key = "p",
                                   .display_name = "P",
                                   .max_parallelism = 0,
                                   .requests_per_second = 0.01},
                                  {}, env_);
    ASSERT_TRUE(plain) << plain.error().full_text();
    // Limits below the minimum are raised and not refused: a parallelism of 0 becomes 1, and 0.01
    // requests per second becomes the smallest allowed rate.
    EXPECT_EQ(plain->max_parallelism, 1u);
    EXPECT_DOUBLE_EQ(plain->requests_per_second, db::kMinRequestsPerSecond);
    EXPECT_EQ(models_now(), 2u);
}

// A copy takes free names and the source's limits and verdicts.
TEST_F(CapabilityStoreTest, CloneTakesFreeNamesLimitsAndVerdicts) {
    upsert(Capability::VisionInput, SupportLevel::Supported, 0.5f);
    // Both limits are set on the stored row after the model was read into model_, so the values 7
    // and 3.5 can reach the copy only if the clone reads its source from the store.
    ASSERT_TRUE(db::set_model_max_parallelism(pool(), model_.id, 7, env_));
    ASSERT_TRUE(db::set_model_requests_per_second(pool(), model_.id, 3.5, env_));

    auto first = db::clone_model(pool(), model_.id, std::nullopt, env_);
    ASSERT_TRUE(first && *first) << (first ? "" : first.error().full_text());
    // Without a requested name the copy is named after the source: "M" gives "M Copy", and the key
    // m-copy goes with it.
    EXPECT_EQ((*first)->display_name, "M Copy");
    EXPECT_EQ((*first)->model_key, "m-copy");
    EXPECT_EQ((*first)->max_parallelism, 7u);
    EXPECT_DOUBLE_EQ((*first)->requests_per_second, 3.5);
    EXPECT_EQ((*first)->reasoning_effort, std::optional<std::string>("high"));

    auto second = db::clone_model(pool(), model_.id, std::string("M Copy"), env_);
    ASSERT_TRUE(second && *second);
    // The requested name was taken by the first copy, so a number starting at 2 is added. The
    // display name gets it in brackets and the key gets it as a suffix, m-copy-2.
    EXPECT_EQ((*second)->display_name, "M Copy (2)");
    EXPECT_EQ((*second)->model_key, "m-copy-2");
    // The verdicts are read by the id of the second copy, so they are rows of its own and not
    // those of the source.
    auto verdicts = db::select_model_capabilities(pool(), (*second)->id);
    ASSERT_TRUE(verdicts);
    ASSERT_EQ(verdicts->size(), 1u);
    EXPECT_EQ((*verdicts)[0].capability, Capability::VisionInput);
    EXPECT_EQ((*verdicts)[0].confidence, std::optional<float>(0.5f));

    auto missing = db::clone_model(pool(), "0190f3a2-7b1c-7d4e-8f00-0123456789ab", std::nullopt, env_);
    // A source that does not exist is a success with an empty result, unlike the failed clone in
    // the test above, which returns an error.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

}  // namespace capability_store_test
