// Provider presets through the dispatcher over a real store and credential file: what an export
// carries and leaves out, and how an import reads a document, leniently where it may and strictly
// where a provider or model could not be named.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "catalogue_commands_fixture.hpp"
#include "security/redact.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;
using ProviderPresetTest = CatalogueCommandsTest;

// Taken from the redaction code, so the expected exports follow the mask if it changes.
const std::string kPresetTestMask(security::kFullMask);
const std::string kPresetTestEmDash = "\xE2\x80\x94";

// `models` can be any JSON value, which lets a test pass an object where the import expects an
// array. Left out, it is an empty array.
json pp_doc(json provider, json models = json::array()) {
    return {{"version", 1}, {"provider", std::move(provider)}, {"models", std::move(models)}};
}

// The three members an import cannot do without. Tests that import more than one provider vary the
// name, since protocol and base URL are the same each time.
json pp_provider(const std::string& name = "Imported") {
    return {{"name", name}, {"protocol", "openai"}, {"base_url", "http://127.0.0.1:9/v1"}};
}

// The display name comes from the key, "a" giving "a shown", unless `extra` brings its own, since
// its members replace those set here.
json pp_model(const std::string& key, json extra = json::object()) {
    json out = {{"model_key", key}, {"display_name", key + " shown"}};
    out.update(extra);
    return out;
}

TEST_F(ProviderPresetTest, CommandsAreDeclaredAsTheCommandTableSays) {
    expect_declared_as_command_table({"export_provider_preset", "import_provider_preset", "list_remote_models",
                                      "list_remote_models_by_config"});
}

TEST_F(ProviderPresetTest, ExportCarriesSettingsAndMasksSecrets) {
    // The header text has uneven spacing and X-Trace first. The export gives it back compact and
    // sorted by name, with the value of X-Api-Key-Extra masked although create accepts that
    // header.
    const json provider = make_provider({{"api_key", "sk-never-exported-77"},
                                         {"default_headers_json", R"({ "X-Trace" : "t1",  "X-Api-Key-Extra": "v" })"},
                                         {"max_parallelism", 5},
                                         {"requests_per_second", 3.5}});
    const std::string id = provider["id"];
    const json empty = ok_value("export_provider_preset", {{"providerId", id}});
    EXPECT_EQ(empty["version"], 1);
    EXPECT_EQ(empty["models"], json::array());
    // Compares the whole object, so any additional member fails too. That is how the parallelism
    // of 5 and the rate of 3.5 set above are shown to be left out.
    EXPECT_EQ(empty["provider"],
              (json{{"name", "Acme"},
                    {"protocol", "openai"},
                    {"base_url", "http://127.0.0.1:9/v1"},
                    {"timeout_ms", 30000},
                    {"max_retries", 2},
                    {"default_headers_json", std::string(R"({"X-Api-Key-Extra":)") + "\"" + kPresetTestMask +
                                                 R"(","X-Trace":"t1"})"}}));

    // The secret sits one level down, inside "metadata", so masking has to go into nested objects;
    // the temperature beside it is kept as it is.
    make_model(id, {{"model_key", "first"},
                    {"display_name", "First"},
                    {"context_window_tokens", 8000},
                    {"request_headers_json", R"({"X-B": "b", "X-A":"a"})"},
                    {"request_overrides_json", R"({"temperature": 0.5, "metadata": {"client_secret": "hush"}})"}});
    make_model(id, {{"model_key", "second"}, {"display_name", "Second"}, {"endpoint_mode", "responses"},
                    {"endpoint_path", "/custom"}, {"reasoning_effort", "high"}, {"max_output_tokens", 1024}});
    // A stored text that is no longer JSON is exported as null.
    auto broken = store.pool().with([](db::Conn& c) {
        // Written straight to the table, because the test needs a text that does not parse in a
        // row that already exists.
        return c.execute("UPDATE models SET request_overrides_json = '{broken' WHERE model_key = 'second'");
    });
    // The first check is for getting a connection and running the function, the second for the
    // statement itself.
    ASSERT_TRUE(broken && *broken);
    const json doc = ok_value("export_provider_preset", {{"providerId", id}});
    ASSERT_EQ(doc["models"].size(), 2u);
    // Unset fields appear as null and are not left out, so each exported model has the same
    // members.
    EXPECT_EQ(doc["models"][0],
              (json{{"model_key", "first"},
                    {"display_name", "First"},
                    {"endpoint_mode", "chat_completions"},
                    {"endpoint_path", nullptr},
                    {"context_window_tokens", 8000},
                    {"max_output_tokens", nullptr},
                    {"reasoning_effort", nullptr},
                    {"request_overrides_json",
                     std::string(R"({"metadata":{"client_secret":")") + kPresetTestMask + R"("},"temperature":0.5})"},
                    {"request_headers_json", R"({"X-A":"a","X-B":"b"})"}}));
    EXPECT_EQ(doc["models"][1]["endpoint_mode"], "responses");
    EXPECT_EQ(doc["models"][1]["endpoint_path"], "/custom");
    EXPECT_EQ(doc["models"][1]["reasoning_effort"], "high");
    EXPECT_EQ(doc["models"][1]["max_output_tokens"], 1024);
    EXPECT_TRUE(doc["models"][1]["request_overrides_json"].is_null());

    const std::string text = doc.dump();
    // Searched in the whole text, so a leak at any depth is found. "id" is looked for with its
    // quotes because the bare letters also occur inside "provider".
    for (const char* absent : {"sk-never-exported", "kestrune.credential", "brand", "max_parallelism",
                               "requests_per_second", "enabled", "_at_ms", "\"id\"", "provider_id", "notes"}) {
        EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in " << text;
    }
    EXPECT_EQ(text.find(id), std::string::npos);
}

// A well-formed id that is not in the store and a text that is no id must give different errors.
TEST_F(ProviderPresetTest, ExportRefusals) {
    EXPECT_EQ(error_of("export_provider_preset", {{"providerId", "0190a0b4-0000-7000-8000-000000000000"}}),
              "provider not found");
    const std::string not_uuid = error_of("export_provider_preset", {{"providerId", "nope"}});
    EXPECT_FALSE(not_uuid.empty());
    EXPECT_EQ(not_uuid.find("provider not found"), std::string::npos) << not_uuid;
}

TEST_F(ProviderPresetTest, DocumentChecksComeInOrderAndWriteNothing) {
    struct Case {
        json preset;
        std::string error;
    };
    // Name, protocol and base_url are looked for in that order, and a value of the wrong type
    // counts as missing, such as the name 5. Whether the protocol is a known one is checked last:
    // "bogus" without a base_url reports the base_url, and "Anthropic" fails for its capital
    // letter only once all three are there.
    const std::vector<Case> cases = {
        {json::array(), "invalid preset format"},
        {json{{"models", json::array()}}, "invalid preset format"},
        {json{{"provider", "x"}}, "missing name"},
        {json{{"provider", {{"name", 5}, {"protocol", 1}}}}, "missing name"},
        {json{{"provider", {{"name", "N"}, {"base_url", 1}}}}, "missing protocol"},
        {json{{"provider", {{"name", "N"}, {"protocol", "bogus"}}}}, "missing base_url"},
        {json{{"provider", {{"name", "N"}, {"protocol", "Anthropic"}, {"base_url", "http://h"}}}}, "invalid protocol"},
    };
    for (const auto& c : cases) {
        // Every case brings a key, so the zero counts below also show that no credential is stored
        // before the document has passed its checks.
        EXPECT_EQ(error_of("import_provider_preset", {{"preset", c.preset}, {"apiKey", "sk-unused-key-1"}}), c.error)
            << c.preset;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM providers"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_credentials"), 0);
    EXPECT_EQ(CredentialEntries(), 0);
    // With no preset argument at all, the error has to name the argument.
    EXPECT_NE(error_of("import_provider_preset", json::object()).find("preset"), std::string::npos);
}

TEST_F(ProviderPresetTest, ProviderNumbersAndTheStoreRules) {
    struct Case {
        json timeout;  // null: absent
        json retries;
        std::string error;  // empty: imported
        // The values an import falls back to when the document has no usable number.
        uint32_t want_timeout = 30000;
        uint32_t want_retries = 3;
    };
    // A number that is negative, fractional, a string or too large for 32 bits gives the default.
    // 4294967296 + 1500 cut to 32 bits would be 1500, so expecting 30000 shows that nothing wraps;
    // 4294967295, the largest that fits, is kept. 0 and 20 are readable numbers, so they reach the
    // store, which refuses them instead of falling back.
    const std::vector<Case> cases = {
        {nullptr, nullptr, "", 30000, 3},
        {1500, 7, "", 1500, 7},
        {-5, 1.5, "", 30000, 3},
        {30000.0, "2", "", 30000, 3},
        {4294967296LL + 1500, 4294967296LL + 1, "", 30000, 3},
        {4294967295LL, 10, "", 4294967295U, 10},
        {0, nullptr, "must be at least 1 ms", 0, 0},
        {nullptr, 20, "must be between 0 and 10", 0, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        json provider = pp_provider("Numbers " + std::to_string(n++));
        // A null in the table leaves the member out of the document; it is not sent as a JSON
        // null.
        if (!c.timeout.is_null()) provider["timeout_ms"] = c.timeout;
        if (!c.retries.is_null()) provider["max_retries"] = c.retries;
        auto reply = call("import_provider_preset", {{"preset", pp_doc(provider)}});
        if (!c.error.empty()) {
            ASSERT_FALSE(reply.ok) << provider;
            EXPECT_NE(reply.error.find(c.error), std::string::npos) << reply.error;
            continue;
        }
        ASSERT_TRUE(reply.ok) << provider << ": " << reply.error;
        const json stored = json::parse(reply.value_json);
        EXPECT_EQ(stored["timeout_ms"], c.want_timeout) << provider;
        EXPECT_EQ(stored["max_retries"], c.want_retries) << provider;
        // The document has no say in these: they are the same defaults a plain create gives.
        EXPECT_EQ(stored["max_parallelism"], 2);
        EXPECT_EQ(stored["requests_per_second"], 10.0);
        EXPECT_TRUE(stored["enabled"].get<bool>());
        EXPECT_TRUE(stored["credential_id"].is_null());
        EXPECT_TRUE(stored["default_headers_json"].is_null());
    }
}

// Create and update would match a brand by themselves when none is given; an import leaves it null
// even for this name and address. A null apiKey is the same as none.
TEST_F(ProviderPresetTest, NoBrandIsMatchedAndNoKeyMeansNoCredential) {
    const json stored = ok_value(
        "import_provider_preset",
        {{"preset", pp_doc({{"name", "OpenAI"}, {"protocol", "openai"}, {"base_url", "https://api.openai.com/v1"}})},
         {"apiKey", nullptr}});
    EXPECT_TRUE(stored["brand_id"].is_null());
    EXPECT_EQ(ok_value("get_api_key_mask", {{"providerId", stored["id"]}}), kPresetTestEmDash);
}

TEST_F(ProviderPresetTest, KeyGivenBesideTheDocumentIsStoredAsCreateDoes) {
    const json stored =
        ok_value("import_provider_preset", {{"preset", pp_doc(pp_provider("Keyed"))}, {"apiKey", "sk-keyed-4321"}});
    EXPECT_EQ(ok_value("reveal_provider_api_key", {{"providerId", stored["id"]}}), "sk-keyed-4321");
    EXPECT_TRUE(ok_value("get_api_key_mask", {{"providerId", stored["id"]}}).get<std::string>().ends_with("4321"));
    // Pairs whose first part is the service, which is built from the provider's name as in create.
    const auto keys = credential_keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].first, "kestrune.credential/Keyed");

    // The same provider again: refused by the store, and the key it brought is gone again.
    auto again = call("import_provider_preset",
                      {{"preset", pp_doc(pp_provider("Keyed"))}, {"apiKey", "sk-second-try-8765"}});
    ASSERT_FALSE(again.ok);
    EXPECT_NE(again.error.find("already exists"), std::string::npos) << again.error;
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_credentials"), 1);
    EXPECT_EQ(CredentialEntries(), 1);
    EXPECT_FALSE(CredentialFileHolds("sk-second-try-8765"));
    // An empty key counts as a key.
    const json empty_key =
        ok_value("import_provider_preset", {{"preset", pp_doc(pp_provider("Blank key"))}, {"apiKey", ""}});
    EXPECT_FALSE(empty_key["credential_id"].is_null());
}

TEST_F(ProviderPresetTest, ModelEntriesAreReadLeniently) {
    // A missing or unknown mode becomes chat_completions, and "Messages" is unknown because of its
    // capital. In "c" each optional field has a wrong type or range and is read as null,
    // 4294967296 being one too many for 32 bits. In "d" the protected header name drops the whole
    // header text, while overrides that are not JSON are kept word for word. None of this stops
    // the import.
    const json models = json::array({
        pp_model("a", {{"endpoint_mode", "Messages"}}),
        pp_model("b"),
        pp_model("c", {{"endpoint_mode", "messages"}, {"endpoint_path", 7}, {"context_window_tokens", -1},
                          {"max_output_tokens", 4294967296LL}, {"reasoning_effort", 1}}),
        pp_model("d", {{"request_headers_json", R"({"authorization":"Bearer x"})"},
                          {"request_overrides_json", "not json at all"}}),
        pp_model("e", {{"request_headers_json", R"({"X-Ok":"1"})"}, {"endpoint_path", "/p"},
                          {"context_window_tokens", 4096}, {"reasoning_effort", "low"}}),
        // Same key, mode and path as "e": refused by the store, skipped.
        pp_model("e", {{"display_name", "e again"}, {"endpoint_path", "/p"}}),
        // Same key and mode with no path: both kept.
        pp_model("f"),
        pp_model("f", {{"display_name", "f again"}}),
    });
    const json stored = ok_value("import_provider_preset", {{"preset", pp_doc(pp_provider(), models)}});
    const json listed = ok_value("list_models", {{"providerId", stored["id"]}});
    std::vector<std::string> names;
    for (const auto& m : listed) names.push_back(m["display_name"]);
    // Rows made within one millisecond may list in any order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a shown", "b shown", "c shown", "d shown", "e shown", "f again",
                                               "f shown"}));
    // Returns a copy of the first match, so it is used just for keys with a single row; "f" has
    // two and is checked through the names above.
    auto by_key = [&](const std::string& key) {
        for (const auto& m : listed) {
            if (m["model_key"] == key) return m;
        }
        return json();
    };
    EXPECT_EQ(by_key("a")["endpoint_mode"], "chat_completions");
    EXPECT_EQ(by_key("b")["endpoint_mode"], "chat_completions");
    const json c = by_key("c");
    EXPECT_EQ(c["endpoint_mode"], "messages");
    EXPECT_TRUE(c["endpoint_path"].is_null());
    EXPECT_TRUE(c["context_window_tokens"].is_null());
    EXPECT_TRUE(c["max_output_tokens"].is_null());
    EXPECT_TRUE(c["reasoning_effort"].is_null());
    EXPECT_TRUE(by_key("d")["request_headers_json"].is_null());
    EXPECT_EQ(by_key("d")["request_overrides_json"], "not json at all");
    const json e = by_key("e");
    EXPECT_EQ(e["request_headers_json"], R"({"X-Ok":"1"})");
    EXPECT_EQ(e["endpoint_path"], "/p");
    EXPECT_EQ(e["context_window_tokens"], 4096);
    EXPECT_EQ(e["reasoning_effort"], "low");
    // Importing models records no capabilities for them.
    EXPECT_EQ(count("SELECT COUNT(*) FROM model_capabilities"), 0);

    // "models" that is not an array: the provider alone.
    const json alone = ok_value("import_provider_preset",
                                {{"preset", pp_doc(pp_provider("Alone"), json{{"m", pp_model("x")}})}});
    EXPECT_EQ(ok_value("list_models", {{"providerId", alone["id"]}}).size(), 0u);
}

// An import is not undone as a whole: the provider and the models before the bad entry stay, even
// though the command returns an error.
TEST_F(ProviderPresetTest, AnUnnamedEntryStopsTheImportAndKeepsWhatCameBefore) {
    struct Case {
        json bad;
        std::string error;
    };
    // The key is checked before the display name, and an entry that is not an object counts as one
    // without a key.
    const std::vector<Case> cases = {
        {json{{"display_name", "x"}}, "missing model_key"},
        {"just text", "missing model_key"},
        {json{{"model_key", "k"}, {"display_name", 5}}, "missing display_name"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "Partial " + std::to_string(n++);
        // The bad entry is third, so "one" and "two" are stored and "four" is never reached, which
        // makes the count 2.
        const json models = json::array({pp_model("one"), pp_model("two"), c.bad, pp_model("four")});
        EXPECT_EQ(error_of("import_provider_preset", {{"preset", pp_doc(pp_provider(name), models)}}), c.error);
        // Counts through the provider's name, which differs in each case, so models left by
        // earlier cases do not add to it. The join also shows that the provider row itself was
        // kept.
        EXPECT_EQ(count("SELECT COUNT(*) FROM models m JOIN providers p ON p.id = m.provider_id WHERE p.name = '" +
                        name + "'"),
                  2);
    }
}

TEST_F(ProviderPresetTest, ExportThenImportUnderANewNameGivesTheSameRows) {
    const json original = make_provider({{"default_headers_json", R"({"X-Trace":"t"})"}, {"timeout_ms", 4500}});
    make_model(original["id"], {{"model_key", "k1"}, {"display_name", "K1"}, {"context_window_tokens", 1000},
                                {"request_headers_json", R"({"X-A":"a"})"}});
    make_model(original["id"], {{"model_key", "k2"}, {"display_name", "K2"}, {"endpoint_mode", "responses"}});
    json doc = ok_value("export_provider_preset", {{"providerId", original["id"]}});
    // Changed in a copy, because `doc` is still needed untouched for the comparison at the end.
    json renamed = doc;
    // With the old name the import would be refused, as protocol and base URL are the same.
    renamed["provider"]["name"] = "Copy";
    const json copy = ok_value("import_provider_preset", {{"preset", renamed}});
    EXPECT_EQ(copy["name"], "Copy");
    EXPECT_EQ(copy["timeout_ms"], 4500);
    // The headers text is not read back: the copy starts without custom headers.
    EXPECT_TRUE(copy["default_headers_json"].is_null());
    json again = ok_value("export_provider_preset", {{"providerId", copy["id"]}});
    // Undoes the two known differences, the new name and the headers that import does not take
    // over. Everything else in the second export has to equal the first.
    again["provider"]["name"] = "Acme";
    again["provider"]["default_headers_json"] = doc["provider"]["default_headers_json"];
    // Models made within one millisecond may list in any order.
    for (json* d : {&doc, &again}) {
        // The keys k1 and k2 differ, so sorting by key gives one fixed order in both documents.
        std::sort((*d)["models"].begin(), (*d)["models"].end(),
                  [](const json& a, const json& b) { return a["model_key"] < b["model_key"]; });
    }
    EXPECT_EQ(again, doc);
}

}  // namespace
}  // namespace kestrune::desktop
