// Provider brands on a real store: seeding the built-in catalogue, refreshing changed icons,
// the listing and decoding, and the one-time brand backfill of providers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/app_setting.hpp"
#include "db/repository/brand.hpp"
#include "db/repository/capability.hpp"
#include "db/repository/provider.hpp"
#include "domain/builtin_brands.hpp"
#include "security/svg_sanitizer.hpp"
#include "support/store_test.hpp"
#include "support/temp_store.hpp"

namespace brand_store_test {

namespace db = kestrune::db;
namespace core = kestrune::core;
using kestrune::test::TempStore;

// The helpers record a failed read as a test failure and return an empty value, so a test runs on
// to its other checks instead of dereferencing a result that is not there.
class BrandStoreTest : public kestrune::test::StoreTest {
protected:
    // A missing row gives a default brand after the failure is recorded, so later field checks may
    // fail as well; the first message is the one that counts.
    db::ProviderBrand brand(const std::string& id) {
        auto got = db::get_provider_brand(pool(), id);
        EXPECT_TRUE(got) << got.error().full_text();
        EXPECT_TRUE(got && *got) << id;
        return got && *got ? **got : db::ProviderBrand{};
    }

    // The clock moves 10 ms before each insert, so no two providers are added at the same time.
    // The backfill test expects its pairs in the order in which the providers were added.
    db::Provider add_provider(const std::string& name, const std::string& base_url,
                              std::optional<std::string> brand_id = std::nullopt) {
        clock_.advance(std::chrono::milliseconds(10));
        auto p = db::insert_provider(pool(),
                                     {.name = name,
                                      .protocol = kestrune::domain::ProviderProtocol::OpenAi,
                                      .base_url = base_url,
                                      .brand_id = std::move(brand_id),
                                      .timeout_ms = 1000,
                                      .max_retries = 1},
                                     env_);
        EXPECT_TRUE(p) << p.error().full_text();
        return p ? *p : db::Provider{};
    }

    // The assertion leaves only this helper when it fails; the calling test still continues.
    void add_model(const db::Provider& provider, const std::string& key) {
        clock_.advance(std::chrono::milliseconds(10));
        auto m = db::insert_model(pool(), {.provider_id = provider.id, .model_key = key, .display_name = key}, env_);
        ASSERT_TRUE(m) << m.error().full_text();
    }

    // An empty result means either no brand or no readable provider; in the second case the check
    // above the return has already failed the test.
    std::optional<std::string> brand_of(const db::Provider& provider) {
        auto got = db::get_provider(pool(), provider.id);
        EXPECT_TRUE(got && *got);
        return got && *got ? (*got)->brand_id : std::nullopt;
    }
};

TEST_F(BrandStoreTest, CatalogueHasSixteenIconsTheSanitiserAccepts) {
    auto brands = kestrune::domain::builtin_brands();
    // This has to stop the test on a wrong size, because front, back and the index below need a
    // filled list.
    ASSERT_EQ(brands.size(), 16u);
    EXPECT_EQ(brands.front().id, "openai");
    EXPECT_EQ(brands.back().id, "generic");
    std::set<std::string_view> ids;
    for (const auto& b : brands) {
        ids.insert(b.id);
        auto icon = kestrune::security::sanitize_svg_icon(b.icon_svg);
        ASSERT_TRUE(icon) << b.id << ": " << icon.error().full_text();
        EXPECT_TRUE(icon->svg.starts_with("<svg viewBox=\"0 0 24 24\"")) << b.id << ": " << icon->svg;
        EXPECT_NE(icon->svg.find("currentColor"), std::string::npos) << b.id;
        // The hash is taken over the sanitised text, not over the icon as it stands in the
        // catalogue.
        EXPECT_EQ(icon->hash, core::sha256_hex(icon->svg));
        // Written with double quotes only, so the quote escaping never changes a built-in icon.
        EXPECT_EQ(icon->svg.find("&quot;"), std::string::npos) << b.id;
    }
    // A set drops repeats, so 16 entries here prove that the 16 ids all differ.
    EXPECT_EQ(ids.size(), 16u);
    EXPECT_EQ(brands[1].default_protocol, kestrune::domain::ProviderProtocol::Anthropic);
}

TEST_F(BrandStoreTest, SeedsSixteenThenNothing) {
    auto first = db::seed_builtin_brands(pool(), env_);
    ASSERT_TRUE(first) << first.error().full_text();
    EXPECT_EQ(*first, 16u);

    auto listed = db::select_provider_brands(pool());
    ASSERT_TRUE(listed) << listed.error().full_text();
    ASSERT_EQ(listed->size(), 16u);
    for (const auto& b : *listed) {
        EXPECT_TRUE(b.builtin) << b.id;
        EXPECT_TRUE(b.enabled) << b.id;
        // The clock stands still between seeding and reading, so both times can be compared
        // exactly.
        EXPECT_EQ(b.created_at_ms, clock_.now_ms());
        EXPECT_EQ(b.updated_at_ms, clock_.now_ms());
        EXPECT_EQ(b.icon_hash, core::sha256_hex(b.icon_svg));
    }
    // Built-in brands listed by display name.
    for (std::size_t i = 1; i < listed->size(); ++i) {
        // Equal neighbours are allowed, so two brands with the same display name would not break
        // the check.
        EXPECT_LE((*listed)[i - 1].display_name, (*listed)[i].display_name);
    }

    // With the clock 500 ms further on, a second seeding that rewrote rows would show in the
    // update times and break the comparison of the two listings, even if it returned 0.
    clock_.advance(std::chrono::milliseconds(500));
    auto second = db::seed_builtin_brands(pool(), env_);
    ASSERT_TRUE(second) << second.error().full_text();
    EXPECT_EQ(*second, 0u);
    auto again = db::select_provider_brands(pool());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *listed);
}

TEST_F(BrandStoreTest, ChangedIconIsRefreshedKeepingEnabledAndCreation) {
    ASSERT_TRUE(db::seed_builtin_brands(pool(), env_));
    const auto original = brand("anthropic");
    // The hash 'old' no longer matches the catalogue, which is what brings on the refresh. The
    // other columns are changed to show which of them survive it: enabled and the creation time
    // stay, while the icon, its hash, the display name and the update time are written anew.
    ASSERT_TRUE(pool().execute("UPDATE provider_brands SET icon_svg = '<svg/>', icon_hash = 'old', enabled = 0, "
                               "created_at_ms = 5, display_name = 'Renamed' WHERE id = 'anthropic'"));
    // A hash that matches keeps a changed display name.
    ASSERT_TRUE(pool().execute("UPDATE provider_brands SET display_name = 'Mine' WHERE id = 'google'"));
    // A row that is not built-in is never touched.
    ASSERT_TRUE(pool().execute(
        "UPDATE provider_brands SET builtin = 0, icon_hash = 'custom', display_name = 'Own' WHERE id = 'openai'"));

    std::string log;
    // The capture writes into the local string, so it is installed just before the seeding and
    // removed before the next assertion. An early return in between would leave the logger
    // pointing at a string that no longer exists.
    core::log::install_capture({.filter_env = std::string("info"), .color = false}, &log);
    clock_.advance(std::chrono::milliseconds(1000));
    auto seeded = db::seed_builtin_brands(pool(), env_);
    core::log::uninstall();
    ASSERT_TRUE(seeded) << seeded.error().full_text();
    // The count covers new rows only; the refreshed brand is not part of it.
    EXPECT_EQ(*seeded, 0u);

    const auto refreshed = brand("anthropic");
    EXPECT_EQ(refreshed.icon_svg, original.icon_svg);
    EXPECT_EQ(refreshed.icon_hash, original.icon_hash);
    EXPECT_FALSE(refreshed.enabled);
    EXPECT_EQ(refreshed.created_at_ms, 5);
    EXPECT_EQ(refreshed.updated_at_ms, clock_.now_ms());
    EXPECT_EQ(refreshed.display_name, "Anthropic");
    EXPECT_TRUE(refreshed.builtin);

    EXPECT_EQ(brand("google").display_name, "Mine");
    const auto own = brand("openai");
    EXPECT_FALSE(own.builtin);
    EXPECT_EQ(own.icon_hash, "custom");
    EXPECT_EQ(own.display_name, "Own");

    EXPECT_NE(log.find("refreshing builtin brand icon"), std::string::npos) << log;
    EXPECT_NE(log.find("anthropic"), std::string::npos) << log;
    EXPECT_NE(log.find("kestrune_db::repository::provider"), std::string::npos) << log;
    // The google row differs in its display name alone and its hash still matches, so it is
    // neither refreshed nor logged.
    EXPECT_EQ(log.find("google"), std::string::npos) << log;
}

TEST_F(BrandStoreTest, UpsertReplacesWholeRowAndListPutsBuiltinFirst) {
    ASSERT_TRUE(db::seed_builtin_brands(pool(), env_));
    // The name starts with AAA so that sorting by name alone would put this brand first. It still
    // comes last in the listing below, because built-in brands go ahead of the others.
    db::ProviderBrand custom{"acme", "AAA Acme", kestrune::domain::ProviderProtocol::Anthropic, "<svg/>", "h",
                             false, true, 1, 2};
    ASSERT_TRUE(db::upsert_provider_brand(pool(), custom));
    custom.enabled = false;
    custom.updated_at_ms = 9;
    // The second write hits the same id with enabled turned off and the update time moved from 2
    // to 9. Comparing the whole struct shows that the row was replaced and nothing of the first
    // write remains.
    ASSERT_TRUE(db::upsert_provider_brand(pool(), custom));
    EXPECT_EQ(brand("acme"), custom);

    auto listed = db::select_provider_brands(pool());
    ASSERT_TRUE(listed);
    // The 16 seeded brands plus this one, so two writes of the same id left a single row.
    ASSERT_EQ(listed->size(), 17u);
    EXPECT_EQ(listed->back().id, "acme");

    auto json = db::serialize_provider_brand(custom);
    // The comparison is on the whole text: the creation and update times are not part of the JSON
    // form, and the order of the keys is fixed.
    EXPECT_EQ(core::json::dump(json),
              "{\"id\":\"acme\",\"display_name\":\"AAA Acme\",\"default_protocol\":\"anthropic\","
              "\"icon_svg\":\"<svg/>\",\"icon_hash\":\"h\",\"builtin\":false,\"enabled\":false}");

    auto missing = db::get_provider_brand(pool(), "nope");
    // An unknown id is a successful read with an empty result, which callers must tell apart from
    // an error.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

TEST_F(BrandStoreTest, UnknownDefaultProtocolFailsTheRead) {
    ASSERT_TRUE(db::seed_builtin_brands(pool(), env_));
    plant("UPDATE provider_brands SET default_protocol = 'OpenAI' WHERE id = 'qwen'");
    auto one = db::get_provider_brand(pool(), "qwen");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().full_text(), "invalid default_protocol");
    // One row that cannot be decoded fails the whole listing; it is not skipped.
    auto all = db::select_provider_brands(pool());
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().full_text(), "invalid default_protocol");
}

TEST_F(BrandStoreTest, BackfillGivesInferredEnabledBrandsOnce) {
    ASSERT_TRUE(db::seed_builtin_brands(pool(), env_));
    // This makes deepseek a brand that can be inferred but may not be assigned, which the provider
    // of that name tests below.
    ASSERT_TRUE(pool().execute("UPDATE provider_brands SET enabled = 0 WHERE id = 'deepseek'"));

    auto claude = add_provider("My Claude proxy", "https://proxy.example.com/v1");
    auto router = add_provider("OpenRouter", "https://example.net");
    // Neither the name nor the address of this provider points to a brand, so qwen can only come
    // from its two models, which agree.
    auto local = add_provider("Local box", "http://localhost:11434/v1");
    add_model(local, "qwen-max");
    add_model(local, "qwen2-7b");
    auto deepseek = add_provider("DeepSeek", "https://example.org");
    auto unknown = add_provider("Something", "https://example.com");
    // One model points to qwen and the other to anthropic, so the models give no single answer and
    // the provider stays without a brand.
    auto mixed = add_provider("Mixed", "https://mixed.example.com");
    add_model(mixed, "qwen-max");
    add_model(mixed, "claude-3");
    // The name alone would give anthropic, but a brand that is already set must not be
    // overwritten.
    auto branded = add_provider("Claude direct", "https://example.com/a", "meta");

    // A test run of a provider the backfill changes must stay current: this is not a user's edit.
    db::ProviderTestRun run{.id = ids_.next_id(), .provider_id = claude.id, .status = db::TestRunStatus::Success,
                            .started_at_ms = 1};
    ASSERT_TRUE(db::insert_provider_test_run(pool(), run));

    clock_.advance(std::chrono::milliseconds(1000));
    auto assigned = db::backfill_provider_brands(pool(), env_);
    ASSERT_TRUE(assigned) << assigned.error().full_text();
    using Pair = std::pair<std::string, std::string>;
    // Each pair holds the provider's name and the brand it was given; providers left alone do not
    // appear.
    EXPECT_EQ(*assigned, (std::vector<Pair>{{"My Claude proxy", "anthropic"},
                                            {"OpenRouter", "openrouter"},
                                            {"Local box", "qwen"}}));
    EXPECT_EQ(brand_of(claude), "anthropic");
    EXPECT_EQ(brand_of(local), "qwen");
    EXPECT_EQ(brand_of(deepseek), std::nullopt);
    EXPECT_EQ(brand_of(unknown), std::nullopt);
    EXPECT_EQ(brand_of(mixed), std::nullopt);
    EXPECT_EQ(brand_of(branded), "meta");
    auto updated = db::get_provider(pool(), claude.id);
    ASSERT_TRUE(updated && *updated);
    // The provider's update time moves to the time of the backfill, although the test run checked
    // further down is not marked stale by it.
    EXPECT_EQ((*updated)->updated_at_ms, clock_.now_ms());

    auto marker = db::get_app_setting(pool(), db::kProviderBrandBackfillKey);
    ASSERT_TRUE(marker && *marker);
    // The marker records how many providers were given a brand, here the three pairs from above.
    EXPECT_EQ((*marker)->value, "applied=3");
    EXPECT_EQ((*marker)->updated_at_ms, clock_.now_ms());

    auto stale = pool().with([&](db::Conn& c) { return c.query_int64("SELECT stale FROM provider_test_runs"); });
    // The outer value says the query ran, the inner one that a row was found. There is only one
    // test run in the table, so the query needs no filter.
    ASSERT_TRUE(stale && *stale);
    EXPECT_EQ(**stale, 0);

    // Later starts do nothing, also for providers created since.
    auto later = add_provider("Claude later", "https://later.example.com");
    auto second = db::backfill_provider_brands(pool(), env_);
    ASSERT_TRUE(second) << second.error().full_text();
    EXPECT_TRUE(second->empty());
    // The name would lead to anthropic as it did for the first provider, so only the marker can be
    // what keeps this one without a brand.
    EXPECT_EQ(brand_of(later), std::nullopt);
    EXPECT_EQ((*db::get_app_setting(pool(), db::kProviderBrandBackfillKey))->value, "applied=3");
}

TEST_F(BrandStoreTest, BackfillMarkerOfAnyValueStopsIt) {
    ASSERT_TRUE(db::seed_builtin_brands(pool(), env_));
    auto p = add_provider("Claude", "https://example.com");
    // The value does not have the form the backfill writes itself, so this shows that the presence
    // of the key decides and its content is not looked at.
    ASSERT_TRUE(db::upsert_app_setting(pool(), db::kProviderBrandBackfillKey, "whatever", env_));
    auto assigned = db::backfill_provider_brands(pool(), env_);
    ASSERT_TRUE(assigned);
    EXPECT_TRUE(assigned->empty());
    EXPECT_EQ(brand_of(p), std::nullopt);
}

TEST_F(BrandStoreTest, BackfillWithNothingToDoWritesZero) {
    ASSERT_TRUE(db::seed_builtin_brands(pool(), env_));
    add_provider("Plain", "https://example.com");
    auto assigned = db::backfill_provider_brands(pool(), env_);
    ASSERT_TRUE(assigned);
    EXPECT_TRUE(assigned->empty());
    // The marker is written even when no provider was changed. Without it a later start would run
    // the backfill again and could brand providers created since.
    EXPECT_EQ((*db::get_app_setting(pool(), db::kProviderBrandBackfillKey))->value, "applied=0");
}

TEST_F(BrandStoreTest, FailedBackfillLeavesNoMarker) {
    ASSERT_TRUE(db::seed_builtin_brands(pool(), env_));
    auto p = add_provider("Claude", "https://example.com");
    // The planted protocol cannot be decoded, so the backfill fails while reading the providers.
    plant("UPDATE providers SET protocol = 'grpc' WHERE id = '" + p.id + "'");
    auto assigned = db::backfill_provider_brands(pool(), env_);
    ASSERT_FALSE(assigned);
    EXPECT_EQ(assigned.error().full_text(), "invalid protocol");
    auto count = db::count_app_settings(pool(), db::kProviderBrandBackfillKey);
    ASSERT_TRUE(count);
    // Without a marker a later call is not held back and can do the whole backfill once the row
    // can be read.
    EXPECT_EQ(*count, 0);
}

TEST_F(BrandStoreTest, BackfillSkipsBrandsWithoutARow) {
    // Nothing seeded: the inferred brand has no row, so the provider keeps no brand.
    auto p = add_provider("Claude", "https://example.com");
    auto assigned = db::backfill_provider_brands(pool(), env_);
    ASSERT_TRUE(assigned) << assigned.error().full_text();
    // An inferred brand without a row is passed over quietly: the call succeeds and the provider
    // is not among the pairs.
    EXPECT_TRUE(assigned->empty());
    EXPECT_EQ(brand_of(p), std::nullopt);
}

}  // namespace brand_store_test
