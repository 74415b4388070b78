// Remote model listing and provider presets through the real binary: the models a service lists
// come from the kestrune-fake-provider program (whose request log shows the key headers sent),
// and presets go out and come back in over the bridge, checked against the store file and the
// credential file the binary wrote. No key may appear in the process output.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "send_message_e2e_support.hpp"
#include "support/bridge_call.hpp"

namespace kestrune::desktop::send_e2e {
namespace {

// Requests the fake provider served for one path, in order.
std::vector<json> rm_logged(const test::FakeProviderProcess& fake, const std::string& path) {
    std::vector<json> out;
    // The log is read from the start on each call and holds everything served so far, so a second
    // call for the same path returns the earlier requests first and the new one after them.
    std::ifstream in(fake.log_path());
    for (std::string line; std::getline(in, line);) {
        // Exceptions are off for the parse, so a broken or half-written line becomes a discarded
        // value. The is_object() test has to come first, because value() throws on anything that
        // is not an object.
        auto j = json::parse(line, nullptr, false);
        if (j.is_object() && j.value("path", "") == path) out.push_back(j);
    }
    return out;
}

// The first column of the first row of `sql` in the binary's store, or -1.
int64_t rm_store_count(const AppProcess& app, const std::string& sql) {
    sqlite3* db = nullptr;
    const auto file = app.data_root() / "kestrune.sqlite3";
    // A COUNT(*) is never negative, so -1 tells a failed open, prepare or step apart from an empty
    // table, which gives 0.
    int64_t out = -1;
    // Opened read-only because the binary is still running on this file. With these flags SQLite
    // also reports a missing file as an error instead of creating an empty store.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            out = sqlite3_column_int64(stmt, 0);
        }
        // A failed prepare leaves stmt null, which sqlite3_finalize accepts, so both outcomes
        // share this cleanup.
        sqlite3_finalize(stmt);
    }
    // Closed outside the branch because SQLite usually hands back a handle even when the open
    // fails, and that handle must be released too.
    sqlite3_close(db);
    return out;
}

// The number of secrets in the binary's credential file.
int rm_credential_entries(const AppProcess& app) {
    std::ifstream in(app.data_root() / "credentials.json");
    // No file counts as no secrets, and so does a document that is not an object or has no
    // "entries".
    if (!in) return 0;
    const json doc = json::parse(in, nullptr, false);
    int n = 0;
    if (!doc.is_object() || !doc.contains("entries")) return 0;
    // Entries are grouped by service and then by account. Summing the group sizes gives 2 for two
    // keys whether they sit under one service or under two.
    for (const auto& [service, accounts] : doc["entries"].items()) n += static_cast<int>(accounts.size());
    return n;
}

// Checks that a reply is a 400 and returns its error text, or an empty string when the body is no
// object. A wrong status is recorded without stopping the test, since the fatal ASSERT macros
// cannot be used in a function that returns a value.
std::string rm_error(const std::pair<int, json>& reply) {
    EXPECT_EQ(reply.first, 400) << reply.second;
    return reply.second.is_object() ? reply.second.value("error", "") : "";
}

// The steps share one fake provider and its growing log, so their order matters: the stored
// provider must be listed before the unsaved settings, because the first request for /v1/models
// uses up the single 404.
TEST(RemoteModelsE2eTest, StoredAndUnsavedSettingsListTheServiceModels) {
    // Three entries go out but two models are expected back: the entry with only a name has no id
    // and is left out of the result.
    const json listing = {{"object", "list"},
                          {"data", json::array({{{"id", "fake-a"}, {"owned_by", "fake"}, {"created", 1700000000}},
                                                {{"id", "fake-b"}, {"context_length", 32000}},
                                                {{"name", "no id"}}})}};
    test::FakeProviderProcess* raw = nullptr;
    // The two rules for GET /v1/models work in turn. The first has times 1 and answers 404 once;
    // after that the later rule answers with claude-x. The /slow rule waits 3000 ms, far beyond
    // the 300 ms limit of the provider that uses it.
    auto started_fake = test::FakeProviderProcess::start(json::array({
        {{"method", "GET"}, {"path", "/v1/models"}, {"times", 1}, {"status", 404}, {"body", {{"error", "not here"}}}},
        {{"method", "GET"}, {"path", "/models"}, {"body", listing}},
        {{"method", "GET"},
         {"path", "/v1/models"},
         {"body", {{"data", json::array({{{"id", "claude-x"}, {"display_name", "Claude X"}}})}}}},
        {{"method", "GET"}, {"path", "/slow/v1/models"}, {"delay_ms", 3000}, {"body", json::array()}},
    }));
    ASSERT_TRUE(started_fake) << started_fake.error().full_text();
    raw = started_fake->get();
    const std::string root = "http://127.0.0.1:" + std::to_string(raw->port());
    auto started = kestrune::test::start_app();
    ASSERT_TRUE(started);
    auto& app = *started;
    const std::string key = "sk-e2e-remote-key-5678";

    // The base URL ends in a slash on purpose, and the endpoint expected below has no doubled one.
    // With max_retries at 0 each address is asked once, which the log sizes of 1 depend on.
    auto [ps, provider] = call(app, "create_provider",
                               {{"input",
                                 {{"name", "Lister"},
                                  {"protocol", "openai"},
                                  {"base_url", root + "/"},
                                  {"api_key", key},
                                  {"default_headers_json", R"({"X-Trace":"trace-1"})"},
                                  {"timeout_ms", 10000},
                                  {"max_retries", 0}}}});
    ASSERT_EQ(ps, 200) << provider;
    // Disabled providers can still be listed.
    auto [us, updated] = call(app, "update_provider", {{"input", {{"id", provider["id"]}, {"enabled", false}}}});
    ASSERT_EQ(us, 200) << updated;

    auto [ls, listed] = call(app, "list_remote_models", {{"providerId", provider["id"]}});
    ASSERT_EQ(ls, 200) << listed;
    // The base has no /v1, so /v1/models is tried and answers 404, then /models answers 200. The
    // reply names the address that worked, not the first one tried.
    EXPECT_EQ(listed["endpoint"], root + "/models");
    EXPECT_EQ(listed["http_status"], 200);
    // Creation time arrives in seconds and is returned in milliseconds: 1700000000 becomes
    // 1700000000000. A field the service did not send is present as null rather than left out.
    EXPECT_EQ(listed["models"], (json::array({{{"id", "fake-a"},
                                               {"display_name", nullptr},
                                               {"owned_by", "fake"},
                                               {"created_at_ms", 1700000000000},
                                               {"context_length", nullptr},
                                               {"max_completion_tokens", nullptr}},
                                              {{"id", "fake-b"},
                                               {"display_name", nullptr},
                                               {"owned_by", nullptr},
                                               {"created_at_ms", nullptr},
                                               {"context_length", 32000},
                                               {"max_completion_tokens", nullptr}}})));
    const auto first = rm_logged(*raw, "/v1/models");
    const auto second = rm_logged(*raw, "/models");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // Both the refused attempt and the fallback must carry the key and the stored custom header.
    // The log holds header names in lower case, so X-Trace is looked up as x-trace.
    for (const auto& r : {first[0], second[0]}) {
        EXPECT_EQ(r["method"], "GET");
        EXPECT_EQ(r["headers"]["authorization"], "Bearer " + key);
        EXPECT_EQ(r["headers"]["x-trace"], "trace-1");
    }

    // Unsaved settings: anthropic headers; a custom header cannot replace the key header.
    auto [cs, by_config] = call(app, "list_remote_models_by_config",
                                {{"protocol", " anthropic "},
                                 {"baseUrl", " " + root + "/v1/ "},
                                 {"apiKey", " " + key + " "},
                                 {"defaultHeadersJson", R"({"X-API-KEY":"evil","x-extra":"e"})"}});
    ASSERT_EQ(cs, 200) << by_config;
    // Protocol, address and key were all sent with spaces around them. The address " <root>/v1/ "
    // loses its spaces and last slash, and since it already ends in /v1 that segment is not added
    // again.
    EXPECT_EQ(by_config["endpoint"], root + "/v1/models");
    EXPECT_EQ(by_config["http_status"], 200);
    ASSERT_EQ(by_config["models"].size(), 1u);
    EXPECT_EQ(by_config["models"][0]["display_name"], "Claude X");
    const auto anthropic = rm_logged(*raw, "/v1/models");
    // Entry 0 is the 404 from the stored provider's listing, so entry 1 is the request made from
    // the unsaved settings.
    ASSERT_EQ(anthropic.size(), 2u);
    // The custom header was spelled X-API-KEY, so the clash with x-api-key has to be found without
    // regard to letter case. The logged value is also the key without its surrounding spaces,
    // while the unrelated x-extra passes through.
    EXPECT_EQ(anthropic[1]["headers"]["x-api-key"], key);
    EXPECT_EQ(anthropic[1]["headers"]["anthropic-version"], "2023-06-01");
    EXPECT_EQ(anthropic[1]["headers"]["x-extra"], "e");
    // The protocol decides which header carries the key; sending both would hand it over under the
    // openai scheme as well.
    EXPECT_FALSE(anthropic[1]["headers"].contains("authorization"));

    // A provider slower than its own limit.
    auto [ss, slow] = call(app, "create_provider",
                           {{"input",
                             {{"name", "Slow"},
                              {"protocol", "openai"},
                              {"base_url", root + "/slow/v1"},
                              {"api_key", key},
                              {"timeout_ms", 300},
                              {"max_retries", 0}}}});
    ASSERT_EQ(ss, 200) << slow;
    const auto slow_reply = call(app, "list_remote_models", {{"providerId", slow["id"]}});
    const std::string slow_error = rm_error(slow_reply);
    // The start is fixed text plus the address asked. What follows is the reason, of which only
    // "timed out" is required.
    EXPECT_TRUE(slow_error.starts_with("remote model list failed: " + root + "/slow/v1/models: ")) << slow_error;
    EXPECT_NE(slow_error.find("timed out"), std::string::npos) << slow_error;
    // The page is told what failed as data: the address asked and the limit, 300 ms as 1 s.
    EXPECT_EQ(slow_reply.second["failure"], (json{{"code", "remote_list_timed_out"},
                                                  {"values", {{"url", root + "/slow/v1/models"}, {"seconds", 1}}}}));

    // The checks before any request.
    auto [ns, keyless] = call(app, "create_provider",
                              {{"input",
                                {{"name", "Keyless"},
                                 {"protocol", "openai"},
                                 {"base_url", root},
                                 {"timeout_ms", 1000},
                                 {"max_retries", 0}}}});
    // A provider may be stored without a key; the lack of one shows up only when its models are
    // listed.
    ASSERT_EQ(ns, 200) << keyless;
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    // Every error here is compared in full. The zero-filled id is a well-formed UUID that names no
    // provider, so it gets past parsing and fails at the lookup. The base URL of one space counts
    // as empty, which shows that trimming comes before the required check.
    const std::vector<Case> cases = {
        {"list_remote_models", {{"providerId", keyless["id"]}}, "no credential configured for provider"},
        {"list_remote_models", {{"providerId", "0190a0b4-0000-7000-8000-000000000000"}}, "provider not found"},
        {"list_remote_models_by_config",
         {{"protocol", "gemini"}, {"baseUrl", root}, {"apiKey", key}},
         "invalid protocol: gemini"},
        {"list_remote_models_by_config",
         {{"protocol", "openai"}, {"baseUrl", " "}, {"apiKey", key}},
         "base_url is required"},
        {"list_remote_models_by_config",
         {{"protocol", "openai"}, {"baseUrl", root}, {"apiKey", ""}},
         "api_key is required"},
    };
    for (const auto& c : cases) EXPECT_EQ(rm_error(call(app, c.command, c.args)), c.error) << c.args;
    // A stored provider without a key is told as a missing key, by its name.
    EXPECT_EQ(call(app, "list_remote_models", {{"providerId", keyless["id"]}}).second["failure"],
              (json{{"code", "provider_key_missing"}, {"values", {{"provider", "Keyless"}}}}));
    // Unlike the unknown UUID above, this text fails to parse as an id. Only the presence of a
    // message is required, not its wording.
    EXPECT_FALSE(rm_error(call(app, "list_remote_models", {{"providerId", "not-a-uuid"}})).empty());

    // The process is stopped before its output is searched, so nothing can be written after the
    // check.
    app.stop();
    // The key went through successful, timed-out and refused calls, so the search covers the error
    // paths as well.
    EXPECT_EQ(app.output().find(key), std::string::npos);
}

TEST(RemoteModelsE2eTest, PresetsGoOutAndComeBackInOverTheBridge) {
    auto started = kestrune::test::start_app();
    ASSERT_TRUE(started);
    auto& app = *started;
    auto [ps, provider] = call(app, "create_provider",
                               {{"input",
                                 {{"name", "Origin"},
                                  {"protocol", "openai"},
                                  {"base_url", "http://127.0.0.1:9/v1"},
                                  {"api_key", "sk-origin-key-1111"},
                                  {"default_headers_json", R"({"X-Trace":"t"})"},
                                  {"timeout_ms", 12000},
                                  {"max_retries", 4}}}});
    ASSERT_EQ(ps, 200) << provider;
    // The two models differ in endpoint mode as well as key, so an import that mixed up their
    // fields would fail the comparison below.
    for (const auto& [k, mode] :
         std::vector<std::pair<std::string, std::string>>{{"m-old", "chat_completions"}, {"m-new", "responses"}}) {
        auto [ms, model] = call(app, "create_model",
                                {{"input",
                                  {{"provider_id", provider["id"]},
                                   {"model_key", k},
                                   {"display_name", k + " name"},
                                   {"endpoint_mode", mode},
                                   {"context_window_tokens", 64000},
                                   {"request_headers_json", R"({"X-Model":"1"})"}}}});
        ASSERT_EQ(ms, 200) << model;
    }
    auto [es, doc] = call(app, "export_provider_preset", {{"providerId", provider["id"]}});
    ASSERT_EQ(es, 200) << doc;
    // Searching for the beginning of the key rather than all of it also catches an export that
    // holds a shortened form.
    EXPECT_EQ(doc.dump().find("sk-origin-key"), std::string::npos);

    // Only the name is changed. The unchanged document is refused further down, so the new name is
    // what lets this copy in beside its origin.
    json renamed = doc;
    renamed["provider"]["name"] = "Imported copy";
    const std::string new_key = "sk-imported-key-2222";
    auto [is, imported] = call(app, "import_provider_preset", {{"preset", renamed}, {"apiKey", new_key}});
    ASSERT_EQ(is, 200) << imported;
    EXPECT_EQ(imported["name"], "Imported copy");
    EXPECT_EQ(imported["base_url"], doc["provider"]["base_url"]);
    EXPECT_EQ(imported["timeout_ms"], doc["provider"]["timeout_ms"]);
    EXPECT_EQ(imported["max_retries"], doc["provider"]["max_retries"]);
    auto [ms, models] = call(app, "list_models", {{"providerId", imported["id"]}});
    ASSERT_EQ(ms, 200) << models;
    ASSERT_EQ(models.size(), doc["models"].size());
    for (const auto& entry : doc["models"]) {
        // Models are paired by model_key because the order of the list need not be that of the
        // document.
        const auto stored = std::find_if(models.begin(), models.end(),
                                         [&](const json& m) { return m["model_key"] == entry["model_key"]; });
        // Fatal, because the iterator is dereferenced on the next line.
        ASSERT_NE(stored, models.end()) << entry;
        // Walks the fields of the exported entry, so a newly exported field is covered without a
        // change here. A field absent from the stored model reads as null and fails unless null
        // was exported.
        for (const auto& [field, value] : entry.items()) EXPECT_EQ((*stored)[field], value) << field << " of " << entry;
    }
    auto [ks, mask] = call(app, "get_api_key_mask", {{"providerId", imported["id"]}});
    ASSERT_EQ(ks, 200) << mask;
    EXPECT_TRUE(mask.get<std::string>().ends_with("2222")) << mask;
    EXPECT_EQ(mask.get<std::string>().find("sk-imported"), std::string::npos) << mask;

    // The original document again: refused as a duplicate, and its key is not kept.
    const int64_t credential_rows = rm_store_count(app, "SELECT COUNT(*) FROM provider_credentials");
    const int secrets = rm_credential_entries(app);
    // One row and one secret each for Origin and the imported copy. The rows are in the database
    // and the secrets in a separate file, so both are counted.
    EXPECT_EQ(credential_rows, 2);
    EXPECT_EQ(secrets, 2);
    const std::string dup = rm_error(call(app, "import_provider_preset", {{"preset", doc}, {"apiKey", "sk-dup-3333"}}));
    EXPECT_NE(dup.find("already exists"), std::string::npos) << dup;
    // Had the refused import saved its key before noticing the duplicate, one of these counts
    // would have gone from 2 to 3.
    EXPECT_EQ(rm_store_count(app, "SELECT COUNT(*) FROM provider_credentials"), credential_rows);
    EXPECT_EQ(rm_credential_entries(app), secrets);

    EXPECT_NE(rm_error(call(app, "import_provider_preset", {{"apiKey", "sk-x"}})).find("preset"), std::string::npos);
    // The preset has a provider with nothing but a name, and the protocol is the first absent
    // field to be reported.
    EXPECT_EQ(rm_error(call(app, "import_provider_preset", {{"preset", {{"provider", {{"name", "N"}}}}}})),
              "missing protocol");

    app.stop();
    const std::string output = app.output();
    // The key of the refused import is searched for too, since an error message could have
    // repeated it.
    for (const char* secret : {"sk-origin-key-1111", "sk-imported-key-2222", "sk-dup-3333"}) {
        EXPECT_EQ(output.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace kestrune::desktop::send_e2e
