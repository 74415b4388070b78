// The hub search: the address asked for, the listing's elements turned into HubModels, and the
// command against a loopback hub that records what it was asked and answers with failures too.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "local_model_fixture.hpp"
#include "local_models/hub_browse.hpp"
#include "local_models/manager.hpp"
#include "support/fake_http_server.hpp"

namespace kestrune::desktop {
// The local-model services are used here by their own names.
using namespace local_models;
namespace {

using json = nlohmann::json;

TEST(HubListingUrl, TheLimitIsClampedAndOnlyAQueryWithTextIsSentAsItCame) {
    struct Case {
        std::optional<std::string> query;
        std::optional<uint32_t> limit;
        const char* query_string;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "limit=20&sort=downloads&direction=-1"},
        {std::nullopt, 0, "limit=1&sort=downloads&direction=-1"},
        {std::nullopt, 50, "limit=50&sort=downloads&direction=-1"},
        {std::nullopt, 500, "limit=50&sort=downloads&direction=-1"},
        {"   \t", 7, "limit=7&sort=downloads&direction=-1"},
        {"\xE3\x80\x80", 7, "limit=7&sort=downloads&direction=-1"},  // ideographic space only
        {" qwen coder ", 5, "limit=5&sort=downloads&direction=-1&search=+qwen+coder+"},
        {"a&b=c/ü", 5, "limit=5&sort=downloads&direction=-1&search=a%26b%3Dc%2F%C3%BC"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hub_listing_url("http://hub", c.query, c.limit), std::string("http://hub/api/models?") + c.query_string)
            << c.query.value_or("<none>");
}

TEST(HubListing, ElementsBecomeHubModelsWithDefaultsForIllTypedMembers) {
    json siblings = json::array();
    for (int i = 1; i <= 45; ++i)
        siblings.push_back({{"rfilename", i == 42 ? "model-42.gguf" : "file-" + std::to_string(i) + ".bin"}});
    const json listing = json::array({
        "not an object",
        json{{"id", 7}},
        json{{"downloads", 3}},
        json{{"id", "owner/full"},
             {"downloads", 1200},
             {"likes", 33},
             {"gated", true},
             {"lastModified", "2026-01-02T03:04:05.000Z"},
             {"tags", json::array({"gguf", 3, "text-generation"})},
             {"siblings", json::array({json{{"rfilename", "README.md"}}, json{{"rfilename", "Model.Q4_K_M.GGUF"}},
                                       "odd", json{{"rfilename", 5}}, json{{"rfilename", "model.gguf.part"}},
                                       json{{"rfilename", "b.gguf"}}})}},
        json{{"id", "no-slash"}, {"gated", "auto"}, {"downloads", -4}, {"likes", 2.5}, {"lastModified", 5},
             {"tags", "gguf"}, {"siblings", "none"}},
        json{{"id", "many/files"}, {"siblings", siblings}},
    });
    const auto models = parse_hub_listing(listing);
    ASSERT_EQ(models.size(), 3u);
    EXPECT_EQ(core::json::to_text(models[0]),
              R"({"repo_id":"owner/full","name":"full","downloads":1200,"likes":33,"gated":true,)"
              R"("last_modified":"2026-01-02T03:04:05.000Z","tags":["gguf","text-generation"],)"
              R"("files":["README.md","Model.Q4_K_M.GGUF","model.gguf.part","b.gguf"],)"
              R"("quantizations":["Model.Q4_K_M.GGUF","b.gguf"]})");
    EXPECT_EQ(core::json::to_text(models[1]),
              R"({"repo_id":"no-slash","name":"no-slash","downloads":0,"likes":0,"gated":false,)"
              R"("last_modified":null,"tags":[],"files":[],"quantizations":[]})");
    EXPECT_EQ(models[2].files.size(), 40u);
    EXPECT_TRUE(models[2].quantizations.empty());
    json tags = json::array();
    for (int i = 0; i < 25; ++i) tags.push_back("t" + std::to_string(i));
    EXPECT_EQ(parse_hub_listing(json::array({json{{"id", "a/b"}, {"tags", tags}}}))[0].tags.size(), 20u);
}

class HubBrowseTest : public LocalModelFixture {
protected:
    HubBrowseTest() {
        state.local_models = std::make_shared<LocalModelManager>(root(), hardware, &clock, hub.base_url());
    }
    test::FakeHttpServer hub;
};

TEST_F(HubBrowseTest, TheCommandAsksTheHubAndFailsOnErrorsAndBodiesThatAreNoList) {
    hub.set_route("GET", "/api/models",
                  test::ScriptedResponse::json(200, R"([{"id":"a/b","downloads":5},{"id":"c/d"}])"));
    const json found = ok_value("local_model_browse", {{"query", " tiny "}, {"limit", 0}});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]["repo_id"], "a/b");
    const auto request = hub.requests().back();
    EXPECT_EQ(request.target, "/api/models?limit=1&sort=downloads&direction=-1&search=+tiny+");
    EXPECT_EQ(request.headers.get("User-Agent"), std::optional<std::string>(kHubUserAgent));
    ok_value("local_model_browse", {{"query", nullptr}, {"limit", nullptr}});
    EXPECT_EQ(hub.requests().back().target, "/api/models?limit=20&sort=downloads&direction=-1");

    struct Case {
        test::ScriptedResponse response;
        std::string error;
    };
    const Case cases[] = {
        {test::ScriptedResponse::json(429, "[]"), "the model hub answered with HTTP 429 Too Many Requests"},
        {test::ScriptedResponse::json(503, "[]"), "the model hub answered with HTTP 503 Service Unavailable"},
        {test::ScriptedResponse::json(404, "[]"), "the model hub answered with HTTP 404 Not Found"},
        {test::ScriptedResponse::json(200, R"({"models":[]})"), "the model hub's listing is not a JSON array"},
        {test::ScriptedResponse::json(200, "[] trailing"), "the model hub's listing is not a JSON array"},
    };
    for (const auto& c : cases) {
        hub.set_route("GET", "/api/models", c.response);
        const auto reply = call("local_model_browse", json::object());
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, c.error);
        // An answer, even a refusal, says the hub was reached.
        EXPECT_TRUE(reply.failure_json.empty()) << reply.failure_json;
    }
    hub.set_route("GET", "/api/models", test::ScriptedResponse::json(200, "[]"));
    EXPECT_EQ(ok_value("local_model_browse", json::object()), json::array());
}

TEST_F(HubBrowseTest, AHubWhereNothingAnswersFailsAsUnreachable) {
    hub.stop();
    const auto reply = call("local_model_browse", json::object());
    ASSERT_FALSE(reply.ok);
    EXPECT_FALSE(reply.error.empty());
    EXPECT_EQ(json::parse(reply.failure_json),
              (json{{"code", "download_server_unreachable"}, {"values", json::object()}}));
}

}  // namespace
}  // namespace kestrune::desktop
