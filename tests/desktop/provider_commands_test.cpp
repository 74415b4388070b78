/*
 * Runs the provider and brand commands against a store and credential storage, and calls the two
 * validation functions on their own. The fixture's ok_value, error_of and call send a command with
 * JSON arguments, after which the tests look at the reply, count table rows with SQL and look into
 * the credential storage, so a refusal is judged by what it left behind as well as by its text.
 * Create and update share the checks on headers, request rate and brand but treat out-of-bounds
 * timeouts and retries differently. The key lives outside the provider's row, so both must stay in
 * step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "agent/provider_validation.hpp"
#include "catalogue_commands_fixture.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/capability.hpp"
#include "db/repository/provider.hpp"
#include "domain/builtin_brands.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;
using ProviderCommandsTest = CatalogueCommandsTest;

// The mask expected when there is no key to hide: a provider without a credential, or an id the
// store does not know.
const std::string kProviderTestEmDash = "\xE2\x80\x94";
// Fixed front part of the mask. It is the same length whatever the key's length, and the key's
// last four characters follow it.
const std::string kProviderTestBullets =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// The index is part of each name, so no two members collide and the object has exactly `members`
// entries; 32 and 33 sit on either side of the limit.
std::string provider_test_headers(int members) {
    json obj = json::object();
    for (int i = 0; i < members; ++i) obj["X-H" + std::to_string(i)] = "v";
    return obj.dump();
}

TEST_F(ProviderCommandsTest, CommandsAreDeclaredAsTheCommandTableSays) {
    expect_declared_as_command_table({"list_providers",       "create_provider",         "update_provider",
                                      "delete_provider",      "get_api_key_mask",        "reveal_provider_api_key",
                                      "list_provider_brands", "list_models",             "create_model",
                                      "update_model",         "delete_model",            "clone_model",
                                      "set_model_enabled",    "set_default_model",       "get_default_model",
                                      "set_model_capability", "list_model_capabilities"});
}

// Limits are tested in pairs, the last accepted value and the first refused one: 32 and 33
// entries, 512 and 513 for a value, 128 and 129 for a name. Protected names match in any case but
// as whole names, so HOST is refused while X-Api-Key-Extra passes.
TEST(ProviderValidation, CustomHeaderRules) {
    struct Case {
        std::optional<std::string> text;
        std::string expected;  // empty: accepted; otherwise the error text or its prefix ending in ": "
    };
    // One over the limit of 128, kept in a variable because the error text repeats the whole name.
    const std::string long_name(129, 'n');
    // 200 characters of three bytes each make 600 bytes. Refusing them shows that the limit of 512
    // counts bytes, since the character count alone would pass.
    std::string three_byte_value;
    for (int i = 0; i < 200; ++i) three_byte_value += "\xE4\xB8\xAD";
    // No text at all is accepted, but an empty or blank text is a JSON parse error. In the last
    // case both values are wrong and the error names "a", although "b" is written first, because
    // the JSON object keeps its members sorted by name.
    const std::vector<Case> cases = {
        {std::nullopt, ""},
        {"{}", ""},
        {"", "custom headers JSON: "},
        {"   ", "custom headers JSON: "},
        {"[]", "custom headers must be a JSON object"},
        {"null", "custom headers must be a JSON object"},
        {"\"x\"", "custom headers must be a JSON object"},
        {R"({"Authorization":"a"})", "protected header cannot be overridden: Authorization"},
        {R"({"HOST":"a"})", "protected header cannot be overridden: HOST"},
        {R"({"Content-Type":"a"})", "protected header cannot be overridden: Content-Type"},
        {R"({"X-Api-Key-Extra":"a","anthropic-beta":"b"})", ""},
        {provider_test_headers(32), ""},
        {provider_test_headers(33), "custom headers cannot exceed 32 entries"},
        {R"({"X-Num":5})", "header value must be a string: X-Num"},
        {json{{"X-V", std::string(512, 'v')}}.dump(), ""},
        {json{{"X-V", std::string(513, 'v')}}.dump(), "header value too long (>512): X-V"},
        {json{{std::string(128, 'n'), "v"}}.dump(), ""},
        {json{{long_name, "v"}}.dump(), "header name too long (>128): " + long_name},
        {json{{"X-Wide", three_byte_value}}.dump(), "header value too long (>512): X-Wide"},
        {R"({"b":1,"a":2})", "header value must be a string: a"},
    };
    for (const auto& c : cases) {
        auto result = agent::validate_custom_headers(c.text);
        if (c.expected.empty()) {
            // The streamed message is evaluated only when the expectation fails, which is when
            // there is an error to read.
            EXPECT_TRUE(result) << c.text.value_or("<none>") << ": " << result.error().full_text();
        } else {
            // Must stop the test here: the next line reads the error, which an accepted text does
            // not have.
            ASSERT_FALSE(result) << c.text.value_or("<none>");
            const std::string text = result.error().full_text();
            // What follows the prefix is the JSON parser's own wording, so the test only asks that
            // something follows it.
            if (c.expected.ends_with(": ")) {
                EXPECT_TRUE(text.starts_with(c.expected) && text.size() > c.expected.size()) << text;
            } else {
                EXPECT_EQ(text, c.expected);
            }
        }
    }
}

TEST(ProviderValidation, RequestRateBounds) {
    // The range excludes 0 and includes 100000. 1e-9 and 0.05 pass here even though create later
    // raises small rates to 0.1, so validation and the floor are separate steps. Negative zero
    // compares equal to 0 and is refused with it.
    const std::vector<std::pair<std::optional<double>, bool>> cases = {
        {std::nullopt, true},  {0.05, true},      {100000.0, true},  {1e-9, true},
        {0.0, false},          {-0.0, false},     {-1.0, false},     {100000.5, false},
        {std::nan(""), false}, {INFINITY, false}, {-INFINITY, false}};
    for (const auto& [value, accepted] : cases) {
        auto result = agent::validate_requests_per_second(value);
        EXPECT_EQ(static_cast<bool>(result), accepted) << value.value_or(-999);
        if (!result) {
            EXPECT_EQ(result.error().full_text(), "requests_per_second must be finite and between 0 and 100000");
        }
    }
}

TEST_F(ProviderCommandsTest, RefusedCreateWritesNothing) {
    // Carries an api_key so that a credential stored before a refusal would show in the counts at
    // the end.
    const json base = {{"name", "Acme"},     {"protocol", "openai"}, {"base_url", "http://x"},
                       {"timeout_ms", 1000}, {"max_retries", 1},     {"api_key", "sk-should-not-stay"}};
    struct Case {
        json extra;
        std::string expected;
    };
    // Protocol names are case-sensitive, and a brand id is trimmed before the lookup, so the error
    // names "nope" without its spaces. The last case has two faults and reports the header, which
    // fixes the order: headers are checked before the protocol.
    const std::vector<Case> cases = {
        {{{"protocol", "OpenAI"}}, "invalid protocol: OpenAI"},
        {{{"brand_id", "  nope "}}, "unknown brand_id: nope"},
        {{{"default_headers_json", "[]"}}, "custom headers must be a JSON object"},
        {{{"requests_per_second", 0}}, "requests_per_second must be finite and between 0 and 100000"},
        {{{"default_headers_json", R"({"x-api-key":"k"})"}, {"protocol", "bad"}},
         "protected header cannot be overridden: x-api-key"},
    };
    for (const auto& c : cases) {
        json input = base;
        // Replaces members of the same name and adds new ones, so whatever a case does not mention
        // keeps its value from `base`.
        input.update(c.extra);
        EXPECT_EQ(error_of("create_provider", {{"input", input}}), c.expected) << c.extra.dump();
    }
    // Argument decoding refuses out-of-range and missing numbers before any check.
    for (const json& bad : {json{{"timeout_ms", -1}}, json{{"timeout_ms", 1.5}}, json{{"max_retries", 4294967296}}}) {
        // 4294967296 is 2^32, one more than a 32-bit unsigned number can hold; -1 and 1.5 are not
        // unsigned integers at all.
        json input = base;
        input.update(bad);
        EXPECT_TRUE(error_of("create_provider", {{"input", input}}).starts_with("invalid args `input`")) << bad;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM providers"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_credentials"), 0);
    EXPECT_EQ(CredentialEntries(), 0);
}

// A long key shows its last four characters, but "abcd" would be shown whole that way, so it gets
// "****" like the empty key. An empty key is still a key, with a credential behind it; only an
// absent one makes none.
TEST_F(ProviderCommandsTest, KeysAreMaskedRevealedAndNamedAfterTheProvider) {
    struct Case {
        std::optional<std::string> key;
        std::string mask;
    };
    const std::vector<Case> cases = {{"sk-abcdef123456", kProviderTestBullets + "3456"},
                                     {"abcd", "****"},
                                     {"", "****"},
                                     {std::nullopt, kProviderTestEmDash}};
    int n = 0;
    for (const auto& c : cases) {
        json extra = json::object();
        if (c.key) extra["api_key"] = *c.key;
        // The number keeps the names apart, as the same name, protocol and base URL would be
        // refused as a duplicate.
        const json provider = make_provider(extra, "Keyed " + std::to_string(n++));
        const std::string id = provider["id"];
        EXPECT_EQ(ok_value("get_api_key_mask", {{"providerId", id}}), c.mask);
        EXPECT_EQ(ok_value("reveal_provider_api_key", {{"providerId", id}}), c.key.value_or(""));
        if (!c.key) {
            EXPECT_TRUE(provider["credential_id"].is_null());
            continue;
        }
        auto credential = db::get_provider_credential(store.pool(), provider["credential_id"].get<std::string>());
        // Two checks in one: the query succeeded, and it found a row.
        ASSERT_TRUE(credential && *credential);
        EXPECT_EQ((*credential)->label, provider["name"]);
        EXPECT_EQ((*credential)->keychain_service, "kestrune.credential/" + provider["name"].get<std::string>());
        // Despite its name, the column holds the finished mask, not just four characters.
        EXPECT_EQ((*credential)->secret_last4, c.mask);
        // Looks the key up by the service and account in the row, which shows that the row really
        // leads to the stored key.
        auto stored = security::load_credential((*credential)->keychain_service, (*credential)->keychain_account);
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ(**stored, *c.key);
    }
    // Well formed but not in the store. The mask command answers as for a provider without a key,
    // while reveal fails; a malformed id fails for the mask too.
    const std::string unknown = "0190b5e4-0000-7000-8000-000000000000";
    EXPECT_EQ(ok_value("get_api_key_mask", {{"providerId", unknown}}), kProviderTestEmDash);
    EXPECT_EQ(error_of("reveal_provider_api_key", {{"providerId", unknown}}), "provider not found");
    EXPECT_FALSE(call("get_api_key_mask", {{"providerId", "not-a-uuid"}}).ok);
}

TEST_F(ProviderCommandsTest, CreateAppliesLimitsAndReplySortedKeys) {
    const json plain = make_provider({}, "Plain");
    EXPECT_EQ(plain["max_parallelism"], 2);
    EXPECT_EQ(plain["requests_per_second"], 10.0);
    EXPECT_EQ(plain["enabled"], true);
    std::vector<std::string> keys;
    for (const auto& [k, v] : plain.items()) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Fixes the size of the reply, so a field added to or dropped from a provider has to be
    // reflected here.
    EXPECT_EQ(keys.size(), 14u);

    const json tuned = make_provider({{"max_parallelism", 5}, {"requests_per_second", 2.5}}, "Tuned");
    EXPECT_EQ(tuned["max_parallelism"], 5);
    EXPECT_EQ(tuned["requests_per_second"], 2.5);
    // Values below the floor are raised, not refused: parallelism 0 becomes 1 and a rate of 0.05
    // becomes 0.1. A rate of exactly 0 would be refused by validation instead.
    const json floor = make_provider({{"max_parallelism", 0}, {"requests_per_second", 0.05}}, "Floor");
    EXPECT_EQ(floor["max_parallelism"], 1);
    EXPECT_EQ(floor["requests_per_second"], 0.1);

    // The store refuses a timeout of 0 and more than 10 retries on create.
    EXPECT_FALSE(
        call("create_provider",
             {{"input",
               {{"name", "T"}, {"protocol", "openai"}, {"base_url", "u"}, {"timeout_ms", 0}, {"max_retries", 1}}}})
            .ok);
    EXPECT_FALSE(
        call("create_provider",
             {{"input",
               {{"name", "R"}, {"protocol", "openai"}, {"base_url", "u"}, {"timeout_ms", 1}, {"max_retries", 11}}}})
            .ok);
    // Plain, Tuned and Floor; the two refused creates added no row.
    EXPECT_EQ(ok_value("list_providers").size(), 3u);
}

// A provider is identified by name, protocol and base URL together. When the insert fails on a
// duplicate, the key sent with it must be gone from the table and from the storage, while the
// first provider's key stays.
TEST_F(ProviderCommandsTest, FailedInsertLeavesNoCredentialBehind) {
    make_provider({{"api_key", "sk-first-key-0001"}}, "Twin");
    auto reply = call("create_provider", {{"input",
                                           {{"name", "Twin"},
                                            {"protocol", "openai"},
                                            {"base_url", "http://127.0.0.1:9/v1"},
                                            {"timeout_ms", 30000},
                                            {"max_retries", 2},
                                            {"api_key", "sk-second-key-0002"}}}});
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "A provider named \"Twin\" already exists");
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_credentials"), 1);
    EXPECT_FALSE(CredentialFileHolds("sk-second-key-0002"));
    EXPECT_EQ(CredentialEntries(), 1);
    // Another protocol or base URL with the same name is a different provider.
    make_provider({{"protocol", "anthropic"}}, "Twin");
    make_provider({{"base_url", "http://127.0.0.1:9/v2"}}, "Twin");
}

TEST_F(ProviderCommandsTest, BrandsExplicitAndMatched) {
    // Log lines go to log_ from here until uninstall, so the text covers just the two creates in
    // between.
    core::log::install_capture({.filter_env = std::string("info"), .color = false}, &log_);
    const json explicit_brand = make_provider({{"brand_id", " openai "}}, "Mine");
    EXPECT_EQ(explicit_brand["brand_id"], "openai");
    // A blank brand_id counts as not given, so matching runs and is logged.
    const json matched = make_provider({{"brand_id", "   "}, {"base_url", "https://api.anthropic.com"}}, "Claude box");
    EXPECT_EQ(matched["brand_id"], "anthropic");
    core::log::uninstall();
    EXPECT_NE(log_.find("provider brand auto-matched"), std::string::npos) << log_;
    EXPECT_NE(log_.find("Claude box"), std::string::npos) << log_;
    EXPECT_NE(log_.find("kestrune_desktop_lib::commands"), std::string::npos) << log_;

    const json nothing = make_provider({}, "Local thing");
    EXPECT_TRUE(nothing["brand_id"].is_null());

    // A disabled brand is taken when named, never by matching.
    ASSERT_TRUE(store.pool().execute("UPDATE provider_brands SET enabled = 0 WHERE id = 'deepseek'"));
    EXPECT_TRUE(make_provider({}, "DeepSeek")["brand_id"].is_null());
    EXPECT_EQ(make_provider({{"brand_id", "deepseek"}}, "DeepSeek 2")["brand_id"], "deepseek");
}

TEST_F(ProviderCommandsTest, UpdateMergesAdjustsAndMarksRunsStale) {
    const json created = make_provider({}, "Local thing");
    const std::string id = created["id"];
    // Inserted directly, so there is a run whose stale flag the update can set.
    db::ProviderTestRun run;
    run.id = "0190b5e4-0000-7000-8000-0000000000a1";
    run.provider_id = id;
    run.status = db::TestRunStatus::Success;
    ASSERT_TRUE(db::insert_provider_test_run(store.pool(), run));

    // Only the id: nothing changes but the row is rewritten and the run goes stale.
    const json same = ok_value("update_provider", {{"input", {{"id", id}}}});
    // The query returns the flag of the single run, so 1 means stale here and is not a number of
    // rows.
    EXPECT_EQ(count("SELECT stale FROM provider_test_runs"), 1);
    EXPECT_EQ(same["name"], "Local thing");
    // Not strictly greater, because create and update may fall within the same millisecond.
    EXPECT_GE(same["updated_at_ms"].get<int64_t>(), created["updated_at_ms"].get<int64_t>());

    // Update pulls values into range where create refuses them: a timeout of 0 becomes 1 and 11
    // retries become 10. Parallelism and rate get the same floors as on create.
    const json adjusted = ok_value("update_provider", {{"input",
                                                        {{"id", id},
                                                         {"timeout_ms", 0},
                                                         {"max_retries", 11},
                                                         {"max_parallelism", 0},
                                                         {"requests_per_second", 0.05},
                                                         {"enabled", false}}}});
    EXPECT_EQ(adjusted["timeout_ms"], 1);
    EXPECT_EQ(adjusted["max_retries"], 10);
    EXPECT_EQ(adjusted["max_parallelism"], 1);
    EXPECT_EQ(adjusted["requests_per_second"], 0.1);
    EXPECT_EQ(adjusted["enabled"], false);

    // No brand yet: matching runs with the new name; once branded, a rename keeps the brand.
    EXPECT_EQ(ok_value("update_provider", {{"input", {{"id", id}, {"name", "OpenAI proxy"}}}})["brand_id"], "openai");
    EXPECT_EQ(ok_value("update_provider", {{"input", {{"id", id}, {"name", "Gemini box"}}}})["brand_id"], "openai");
    // An empty brand clears it and does not match again.
    EXPECT_TRUE(ok_value("update_provider", {{"input", {{"id", id}, {"brand_id", ""}}}})["brand_id"].is_null());

    struct Bad {
        json input;
        std::string expected;
    };
    // The last case has a malformed id and a bad rate and reports the rate, so that check comes
    // before the id is parsed. The header text "null" is valid JSON but no object, and is refused
    // rather than taken as a wish to clear the headers.
    const std::vector<Bad> bad = {
        {{{"id", id}, {"brand_id", "nope"}}, "unknown brand_id: nope"},
        {{{"id", "0190b5e4-0000-7000-8000-000000000000"}}, "provider not found"},
        {{{"id", id}, {"default_headers_json", "null"}}, "custom headers must be a JSON object"},
        {{{"id", "zzz"}, {"requests_per_second", 100000.5}},
         "requests_per_second must be finite and between 0 and 100000"},
    };
    // A copy of every listed provider with all reply fields, compared after the refused updates to
    // show that none of them changed anything.
    const json before = ok_value("list_providers");
    for (const auto& c : bad) EXPECT_EQ(error_of("update_provider", {{"input", c.input}}), c.expected) << c.input;
    EXPECT_FALSE(error_of("update_provider", {{"input", {{"id", "zzz"}}}}).empty());
    EXPECT_EQ(ok_value("list_providers"), before);
}

// A new key goes into the existing credential, which keeps its id, label, service and account. A
// provider without one gets a credential made from its current name and id.
TEST_F(ProviderCommandsTest, UpdateReplacesOrMakesTheKey) {
    const json keyed = make_provider({{"api_key", "sk-original-1111"}}, "Keyed");
    const std::string id = keyed["id"];
    auto before = db::get_provider_credential(store.pool(), keyed["credential_id"].get<std::string>());
    ASSERT_TRUE(before && *before);

    const json renamed =
        ok_value("update_provider", {{"input", {{"id", id}, {"name", "Renamed"}, {"api_key", "sk-new-2222"}}}});
    EXPECT_EQ(renamed["credential_id"], keyed["credential_id"]);
    auto after = db::get_provider_credential(store.pool(), keyed["credential_id"].get<std::string>());
    ASSERT_TRUE(after && *after);
    // The provider is now called "Renamed", but the credential keeps the name it was made under.
    // Its service and account therefore still lead to the stored key.
    EXPECT_EQ((*after)->label, "Keyed");
    EXPECT_EQ((*after)->keychain_service, (*before)->keychain_service);
    EXPECT_EQ((*after)->keychain_account, (*before)->keychain_account);
    EXPECT_EQ((*after)->secret_last4, kProviderTestBullets + "2222");
    EXPECT_EQ(ok_value("reveal_provider_api_key", {{"providerId", id}}), "sk-new-2222");

    const json bare = make_provider({}, "Bare");
    const json now_keyed = ok_value("update_provider", {{"input", {{"id", bare["id"]}, {"api_key", "sk-late-3333"}}}});
    ASSERT_TRUE(now_keyed["credential_id"].is_string());
    auto made = db::get_provider_credential(store.pool(), now_keyed["credential_id"].get<std::string>());
    ASSERT_TRUE(made && *made);
    EXPECT_EQ((*made)->keychain_account, bare["id"]);
    EXPECT_EQ((*made)->keychain_service, "kestrune.credential/Bare");
    EXPECT_EQ(ok_value("reveal_provider_api_key", {{"providerId", bare["id"]}}), "sk-late-3333");
    // An update without a key keeps it.
    ok_value("update_provider", {{"input", {{"id", bare["id"]}, {"api_key", nullptr}}}});
    EXPECT_EQ(ok_value("reveal_provider_api_key", {{"providerId", bare["id"]}}), "sk-late-3333");
}

TEST_F(ProviderCommandsTest, DeleteRemovesProviderRowsAndKey) {
    const json provider = make_provider({{"api_key", "sk-doomed-4444"}}, "Doomed");
    const std::string id = provider["id"];
    const json model = make_model(id);
    // Making the model also made it an agent's default. Asserted first, so that the zero after the
    // delete shows the reference was removed and not that it was never there.
    ASSERT_EQ(count("SELECT COUNT(*) FROM agents WHERE default_model_id IS NOT NULL"), 1);
    EXPECT_TRUE(CredentialFileHolds("sk-doomed-4444"));

    EXPECT_TRUE(ok_value("delete_provider", {{"id", id}}).is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM providers"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM models"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_credentials"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agents WHERE default_model_id IS NOT NULL"), 0);
    EXPECT_FALSE(CredentialFileHolds("sk-doomed-4444"));
    EXPECT_EQ(CredentialEntries(), 0);

    // Deleting an id that is not in the store succeeds with null, so a repeated delete does no
    // harm; an id that cannot be parsed is still an error.
    EXPECT_TRUE(ok_value("delete_provider", {{"id", "0190b5e4-0000-7000-8000-000000000000"}}).is_null());
    EXPECT_FALSE(error_of("delete_provider", {{"id", "nope"}}).empty());
}

TEST_F(ProviderCommandsTest, BrandListBuiltinFirstThenByteOrder) {
    // Inserted in the reverse of the expected order, so a list in insertion order would fail.
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{{"zz", "zeta"}, {"aa", "Alpha"}}) {
        db::ProviderBrand brand;
        brand.id = id;
        brand.display_name = name;
        brand.builtin = false;
        ASSERT_TRUE(db::upsert_provider_brand(store.pool(), brand));
    }
    const json brands = ok_value("list_provider_brands");
    ASSERT_EQ(brands.size(), domain::builtin_brands().size() + 2);
    // Declared outside the loop because it ends at the first brand after the builtin ones, which
    // the checks below index from.
    std::size_t i = 0;
    for (; i < domain::builtin_brands().size(); ++i) {
        EXPECT_TRUE(brands[i]["builtin"].get<bool>());
        if (i > 0) {
            // Comparing std::string goes byte by byte, so an uppercase letter sorts before any
            // lowercase one.
            EXPECT_LE(brands[i - 1]["display_name"].get<std::string>(), brands[i]["display_name"].get<std::string>());
        }
    }
    EXPECT_EQ(brands[i]["display_name"], "Alpha");
    EXPECT_EQ(brands[i + 1]["display_name"], "zeta");
    EXPECT_FALSE(brands[i].contains("created_at_ms"));
    // Asks for the member itself and not its value; no icon was set on this brand.
    EXPECT_TRUE(brands[i].contains("icon_hash"));
}

}  // namespace
}  // namespace kestrune::desktop
