// Providers, credential records and models on a real store: inserts and read-backs, the clamps
// of the updates, stale marking of test runs, decoding failures, JSON forms, cascades, and the
// credential flow against the real credential file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/capability.hpp"
#include "db/repository/provider.hpp"
#include "db/repository/provider_key.hpp"
#include "security/credential.hpp"
#include "security/keychain.hpp"
#include "support/scoped_env.hpp"
#include "support/store_test.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_store.hpp"

namespace provider_store_test {

namespace db = kestrune::db;
namespace core = kestrune::core;
namespace domain = kestrune::domain;
namespace security = kestrune::security;
using kestrune::test::TempDir;
using kestrune::test::TempStore;

// Fixture for tests that go through the repository functions against a real store. The pool, env_,
// ids_ and clock_ come from StoreTest. Its helpers insert a record and hand back the stored form,
// so a test can change a copy, write it and compare it with what reread finds under the same id. A
// failure inside a value-returning helper is a non-fatal EXPECT: the helper then returns a default
// record and the test runs on, so the first reported failure is the one to look at.
class ProviderStoreTest : public kestrune::test::StoreTest {
protected:
    // Builds the input without touching the store. credential_id and brand_id stay unset, so a
    // test can take this valid record and change one field to see how that field alone is treated.
    db::NewProvider new_provider(const std::string& name) {
        return {.name = name,
                .protocol = domain::ProviderProtocol::Anthropic,
                .base_url = "https://api.example.com",
                .default_headers_json = std::string("{\"x-a\":\"1\"}"),
                .timeout_ms = 30000,
                .max_retries = 3};
    }

    db::Provider add_provider(const std::string& name) {
        // Moves the clock before the insert so that records made one after the other get different
        // creation times. The list tests, which sort by age, depend on these 10 ms steps.
        clock_.advance(std::chrono::milliseconds(10));
        auto p = db::insert_provider(pool(), new_provider(name), env_);
        EXPECT_TRUE(p) << p.error().full_text();
        return p ? *p : db::Provider{};
    }

    // Takes the provider only for its id, so a model can be added from any record that carries the
    // right id. Parallelism, rate, output limit and notes are left out on purpose, which lets the
    // read-back test see their defaults.
    db::Model add_model(const db::Provider& provider, const std::string& key) {
        clock_.advance(std::chrono::milliseconds(10));
        auto m = db::insert_model(pool(),
                                  {.provider_id = provider.id,
                                   .model_key = key,
                                   .display_name = "Model " + key,
                                   .endpoint_mode = domain::EndpointMode::Messages,
                                   .context_window_tokens = 200000,
                                   .reasoning_effort = std::string("high")},
                                  env_);
        EXPECT_TRUE(m) << m.error().full_text();
        return m ? *m : db::Model{};
    }

    // Records a finished run for a provider, with or without a model. Unlike the other two add
    // helpers it does not move the clock, so several runs may share a start time.
    void add_run(const std::string& provider_id, const std::optional<std::string>& model_id) {
        db::ProviderTestRun run{.id = ids_.next_id(),
                                .provider_id = provider_id,
                                .model_id = model_id,
                                .status = db::TestRunStatus::Success,
                                .started_at_ms = clock_.now_ms()};
        auto st = db::insert_provider_test_run(pool(), run);
        // A fatal assertion needs a void function, hence no return value. It leaves only this
        // helper, and the calling test continues.
        ASSERT_TRUE(st) << st.error().full_text();
    }

    // Stale flags of all runs, oldest first.
    std::vector<int64_t> stale_flags() {
        // Sorts by id and not by start time, because runs added without a clock step have equal
        // times. The positions therefore match the order of the add_run calls only as long as ids_
        // hands out ascending ids.
        auto rows = pool().query_all("SELECT * FROM provider_test_runs ORDER BY id", {},
                                     db::decode_provider_test_run_row);
        EXPECT_TRUE(rows) << rows.error().full_text();
        std::vector<int64_t> out;
        if (rows)
            for (const auto& r : *rows) out.push_back(r.stale ? 1 : 0);
        return out;
    }

    // Two layers have to be opened: the outer one says whether the query worked, the inner one
    // whether a row was found. Only the id of the argument is used, so a record with nothing but
    // an id set is enough.
    db::Provider reread(const db::Provider& p) {
        auto got = db::get_provider(pool(), p.id);
        EXPECT_TRUE(got && *got);
        return got && *got ? **got : db::Provider{};
    }
    db::Model reread(const db::Model& m) {
        auto got = db::get_model(pool(), m.id);
        EXPECT_TRUE(got && *got);
        return got && *got ? **got : db::Model{};
    }
};

// Compares the returned record field by field with the input, and checks that fields the input
// leaves out come back with their defaults: enabled, parallelism 2 and a rate of 10.
TEST_F(ProviderStoreTest, InsertReadsBackWithDefaults) {
    auto p = add_provider("Main");
    EXPECT_FALSE(p.id.empty());
    EXPECT_EQ(p.name, "Main");
    EXPECT_EQ(p.protocol, domain::ProviderProtocol::Anthropic);
    EXPECT_EQ(p.default_headers_json, "{\"x-a\":\"1\"}");
    EXPECT_EQ(p.credential_id, std::nullopt);
    EXPECT_EQ(p.brand_id, std::nullopt);
    EXPECT_EQ(p.timeout_ms, 30000u);
    EXPECT_EQ(p.max_retries, 3u);
    EXPECT_TRUE(p.enabled);
    EXPECT_EQ(p.max_parallelism, 2u);
    EXPECT_EQ(p.requests_per_second, 10.0);
    // Exact equality works because the clock has not been advanced since the insert. For a new
    // record both timestamps are the same instant.
    EXPECT_EQ(p.created_at_ms, clock_.now_ms());
    EXPECT_EQ(p.updated_at_ms, p.created_at_ms);

    auto m = add_model(p, "claude-x");
    EXPECT_EQ(m.provider_id, p.id);
    EXPECT_EQ(m.endpoint_mode, domain::EndpointMode::Messages);
    EXPECT_EQ(m.context_window_tokens, 200000u);
    EXPECT_EQ(m.max_output_tokens, std::nullopt);
    EXPECT_EQ(m.reasoning_effort, "high");
    EXPECT_EQ(m.notes, std::nullopt);
    EXPECT_TRUE(m.enabled);
    EXPECT_EQ(m.max_parallelism, 2u);
    EXPECT_EQ(m.requests_per_second, 10.0);
    EXPECT_EQ(m.created_at_ms, clock_.now_ms());
    EXPECT_EQ(reread(m), m);
    // The model was added 10 ms after the provider, so this equality also shows that inserting a
    // model leaves the provider's own updated_at_ms alone.
    EXPECT_EQ(reread(p), p);
}

// Bad input is not filtered into some other error: each case must come back as a SQLite constraint
// failure and leave no row behind.
TEST_F(ProviderStoreTest, ConstraintViolationsComeBackAsStoreErrors) {
    auto p = add_provider("Main");
    auto credential_missing = new_provider("Other");
    // A well-formed id that belongs to no row, so the insert fails on the missing credential and
    // not on the shape of the id.
    credential_missing.credential_id = "0190f3a2-7b1c-7d4e-8f00-0123456789ab";
    auto brand_missing = new_provider("Other2");
    brand_missing.brand_id = "no-such-brand";
    auto zero_timeout = new_provider("Other3");
    zero_timeout.timeout_ms = 0;
    auto many_retries = new_provider("Other4");
    many_retries.max_retries = 11;
    struct Case {
        const char* name;
        db::NewProvider input;
    };
    // Each input breaks one rule. The first is valid in itself but reuses the name taken by p. The
    // limits lie right beside accepted values: 0 ms and 11 retries are refused here, while a later
    // test stores 5 ms and 10 retries.
    const std::vector<Case> cases{{"duplicate", new_provider("Main")},
                                  {"unknown credential", credential_missing},
                                  {"unknown brand", brand_missing},
                                  {"timeout 0", zero_timeout},
                                  {"retries 11", many_retries}};
    for (const auto& c : cases) {
        auto got = db::insert_provider(pool(), c.input, env_);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind(), db::kSqliteErrorKind) << c.name;
        EXPECT_TRUE(db::is_sqlite_code(got.error(), SQLITE_CONSTRAINT)) << c.name << ": " << got.error().full_text();
    }
    auto providers = db::select_providers(pool());
    ASSERT_TRUE(providers);
    // Only the provider made at the start is left, so none of the five failed inserts stored
    // anything.
    EXPECT_EQ(providers->size(), 1u);

    // The same key, mode and path twice on one provider; a NULL path never collides.
    db::NewModel with_path{.provider_id = p.id, .model_key = "k", .display_name = "k",
                           .endpoint_path = std::string("/v1/x")};
    ASSERT_TRUE(db::insert_model(pool(), with_path, env_));
    auto dup = db::insert_model(pool(), with_path, env_);
    ASSERT_FALSE(dup);
    EXPECT_TRUE(db::is_sqlite_code(dup.error(), SQLITE_CONSTRAINT));
    // Same key and mode as with_path, but no path. Both inserts succeed although a row with a path
    // and, the second time, an identical row without one already exist.
    db::NewModel no_path{.provider_id = p.id, .model_key = "k", .display_name = "k"};
    ASSERT_TRUE(db::insert_model(pool(), no_path, env_));
    ASSERT_TRUE(db::insert_model(pool(), no_path, env_));
    db::NewModel orphan{.provider_id = "0190f3a2-7b1c-7d4e-8f00-0123456789ab", .model_key = "k", .display_name = "k"};
    auto orphaned = db::insert_model(pool(), orphan, env_);
    ASSERT_FALSE(orphaned);
    EXPECT_TRUE(db::is_sqlite_code(orphaned.error(), SQLITE_CONSTRAINT));
}

// Three writers must agree on the lower limit: the whole-record updates of provider and model, and
// the setter for a model's rate. Values below 0.1 are raised to it and no error is reported.
TEST_F(ProviderStoreTest, WholeRecordUpdatesClampTheRequestRate) {
    struct Case {
        double given;
        double stored;
    };
    // NaN needs its own case, because it compares false with every number and would slip through a
    // plain less-than check. 0.05 is raised to 0.1, 0.1 sits exactly on the limit and stays, and
    // 2.5 passes unchanged.
    const std::vector<Case> cases{{0.0, 0.1},
                                  {-5.0, 0.1},
                                  {std::numeric_limits<double>::quiet_NaN(), 0.1},
                                  {0.05, 0.1},
                                  {0.1, 0.1},
                                  {2.5, 2.5}};
    auto p = add_provider("Main");
    auto m = add_model(p, "m");
    for (const auto& c : cases) {
        // Starts from the original record on each pass, so the rate is the only field that differs
        // from what was first inserted.
        auto rec = p;
        rec.requests_per_second = c.given;
        ASSERT_TRUE(db::update_provider_row(pool(), rec, env_));
        EXPECT_DOUBLE_EQ(reread(p).requests_per_second, c.stored) << c.given;

        auto mrec = m;
        mrec.requests_per_second = c.given;
        ASSERT_TRUE(db::update_model_row(pool(), mrec, env_));
        EXPECT_DOUBLE_EQ(reread(m).requests_per_second, c.stored) << c.given;

        ASSERT_TRUE(db::set_model_requests_per_second(pool(), m.id, c.given, env_));
        EXPECT_DOUBLE_EQ(reread(m).requests_per_second, c.stored) << c.given;
    }
}

// The two ways of writing parallelism differ. A whole-record update stores 0 as given, while the
// setter raises it to 1, so readers of the stored record must be ready for 0.
TEST_F(ProviderStoreTest, ParallelismZeroIsKeptByUpdatesButNotBySetter) {
    auto p = add_provider("Main");
    auto m = add_model(p, "m");
    auto rec = p;
    rec.max_parallelism = 0;
    ASSERT_TRUE(db::update_provider_row(pool(), rec, env_));
    EXPECT_EQ(reread(p).max_parallelism, 0u);
    auto mrec = m;
    mrec.max_parallelism = 0;
    ASSERT_TRUE(db::update_model_row(pool(), mrec, env_));
    EXPECT_EQ(reread(m).max_parallelism, 0u);

    struct Case {
        uint32_t given;
        uint32_t stored;
    };
    // On the first pass the row still holds the 0 written by the update above, so reading 1
    // afterwards shows that the setter really wrote its raised value: given 0, stored 1. Values
    // from 1 up are kept, as 7 shows.
    for (auto c : std::vector<Case>{{0, 1}, {1, 1}, {7, 7}}) {
        ASSERT_TRUE(db::set_model_max_parallelism(pool(), m.id, c.given, env_));
        EXPECT_EQ(reread(m).max_parallelism, c.stored) << c.given;
    }
}

// Changes nearly every field of a copy, writes it, and checks which changes arrive. Protocol and
// creation time are silently ignored for a provider; for a model it is the owning provider and the
// creation time.
TEST_F(ProviderStoreTest, WholeRecordUpdateWritesFieldsButNeverProtocolOrCreation) {
    auto p = add_provider("Main");
    auto rec = p;
    rec.name = "Renamed";
    rec.protocol = domain::ProviderProtocol::OpenAi;
    rec.base_url = "https://other.example.com";
    rec.default_headers_json = std::nullopt;
    rec.timeout_ms = 5;
    rec.max_retries = 10;
    rec.max_parallelism = 9;
    rec.enabled = false;
    // Both timestamps are set to values that must not reach the row: the creation time stays what
    // it was, and the update time is taken from the clock.
    rec.created_at_ms = 1;
    rec.updated_at_ms = 2;
    // Without this step the new update time could equal the creation time, and the last check on
    // the provider would hold even if nothing had been written. Here it must be the creation time
    // plus 777 ms.
    clock_.advance(std::chrono::milliseconds(777));
    ASSERT_TRUE(db::update_provider_row(pool(), rec, env_));
    auto got = reread(p);
    EXPECT_EQ(got.name, "Renamed");
    EXPECT_EQ(got.protocol, domain::ProviderProtocol::Anthropic);
    EXPECT_EQ(got.base_url, "https://other.example.com");
    EXPECT_EQ(got.default_headers_json, std::nullopt);
    EXPECT_EQ(got.timeout_ms, 5u);
    EXPECT_EQ(got.max_retries, 10u);
    EXPECT_EQ(got.max_parallelism, 9u);
    EXPECT_FALSE(got.enabled);
    EXPECT_EQ(got.created_at_ms, p.created_at_ms);
    EXPECT_EQ(got.updated_at_ms, clock_.now_ms());

    auto m = add_model(p, "m");
    auto mrec = m;
    // Uses a provider that exists, so a foreign key could not be what keeps the model in place.
    // The update succeeds and the model still belongs to p, which means a model cannot be moved
    // this way.
    mrec.provider_id = add_provider("Second").id;
    mrec.model_key = "m2";
    mrec.endpoint_mode = domain::EndpointMode::Custom;
    mrec.endpoint_path = "/custom";
    mrec.max_output_tokens = 4096;
    mrec.notes = "a note";
    mrec.request_headers_json = "{}";
    mrec.created_at_ms = 1;
    ASSERT_TRUE(db::update_model_row(pool(), mrec, env_));
    auto mgot = reread(m);
    EXPECT_EQ(mgot.provider_id, p.id);
    EXPECT_EQ(mgot.model_key, "m2");
    EXPECT_EQ(mgot.endpoint_mode, domain::EndpointMode::Custom);
    EXPECT_EQ(mgot.endpoint_path, "/custom");
    EXPECT_EQ(mgot.max_output_tokens, 4096u);
    EXPECT_EQ(mgot.notes, "a note");
    EXPECT_EQ(mgot.request_headers_json, "{}");
    EXPECT_EQ(mgot.created_at_ms, m.created_at_ms);

    // An id without a row: nothing changes, no error.
    auto ghost = rec;
    // The ghost still carries the name Renamed, which the real row also has. This does no harm
    // because the update matches no row, so there is nothing to write and no name to collide.
    // Callers cannot tell this case from a real update by the result.
    ghost.id = "0190f3a2-7b1c-7d4e-8f00-0123456789ab";
    EXPECT_TRUE(db::update_provider_row(pool(), ghost, env_));
    auto ghost_model = mrec;
    ghost_model.id = ghost.id;
    EXPECT_TRUE(db::update_model_row(pool(), ghost_model, env_));
}

// Staleness follows the kind of write, not the values. The setters for rate and parallelism leave
// runs valid, a model update marks the runs of that model, and a provider update marks all runs of
// that provider.
TEST_F(ProviderStoreTest, OnlyWholeRecordUpdatesMarkTestRunsStale) {
    auto a = add_provider("A");
    auto b = add_provider("B");
    auto am = add_model(a, "am");
    auto am2 = add_model(a, "am2");
    // The four runs cover a provider-level run, one run for each of two models of the same
    // provider, and a run of another provider. The numbers are their positions in stale_flags.
    add_run(a.id, std::nullopt);  // 1
    add_run(a.id, am.id);         // 2
    add_run(a.id, am2.id);        // 3
    add_run(b.id, std::nullopt);  // 4
    EXPECT_EQ(stale_flags(), (std::vector<int64_t>{0, 0, 0, 0}));

    ASSERT_TRUE(db::set_model_max_parallelism(pool(), am.id, 4, env_));
    ASSERT_TRUE(db::set_model_requests_per_second(pool(), am.id, 3.0, env_));
    EXPECT_EQ(stale_flags(), (std::vector<int64_t>{0, 0, 0, 0}));

    // Unchanged values still count as a change of the model.
    ASSERT_TRUE(db::update_model_row(pool(), reread(am), env_));
    // Only run 2 belongs to am. Run 1 names no model and run 3 names the sibling model, so both
    // stay valid although they share the provider.
    EXPECT_EQ(stale_flags(), (std::vector<int64_t>{0, 1, 0, 0}));

    ASSERT_TRUE(db::update_provider_row(pool(), reread(a), env_));
    // The provider update reaches runs 1 and 3 as well, with or without a model. Run 4 belongs to
    // B and is untouched.
    EXPECT_EQ(stale_flags(), (std::vector<int64_t>{1, 1, 1, 0}));

    // A failed update marks nothing.
    auto bad = reread(b);
    bad.timeout_ms = 0;
    ASSERT_FALSE(db::update_provider_row(pool(), bad, env_));
    EXPECT_EQ(stale_flags(), (std::vector<int64_t>{1, 1, 1, 0}));
}

// The models of the two providers are created in turn, b, a, b, so the filtered list has to skip
// one in the middle and the full list has to mix both owners by age.
TEST_F(ProviderStoreTest, ListsAreOldestFirstAndScopedByProvider) {
    auto a = add_provider("A");
    auto b = add_provider("B");
    auto m1 = add_model(b, "1");
    auto m2 = add_model(a, "2");
    auto m3 = add_model(b, "3");
    // Created order wins over insertion order.
    ASSERT_TRUE(pool().execute("UPDATE providers SET created_at_ms = 1 WHERE id = ?", {b.id}));

    auto providers = db::select_providers(pool());
    ASSERT_TRUE(providers);
    ASSERT_EQ(providers->size(), 2u);
    EXPECT_EQ((*providers)[0].name, "B");
    EXPECT_EQ((*providers)[1].name, "A");

    auto of_b = db::select_models(pool(), b.id);
    ASSERT_TRUE(of_b);
    ASSERT_EQ(of_b->size(), 2u);
    EXPECT_EQ((*of_b)[0], m1);
    EXPECT_EQ((*of_b)[1], m3);
    // Without a provider id the list covers all providers. The model of A was created between the
    // two of B, so it stands at index 1.
    auto all = db::select_models(pool(), std::nullopt);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[1], m2);

    // A well-formed id without a row is a success with an empty result. A malformed id is an
    // error, as the next lookup shows, so callers must treat the two differently.
    auto none = db::get_provider(pool(), "0190f3a2-7b1c-7d4e-8f00-0123456789ab");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto not_uuid = db::get_model(pool(), "not-a-uuid");
    EXPECT_FALSE(not_uuid);
}

// One undecodable row makes the whole list fail; it is not skipped. Each case spoils a single
// column in a store of its own and then asks for the list that has to decode it.
TEST_F(ProviderStoreTest, BadRowsFailTheWholeList) {
    struct Case {
        const char* name;
        std::string sql;
        bool providers;  // which list fails
        std::string error_start;
    };
    // These two records only lend their valid ids to the rows inserted by hand below. The spoiled
    // rows live in other stores.
    auto p = add_provider("A");
    auto m = add_model(p, "m");
    // Protocol names are matched with their case: the rows below store openai, and OpenAI is
    // refused. 4294967296 is one more than the largest 32-bit unsigned value, so it must be
    // reported and not wrap to 0; -1 must likewise not turn into a huge count. The id case takes
    // its expected text from parse_uuid itself and so follows any change of that wording.
    const std::vector<Case> cases{
        {"protocol", "UPDATE providers SET protocol = 'OpenAI'", true, "invalid protocol"},
        {"endpoint mode", "UPDATE models SET endpoint_mode = 'chat'", false, "invalid endpoint_mode"},
        {"provider id", "UPDATE providers SET id = 'provider-1'", true,
         core::parse_uuid("provider-1").error().full_text()},
        {"timeout range", "UPDATE providers SET timeout_ms = 4294967296", true, "invalid value 4294967296"},
        {"retries negative", "UPDATE providers SET max_retries = -1", true, "invalid value -1"},
    };
    for (const auto& c : cases) {
        // A new store for each case keeps the damage of one from showing up in the next, where it
        // could fail the list for the wrong reason.
        TempStore fresh;
        ASSERT_TRUE(fresh.ok());
        ASSERT_TRUE(fresh.pool().execute(
            "INSERT INTO providers (id, name, protocol, base_url, timeout_ms, max_retries, enabled, created_at_ms, "
            "updated_at_ms) VALUES (?, 'A', 'openai', 'u', 1, 1, 1, 1, 1)",
            {p.id}));
        ASSERT_TRUE(fresh.pool().execute(
            "INSERT INTO models (id, provider_id, model_key, display_name, endpoint_mode, enabled, created_at_ms, "
            "updated_at_ms) VALUES (?, ?, 'm', 'm', 'responses', 1, 1, 1)",
            {m.id, p.id}));
        auto pool_off = fresh.pool().with([&](db::Conn& conn) -> core::Status {
            TRY(conn.exec_script("PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON"));
            // The result is kept and returned at the end, so the constraints are switched on again
            // even when the update fails.
            auto done = conn.exec_script(c.sql);
            TRY(conn.exec_script("PRAGMA ignore_check_constraints = OFF; PRAGMA foreign_keys = ON"));
            return done;
        });
        ASSERT_TRUE(pool_off) << c.name << ": " << pool_off.error().full_text();
        std::string error;
        if (c.providers) {
            auto got = db::select_providers(fresh.pool());
            ASSERT_FALSE(got) << c.name;
            error = got.error().full_text();
        } else {
            auto got = db::select_models(fresh.pool(), std::nullopt);
            ASSERT_FALSE(got) << c.name;
            error = got.error().full_text();
        }
        // The expected text is looked for anywhere in the full error, so context added around it
        // does not break the test.
        EXPECT_NE(error.find(c.error_start), std::string::npos) << c.name << ": " << error;
    }
}

// The decoders accept rows that lack some columns and fill in defaults, which lets a query with a
// shorter column list still give a complete record. This holds only for certain columns; a missing
// required one is an error.
TEST_F(ProviderStoreTest, RowsWithoutLaterColumnsDecodeWithDefaults) {
    auto p = add_provider("A");
    auto m = add_model(p, "m");
    // Stores 8 and 3, which differ from the defaults 2 and 10. When the query below leaves these
    // columns out, reading the defaults proves they were filled in by the decoder and not taken
    // from the row.
    ASSERT_TRUE(pool().execute("UPDATE providers SET brand_id = NULL, max_parallelism = 8, requests_per_second = 3"));
    auto old_provider = pool().query_opt(
        "SELECT id, name, protocol, base_url, credential_id, default_headers_json, timeout_ms, max_retries, enabled, "
        "created_at_ms, updated_at_ms FROM providers",
        {}, db::decode_provider_row);
    ASSERT_TRUE(old_provider && *old_provider) << old_provider.error().full_text();
    EXPECT_EQ((*old_provider)->max_parallelism, 2u);
    EXPECT_EQ((*old_provider)->requests_per_second, 10.0);
    EXPECT_EQ((*old_provider)->brand_id, std::nullopt);

    // Here max_parallelism is present but holds text. It falls back to 2 just like a missing
    // column, in contrast to timeout_ms and max_retries, where a bad value fails the decode.
    auto old_model = pool().query_opt(
        "SELECT id, provider_id, model_key, display_name, endpoint_mode, endpoint_path, context_window_tokens, "
        "max_output_tokens, reasoning_effort, request_overrides_json, enabled, created_at_ms, updated_at_ms, "
        "'x' AS max_parallelism FROM models",
        {}, db::decode_model_row);
    ASSERT_TRUE(old_model && *old_model) << old_model.error().full_text();
    EXPECT_EQ((*old_model)->id, m.id);
    EXPECT_EQ((*old_model)->max_parallelism, 2u);
    EXPECT_EQ((*old_model)->requests_per_second, 10.0);
    EXPECT_EQ((*old_model)->notes, std::nullopt);

    // A required column missing fails.
    auto broken = pool().query_opt("SELECT id, name FROM providers", {}, db::decode_provider_row);
    EXPECT_FALSE(broken);
}

TEST_F(ProviderStoreTest, JsonFormsFollowDeclarationOrder) {
    db::Provider p{.id = "0190f3a2-7b1c-7d4e-8f00-0123456789ab",
                   .name = "N",
                   .protocol = domain::ProviderProtocol::Anthropic,
                   .base_url = "https://x",
                   .brand_id = std::string("anthropic"),
                   .timeout_ms = 1000,
                   .max_retries = 2,
                   .max_parallelism = 3,
                   .requests_per_second = 2.5,
                   .enabled = false,
                   .created_at_ms = 10,
                   .updated_at_ms = 11};
    // Compares the dumped text and not parsed values, because a parsed comparison could miss a
    // change in key order. Unset optional fields are written as null and not left out, so the set
    // of keys is the same for each record.
    EXPECT_EQ(core::json::dump(db::serialize_provider(p)),
              "{\"id\":\"0190f3a2-7b1c-7d4e-8f00-0123456789ab\",\"name\":\"N\",\"protocol\":\"anthropic\","
              "\"base_url\":\"https://x\",\"credential_id\":null,\"brand_id\":\"anthropic\","
              "\"default_headers_json\":null,\"timeout_ms\":1000,\"max_retries\":2,\"max_parallelism\":3,"
              "\"requests_per_second\":2.5,\"enabled\":false,\"created_at_ms\":10,\"updated_at_ms\":11}");
    db::Model m{.id = "0190f3a2-7b1c-7d4e-8f00-0123456789ac",
                .provider_id = p.id,
                .model_key = "k",
                .display_name = "K",
                .endpoint_mode = domain::EndpointMode::ChatCompletions,
                .max_output_tokens = 5,
                .notes = std::string("n"),
                .requests_per_second = 10.0,
                .created_at_ms = 1,
                .updated_at_ms = 2};
    // max_parallelism 2 and enabled true were not set above and come from the defaults of the
    // struct. The rate is written as 10.0, so a whole number keeps its decimal point and stays
    // recognisable as a floating-point value.
    EXPECT_EQ(core::json::dump(db::serialize_model(m)),
              "{\"id\":\"0190f3a2-7b1c-7d4e-8f00-0123456789ac\",\"provider_id\":\"0190f3a2-7b1c-7d4e-8f00-0123456789ab\","
              "\"model_key\":\"k\",\"display_name\":\"K\",\"endpoint_mode\":\"chat_completions\","
              "\"endpoint_path\":null,\"context_window_tokens\":null,\"max_output_tokens\":5,"
              "\"reasoning_effort\":null,\"request_overrides_json\":null,\"request_headers_json\":null,"
              "\"notes\":\"n\",\"max_parallelism\":2,\"requests_per_second\":10.0,\"enabled\":true,"
              "\"created_at_ms\":1,\"updated_at_ms\":2}");
    // The debug name is the enumerator's spelling and differs from the JSON form, which is
    // chat_completions for the same mode. The two must not be swapped.
    EXPECT_EQ(db::endpoint_mode_debug_name(domain::EndpointMode::ChatCompletions), "ChatCompletions");
    EXPECT_EQ(db::endpoint_mode_debug_name(domain::EndpointMode::Responses), "Responses");
}

// The rows are deleted with plain SQL, so what happens to dependent rows is the work of the
// schema's foreign keys and not of repository code.
TEST_F(ProviderStoreTest, DeletingCascadesToModelsCapabilitiesHealthAndRuns) {
    auto p = add_provider("A");
    auto m = add_model(p, "m");
    auto keep = add_model(p, "keep");
    // Gives the model one dependent row of each kind: a capability, a health record and a test
    // run. The second model stays bare for now, to serve the provider deletion further down.
    ASSERT_TRUE(db::upsert_model_capability(pool(), m.id, domain::Capability::Streaming,
                                            domain::SupportLevel::Supported, domain::CapabilitySource::Probe,
                                            std::nullopt, env_));
    ASSERT_TRUE(db::upsert_model_health(pool(), {.model_id = m.id, .updated_at_ms = 1}));
    add_run(p.id, m.id);

    ASSERT_TRUE(pool().execute("DELETE FROM models WHERE id = ?", {m.id}));
    auto caps = db::select_model_capabilities(pool(), m.id);
    ASSERT_TRUE(caps);
    EXPECT_TRUE(caps->empty());
    auto health = db::select_model_health(pool(), m.id);
    ASSERT_TRUE(health);
    EXPECT_FALSE(*health);
    auto runs = pool().query_all("SELECT * FROM provider_test_runs", {}, db::decode_provider_test_run_row);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 1u);
    // The run outlives its model: the row is still there with its model reference cleared, while
    // capability and health are gone.
    EXPECT_EQ((*runs)[0].model_id, std::nullopt);

    // The remaining model needs a capability of its own, so that deleting the provider has to pass
    // through two levels, from provider to model to capability.
    ASSERT_TRUE(db::upsert_model_capability(pool(), keep.id, domain::Capability::Streaming,
                                            domain::SupportLevel::Supported, domain::CapabilitySource::Probe,
                                            std::nullopt, env_));
    ASSERT_TRUE(pool().execute("DELETE FROM providers WHERE id = ?", {p.id}));
    auto models = db::select_models(pool(), std::nullopt);
    ASSERT_TRUE(models);
    EXPECT_TRUE(models->empty());
    // Neither count can be negative, so a sum of 0 means that both tables are empty. The run that
    // survived the model deletion is now gone with its provider.
    auto left = pool().with([](db::Conn& c) {
        return c.query_int64(
            "SELECT (SELECT COUNT(*) FROM provider_test_runs) + (SELECT COUNT(*) FROM model_capabilities)");
    });
    ASSERT_TRUE(left && *left);
    EXPECT_EQ(**left, 0);
}

// The credential flow against the real credential file in a temporary data folder.
class ProviderCredentialTest : public ProviderStoreTest {
protected:
    // Points HOME and XDG_DATA_HOME as well as the credential folder into the temporary directory,
    // so the user's own files stay out of the tests. The folder and the legacy keychain are set
    // through free functions and outlive a fixture object, so they are set again for each test;
    // one test below switches to another folder. Only the home directory is created here, the data
    // folder inside it is not.
    void SetUp() override {
        ProviderStoreTest::SetUp();
        environment_.set("HOME", (temp_.path() / "home").string());
        environment_.set("XDG_DATA_HOME", (temp_.path() / "xdg").string());
        std::filesystem::create_directories(temp_.path() / "home");
        data_dir_ = temp_.path() / "home" / ".Kestrune";
        security::set_credential_data_dir(data_dir_);
        security::set_legacy_keychain(std::make_shared<security::EmptyKeychain>());
    }
    void TearDown() override { environment_.restore(); }
    // Reads the raw bytes of the file, bypassing the credential functions, to see what really lies
    // on disk. A file that cannot be opened gives an empty string and no error.
    std::string credentials_text() {
        std::ifstream in(data_dir_ / "credentials.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TempDir temp_{"kestrune-provider-cred"};
    std::filesystem::path data_dir_;
    kestrune::test::ScopedEnv environment_;
};

// Follows a key through the whole path: the insert returns a record holding only a mask, the
// credential functions give the full secret back, and a second read of the row gives the same
// record.
TEST_F(ProviderCredentialTest, StoresKeyAndRecordsOnlyItsMask) {
    struct Case {
        std::string account;
        std::string secret;
        std::string mask;
    };
    // A key of four characters is masked completely, since showing its last four would show all of
    // it. The long key gives eight bullets followed by its last four characters, WXYZ.
    const std::vector<Case> cases{{"short", "abcd", "****"},
                                  {"long", "sk-live-1234567890WXYZ", "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022WXYZ"}};
    for (const auto& c : cases) {
        clock_.advance(std::chrono::milliseconds(5));
        auto rec = db::insert_provider_credential(pool(), "Label " + c.account, "kestrune.credential", c.account,
                                                  c.secret, env_);
        ASSERT_TRUE(rec) << rec.error().full_text();
        EXPECT_EQ(rec->label, "Label " + c.account);
        EXPECT_EQ(rec->keychain_service, "kestrune.credential");
        EXPECT_EQ(rec->keychain_account, c.account);
        EXPECT_EQ(rec->secret_last4, c.mask);
        EXPECT_EQ(rec->created_at_ms, clock_.now_ms());
        EXPECT_EQ(rec->updated_at_ms, clock_.now_ms());
        // Service and account together are the address of the secret. The row keeps both, and so
        // the secret can be found again from the record alone.
        auto loaded = security::load_credential("kestrune.credential", c.account);
        ASSERT_TRUE(loaded && *loaded) << (loaded ? "absent" : loaded.error().full_text());
        EXPECT_EQ(**loaded, c.secret);
        auto again = db::get_provider_credential(pool(), rec->id);
        ASSERT_TRUE(again && *again);
        EXPECT_EQ(**again, *rec);
    }
    // The key is in neither the database nor the credential file in clear.
    auto in_db = pool().with([](db::Conn& c) {
        return c.query_int64("SELECT COUNT(*) FROM provider_credentials WHERE secret_last4 LIKE '%1234567890%'");
    });
    ASSERT_TRUE(in_db && *in_db);
    EXPECT_EQ(**in_db, 0);
    EXPECT_EQ(credentials_text().find("sk-live-1234567890WXYZ"), std::string::npos);

    // A provider can point at the record; deleting the record clears the pointer.
    auto input = new_provider("With key");
    auto rows = pool().query_all("SELECT * FROM provider_credentials", {}, db::decode_provider_credential_row);
    ASSERT_TRUE(rows);
    input.credential_id = rows->front().id;
    auto p = db::insert_provider(pool(), input, env_);
    ASSERT_TRUE(p) << p.error().full_text();
    EXPECT_EQ(p->credential_id, input.credential_id);
    // Deletes only the row, by plain SQL. The provider must survive with its reference cleared,
    // not be deleted along with the credential.
    ASSERT_TRUE(pool().execute("DELETE FROM provider_credentials WHERE id = ?", {*input.credential_id}));
    EXPECT_EQ(reread(*p).credential_id, std::nullopt);
}

TEST_F(ProviderCredentialTest, FailedRowRemovesTheStoredKey) {
    // The next id the generator gives is already taken, so the row insert fails.
    core::SequentialIds colliding{7, 1};
    // A second generator with the same arguments starts with the same id. Asking it, and not the
    // first one, reveals the id without using it up, so the insert under test will receive exactly
    // this one.
    const std::string taken = core::SequentialIds{7, 1}.next_id();
    ASSERT_TRUE(pool().execute(
        "INSERT INTO provider_credentials (id, label, keychain_service, keychain_account, secret_last4, "
        "created_at_ms, updated_at_ms) VALUES (?, 'old', 's', 'a', '****', 1, 1)",
        {taken}));
    // The environment holds pointers to the generator and the clock, so both must live as long as
    // it is used. Only the ids are replaced; the time still comes from the fixture.
    db::StoreEnv env{&colliding, &clock_};
    auto rec = db::insert_provider_credential(pool(), "new", "kestrune.credential", "acct", "sk-secret-value", env);
    ASSERT_FALSE(rec);
    EXPECT_TRUE(db::is_sqlite_code(rec.error(), SQLITE_CONSTRAINT)) << rec.error().full_text();
    auto loaded = security::load_credential("kestrune.credential", "acct");
    // The load must succeed and find nothing. An error here would not tell whether the secret is
    // gone, so success and absence are checked one after the other.
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_FALSE(*loaded);
    auto count = pool().with([](db::Conn& c) { return c.query_int64("SELECT COUNT(*) FROM provider_credentials"); });
    ASSERT_TRUE(count && *count);
    // The one row is the one inserted by hand. The failed insert neither added a row nor replaced
    // it.
    EXPECT_EQ(**count, 1);
}

TEST_F(ProviderCredentialTest, FailedKeyStoreCreatesNoRow) {
    // The credential folder cannot be created: a file stands where it should be.
    std::ofstream(temp_.path() / "blocker") << "x";
    // A folder below a regular file cannot be created by any user, so this failure does not depend
    // on file permissions or on who runs the tests.
    security::set_credential_data_dir(temp_.path() / "blocker" / "inner");
    auto rec = db::insert_provider_credential(pool(), "new", "kestrune.credential", "acct", "sk-secret-value", env_);
    ASSERT_FALSE(rec);
    EXPECT_FALSE(rec.error().full_text().empty());
    auto count = pool().with([](db::Conn& c) { return c.query_int64("SELECT COUNT(*) FROM provider_credentials"); });
    ASSERT_TRUE(count && *count);
    // With no secret stored, a row would point to nothing. The store must therefore still be empty
    // after the failure.
    EXPECT_EQ(**count, 0);
}

// A provider's key as one thing: the row and the stored secret are made, read, replaced and
// removed together.
TEST_F(ProviderCredentialTest, ProviderKeyLookupTellsWhatIsMissing) {
    // Creation returns only the new id, so the full record has to be read back before its
    // credential can be followed.
    auto made = db::create_provider_with_key(pool(), {new_provider("Keyed"), std::string("sk-one-1111")}, env_);
    ASSERT_TRUE(made) << made.error().full_text();
    const db::Provider keyed = reread(db::Provider{.id = *made});
    ASSERT_TRUE(keyed.credential_id);
    auto credential = db::get_provider_credential(pool(), *keyed.credential_id);
    ASSERT_TRUE(credential && *credential);

    // Changed in memory and not written. The lookup goes by the credential id in the record it is
    // given, so an outdated record can lead to a credential that no longer exists.
    db::Provider dangling = keyed;
    dangling.credential_id = "0190a000-0000-7000-8000-0000000000cc";
    const db::Provider bare = add_provider("Bare");

    struct Case {
        const char* what;
        db::Provider provider;
        db::ProviderKeyLookup lookup;
        std::string secret;
    };
    // All three are successful results: having no key is reported through the lookup value, with
    // an empty secret, and not as an error. Callers have to check that value before they use the
    // secret.
    const std::vector<Case> cases{{"found", keyed, db::ProviderKeyLookup::Found, "sk-one-1111"},
                                  {"no credential", bare, db::ProviderKeyLookup::NoCredential, ""},
                                  {"row gone", dangling, db::ProviderKeyLookup::CredentialNotFound, ""}};
    for (const auto& c : cases) {
        auto key = db::load_provider_key(pool(), c.provider);
        ASSERT_TRUE(key) << c.what << ": " << key.error().full_text();
        EXPECT_EQ(key->lookup, c.lookup) << c.what;
        EXPECT_EQ(key->secret, c.secret) << c.what;
    }
    // Removes the secret but leaves its row, which gives the fourth outcome. It comes after the
    // loop because the first case there needs the secret in place.
    ASSERT_TRUE(security::delete_credential((*credential)->keychain_service, (*credential)->keychain_account));
    auto missing = db::load_provider_key(pool(), keyed);
    ASSERT_TRUE(missing) << missing.error().full_text();
    EXPECT_EQ(missing->lookup, db::ProviderKeyLookup::SecretMissing);
}

TEST_F(ProviderCredentialTest, ProviderWithKeyIsCreatedWholeOrNotAtAll) {
    // Parallelism 0 and rate 0.01 are both below their minimum and are raised to 1 and the
    // smallest allowed rate. Creation thus treats 0 like the setter does, not like the
    // whole-record update, which keeps it.
    db::NewProviderWithKey input{new_provider("Acme"), std::string("sk-acme-2222"), 0u, 0.01};
    auto made = db::create_provider_with_key(pool(), input, env_);
    ASSERT_TRUE(made) << made.error().full_text();
    const db::Provider provider = reread(db::Provider{.id = *made});
    EXPECT_EQ(provider.max_parallelism, 1u);
    EXPECT_DOUBLE_EQ(provider.requests_per_second, db::kMinRequestsPerSecond);
    auto credential = db::get_provider_credential(pool(), *provider.credential_id);
    ASSERT_TRUE(credential && *credential);
    // The service name has the provider's name appended, and the label is the name itself.
    EXPECT_EQ((*credential)->keychain_service, "kestrune.credential/Acme");
    EXPECT_EQ((*credential)->label, "Acme");

    // The same name again: the provider insert fails, and neither its credential row nor its
    // stored secret stays behind.
    input.api_key = "sk-second-3333";
    auto twice = db::create_provider_with_key(pool(), input, env_);
    ASSERT_FALSE(twice);
    EXPECT_TRUE(db::is_sqlite_code(twice.error(), SQLITE_CONSTRAINT)) << twice.error().full_text();
    // Exactly one row with the first credential's id means that the second attempt neither left
    // its own row nor replaced the old one.
    auto rows = pool().query_all("SELECT * FROM provider_credentials", {}, db::decode_provider_credential_row);
    ASSERT_TRUE(rows) << rows.error().full_text();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().id, (*credential)->id);
    EXPECT_EQ(credentials_text().find("sk-second-3333"), std::string::npos);
    // Both attempts use the name Acme and so the same service name. The second must not overwrite
    // the first secret, and its clean-up must not remove it.
    auto first = db::load_provider_key(pool(), provider);
    ASSERT_TRUE(first && first->lookup == db::ProviderKeyLookup::Found);
    EXPECT_EQ(first->secret, "sk-acme-2222");

    // Without a key no credential is made.
    auto keyless = db::create_provider_with_key(pool(), {new_provider("Keyless")}, env_);
    ASSERT_TRUE(keyless) << keyless.error().full_text();
    EXPECT_FALSE(reread(db::Provider{.id = *keyless}).credential_id);
}

TEST_F(ProviderCredentialTest, ReplacingAndDeletingAKeyKeepRowAndSecretTogether) {
    auto made = db::create_provider_with_key(pool(), {new_provider("Acme"), std::string("sk-old-0000")}, env_);
    ASSERT_TRUE(made) << made.error().full_text();
    db::Provider keyed = reread(db::Provider{.id = *made});
    // Copied out now because it is needed again after the provider has been deleted, to check that
    // its credential row went too.
    const std::string credential_id = *keyed.credential_id;

    // A provider with a credential keeps the row and gets the new secret and mask.
    ASSERT_TRUE(db::replace_provider_key(pool(), keyed, "sk-new-9876", env_));
    // Looks the row up by the id from before the replacement. Finding it there with a new mask
    // shows that the row was updated in place, so links to it stay valid.
    auto row = db::get_provider_credential(pool(), credential_id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->secret_last4, security::mask_secret_tail("sk-new-9876"));
    EXPECT_EQ(db::load_provider_key(pool(), keyed)->secret, "sk-new-9876");

    // A provider without one gets a row under its own id as account, linked to it.
    db::Provider bare = add_provider("Bare");
    bare.timeout_ms = 4321;  // the caller's pending changes are written with the link
    ASSERT_TRUE(db::replace_provider_key(pool(), bare, "sk-bare-5555", env_));
    // Reads the provider again, since the link to the new credential must be in the store and not
    // just in the caller's copy.
    const db::Provider linked = reread(bare);
    ASSERT_TRUE(linked.credential_id);
    EXPECT_EQ(linked.timeout_ms, 4321u);
    auto bare_row = db::get_provider_credential(pool(), *linked.credential_id);
    ASSERT_TRUE(bare_row && *bare_row);
    // Using the provider's id as the account ties the secret to this provider, even if its name
    // changes later.
    EXPECT_EQ((*bare_row)->keychain_account, bare.id);
    EXPECT_EQ((*bare_row)->keychain_service, "kestrune.credential/Bare");
    EXPECT_EQ(db::load_provider_key(pool(), linked)->secret, "sk-bare-5555");

    // Deleting takes the provider, its row and its secret; an unknown id is no error.
    ASSERT_TRUE(db::delete_provider_with_key(pool(), keyed.id));
    EXPECT_FALSE(*db::get_provider(pool(), keyed.id));
    EXPECT_FALSE(*db::get_provider_credential(pool(), credential_id));
    // Service and account come from the row read before the deletion, because the store no longer
    // has them. Without that copy a secret left behind could not be looked up.
    auto secret = security::load_credential((*row)->keychain_service, (*row)->keychain_account);
    ASSERT_TRUE(secret) << secret.error().full_text();
    EXPECT_FALSE(*secret);
    // Deleting the same id a second time succeeds, so a caller may repeat a deletion without
    // checking first.
    EXPECT_TRUE(db::delete_provider_with_key(pool(), keyed.id));
    // The other provider also has a key and must still be there: the deletion is limited to the
    // given id.
    EXPECT_TRUE(*db::get_provider(pool(), linked.id));
}

}  // namespace provider_store_test
