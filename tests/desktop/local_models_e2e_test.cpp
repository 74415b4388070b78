// The local-model commands through the real binary started headless: the catalogue on the hub
// named by the environment, an estimate, parameters stored and read back, a planted manifest
// listed with its statuses and a planted activity list turned stale.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kestrune::test::AppProcess;
using kestrune::test::AppProcessOptions;

json local_call(const AppProcess& app, std::string_view command, const json& args, int status = 200) {
    return kestrune::test::bridge_call_expect(app, command, args, status);
}

using kestrune::test::write_file;

TEST(LocalModelsE2e, CatalogueEstimateParametersInstalledModelsAndActivityOverTheBridge) {
    AppProcessOptions options;
    options.env["KESTRUNE_HUB_URL"] = "http://127.0.0.1:9/hub/";
    auto started = AppProcess::start(options);
    ASSERT_TRUE(started) << started.error().full_text();
    const AppProcess& app = **started;
    const fs::path root = app.data_root() / "local-models";
    ASSERT_TRUE(fs::is_directory(root / "models"));

    const json catalogue = local_call(app, "local_model_catalog", json::object());
    ASSERT_EQ(catalogue.size(), 4u);
    EXPECT_EQ(catalogue[2]["quantizations"][0]["download_url"],
              "http://127.0.0.1:9/hub/microsoft/Phi-4-mini-instruct/resolve/main/Phi-4-mini-instruct-Q4_K_M.gguf");

    const json parameters = {{"quantization", "Q4_K_M"}, {"context_tokens", 16384}, {"kv_cache_type", "q8"},
                             {"vision", true},           {"mtp", false},            {"chat_template", "chatml"}};
    const json estimate = local_call(app, "local_model_estimate", {{"modelId", "phi-4"}, {"parameters", parameters}});
    EXPECT_EQ(estimate["estimated_memory_bytes"], 3900000000ull + 16384ull * 128 + 536870912ull);
    EXPECT_EQ(estimate["quantization"], "Q4_K_M");
    const json hardware = local_call(app, "local_model_hardware", json::object());
    EXPECT_EQ(hardware["platform"], "linux");
    EXPECT_EQ(estimate["available_memory_bytes"], hardware["memory_bytes"]);

    const json stored =
        local_call(app, "local_model_set_parameters", {{"modelId", "phi-4"}, {"parameters", parameters}});
    EXPECT_EQ(stored, estimate);
    EXPECT_EQ(local_call(app, "local_model_parameters", {{"modelId", "phi-4"}}), parameters);
    EXPECT_EQ(
        local_call(app, "local_model_set_parameters", {{"modelId", "mine"}, {"parameters", parameters}}, 400),
        json({{"error", "model not found"}, {"failure", {{"code", "unclassified"}, {"values", json::object()}}}}));

    // A manifest written by an earlier run: one sound file, one changed, one gone.
    write_file(root / "models" / "Phi-4-mini-instruct-Q4_K_M.gguf", "weights");
    write_file(root / "models" / "TinyMistral-248M-v2-Instruct.Q2_K.gguf", "changed");
    auto entry = [&](const std::string& id, const std::string& file, const std::string& digest) {
        return json{{"model_id", id},
                    {"quantization", "Q4_K_M"},
                    {"file_path", (root / "models" / file).string()},
                    {"file_size_bytes", 1},
                    {"sha256", digest},
                    {"installed_at_ms", 1},
                    {"status", "verified"},
                    {"parameters", {{"quantization", "Q4_K_M"}, {"context_tokens", 8192}, {"kv_cache_type", "f16"},
                                    {"vision", false}, {"mtp", false}}}};
    };
    write_file(root / "models" / "manifest.json",
               json::array({entry("phi-4", "Phi-4-mini-instruct-Q4_K_M.gguf", kestrune::core::sha256_hex("weights")),
                            entry("tiny-mistral", "TinyMistral-248M-v2-Instruct.Q2_K.gguf",
                                  kestrune::core::sha256_hex("original")),
                            entry("deepseek-r1", "gone.gguf", kestrune::core::sha256_hex("x"))})
                   .dump(2));
    const json installed = local_call(app, "local_model_installed", json::object());
    ASSERT_EQ(installed.size(), 3u);
    EXPECT_EQ(installed[0]["status"], "verified");
    EXPECT_EQ(installed[0]["file_size_bytes"], 7);
    EXPECT_EQ(installed[0]["parameters"], parameters);
    EXPECT_EQ(installed[1]["status"], "corrupt");
    EXPECT_EQ(installed[2]["status"], "missing");

    // An activity list left by an earlier run: its running download is stale now.
    write_file(root / "activity.json", json::array({{{"kind", "download"},
                                                     {"task_id", "phi-4:Q4_K_M:0190a0c4-0000-7000-8000-000000000000"},
                                                     {"model_id", "phi-4"},
                                                     {"phase", "download"},
                                                     {"downloaded_bytes", 5},
                                                     {"total_bytes", 10},
                                                     {"percentage", 50.0},
                                                     {"status", "running"},
                                                     {"error", nullptr},
                                                     {"started_at_ms", 1},
                                                     {"updated_at_ms", 2},
                                                     {"resumable", false}}})
                                           .dump(2));
    const json activity = local_call(app, "local_model_activity", json::object());
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(activity[0]["status"], "stale");
    EXPECT_EQ(activity[0]["error"], "任务已中断，可从保留的部分文件继续");
    EXPECT_EQ(activity[0]["resumable"], false);
    EXPECT_GT(activity[0]["updated_at_ms"].get<uint64_t>(), 2u);
}

}  // namespace
