// Model testing on a real migrated store with the key in a real credential file, the provider a
// loopback fake server: one test's outcome, row and health; its configuration checks; a
// cancellation; and a batch over several models.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "agent/model_testing/model_test.hpp"
#include "agent/model_testing/model_test_batch.hpp"
#include "agent/turn_plan.hpp"
#include "key_store_fixture.hpp"
#include "db/repository/capability.hpp"
#include "db/repository/provider.hpp"
#include "db/repository/provider_key.hpp"
#include "security/credential.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::agent {
namespace {

using nlohmann::json;
using test::conversation::count_rows;
using test::conversation::exec_sql;

std::string openai_ok(const std::string& text) {
    return json{{"id", "c1"},
                {"object", "chat.completion"},
                {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}},
                              {"finish_reason", "stop"}}}},
                {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 10}, {"total_tokens", 15}}}}
        .dump();
}

class ModelTestTest : public test::KeyStoreTest {
protected:
    void SetUp() override {
        KeyStoreTest::SetUp();
        db::NewProviderWithKey p{
            db::NewProvider{"Acme", domain::ProviderProtocol::OpenAi, server_.base_url() + "/v1"},
            std::string("sk-model-test")};
        p.provider.timeout_ms = 5000;
        auto made = db::create_provider_with_key(pool(), p);
        ASSERT_TRUE(made) << made.error().full_text();
        provider_ = **db::get_provider(pool(), *made);
        model_ = add_model("alpha");
    }

    db::Model add_model(const std::string& key) {
        auto model = db::insert_model(pool(), db::NewModel{provider_.id, key, "Model " + key});
        EXPECT_TRUE(model) << model.error().full_text();
        return model ? *model : db::Model{};
    }

    void answer(int status, std::string body) {
        server_.set_handler(
            [status, body](const test::RecordedRequest&) { return test::ScriptedResponse::json(status, body); });
    }

    std::string test_error(const std::string& provider_id, const std::optional<std::string>& model_id) {
        auto r = run_model_test(pool(), provider_id, "ping", model_id, core::CancellationToken());
        EXPECT_FALSE(r.has_value());
        return r ? std::string() : r.error().full_text();
    }

    test::FakeHttpServer server_;
    db::Provider provider_;
    db::Model model_;
};

TEST_F(ModelTestTest, OutcomeIsKeptAsARunAndFoldedIntoHealth) {
    answer(200, openai_ok("pong"));
    auto ok = run_model_test(pool(), provider_.id, "ping", model_.id, core::CancellationToken());
    ASSERT_TRUE(ok) << ok.error().full_text();
    EXPECT_EQ(ok->status, "success");
    EXPECT_EQ(ok->output_sample, std::optional<std::string>("pong"));
    EXPECT_EQ(ok->http_status, std::optional<uint16_t>(200));
    auto request = json::parse(server_.requests().front().body);
    EXPECT_EQ(request["max_tokens"], 50);
    EXPECT_EQ(request["model"], "alpha");

    auto health = db::select_model_health(pool(), model_.id);
    ASSERT_TRUE(health && *health);
    EXPECT_DOUBLE_EQ((*health)->score, 0.8 * 0.8 + 0.2);
    EXPECT_EQ((*health)->circuit_state, "closed");

    answer(500, R"({"error":{"message":"boom"}})");
    for (int i = 0; i < 3; ++i) {
        auto failed = run_model_test(pool(), provider_.id, "ping", std::nullopt, core::CancellationToken());
        ASSERT_TRUE(failed) << failed.error().full_text();
        EXPECT_EQ(failed->status, "failed");
        EXPECT_EQ(failed->error_message, std::optional<std::string>("provider request failed (server)"));
        EXPECT_EQ(failed->failure_category, std::optional<std::string>("server"));
    }
    health = db::select_model_health(pool(), model_.id);
    EXPECT_EQ((*health)->consecutive_failures, 3u);
    EXPECT_EQ((*health)->circuit_state, "open");

    auto runs = db::list_provider_test_runs(pool(), std::nullopt, model_.id, 10);
    ASSERT_TRUE(runs) << runs.error().full_text();
    ASSERT_EQ(runs->size(), 4u);
    for (const auto& run : *runs) EXPECT_EQ(run.config_fingerprint, test_config_snapshot(provider_, model_));
}

TEST_F(ModelTestTest, ConfigurationChecksFailInOrderWithoutACall) {
    const std::string ghost = "0190a000-0000-7000-8000-0000000000ee";
    EXPECT_EQ(test_error(ghost, std::nullopt), "provider not found");
    EXPECT_EQ(test_error(provider_.id, ghost), "no model available");
    exec_sql(pool(), "UPDATE models SET enabled = 0 WHERE id = ?", {model_.id});
    EXPECT_EQ(test_error(provider_.id, model_.id), "model is disabled");
    exec_sql(pool(), "UPDATE models SET enabled = 1 WHERE id = ?", {model_.id});
    auto key = db::get_provider_credential(pool(), *provider_.credential_id);
    ASSERT_TRUE(key && *key);
    ASSERT_TRUE(security::delete_credential((*key)->keychain_service, (*key)->keychain_account));
    EXPECT_EQ(test_error(provider_.id, model_.id), std::string(kApiKeyMissingText));
    exec_sql(pool(), "UPDATE providers SET credential_id = NULL WHERE id = ?", {provider_.id});
    EXPECT_EQ(test_error(provider_.id, model_.id), "no credential configured");
    exec_sql(pool(), "UPDATE providers SET enabled = 0 WHERE id = ?", {provider_.id});
    EXPECT_EQ(test_error(provider_.id, model_.id), "provider is disabled");
    EXPECT_FALSE(run_model_test(pool(), "not an id", "ping", std::nullopt, core::CancellationToken()));
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_EQ(count_rows(pool(), "SELECT COUNT(*) FROM provider_test_runs"), 0);
}

TEST_F(ModelTestTest, BatchTestsEachModelAndACancelledOneRecordsEveryModel) {
    answer(200, openai_ok("pong"));
    const db::Model beta = add_model("beta");
    std::vector<std::size_t> progress;
    ModelTestBatchHooks hooks;
    hooks.progress = [&](const std::vector<std::string>& entries) { progress.push_back(entries.size()); };
    hooks.error_text = [](const core::Error& e) { return "text: " + e.full_text(); };

    ModelTestBatchRequest request{std::nullopt, {model_.id, "0190a000-0000-7000-8000-0000000000ee", beta.id, "bad"},
                                  "ping"};
    auto entries = run_model_test_batch(pool(), request, core::CancellationToken(), hooks);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(progress, (std::vector<std::size_t>{1, 2, 3, 4}));
    std::vector<std::string> statuses;
    for (const auto& text : entries) statuses.push_back(json::parse(text)["status"]);
    EXPECT_EQ(statuses, (std::vector<std::string>{"success", "failed", "success", "failed"}));
    EXPECT_EQ(json::parse(entries[1])["error"], "model not found");
    EXPECT_EQ(json::parse(entries[3])["error"].get<std::string>().rfind("text: ", 0), 0u);
    EXPECT_EQ(json::parse(entries[0])["result"]["output_sample"], "pong");
    EXPECT_EQ(finished_batch_status(entries), "completed");

    core::CancellationToken cancelled;
    cancelled.cancel();
    auto skipped = run_model_test_batch(pool(), {provider_.id, {model_.id, beta.id}, "ping"}, cancelled, hooks);
    EXPECT_EQ(skipped, unstarted_batch_entries({model_.id, beta.id}));
    EXPECT_EQ(finished_batch_status(skipped), "cancelled");
    EXPECT_EQ(count_rows(pool(), "SELECT COUNT(*) FROM provider_test_runs WHERE status = 'cancelled'"), 2);
    EXPECT_EQ(server_.request_count(), 2u);
}

}  // namespace
}  // namespace kestrune::agent
