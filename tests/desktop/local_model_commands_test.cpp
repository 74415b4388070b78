// The installed-model list, the launch parameters and the activity list through their commands,
// over real files in a temporary local-model root.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/record_impl.hpp"
#include "local_model_fixture.hpp"
#include "local_models/activity.hpp"
#include "local_models/download.hpp"
#include "local_models/installed.hpp"

namespace kestrune::desktop {
// The local-model services are used here by their own names.
using namespace local_models;
namespace {

using json = nlohmann::json;

json params_json(const std::string& quant, uint32_t context, const std::string& kv = "f16") {
    return {{"quantization", quant}, {"context_tokens", context}, {"kv_cache_type", kv},
            {"vision", false},       {"mtp", false},               {"chat_template", nullptr}};
}

json record(const std::string& id, const std::filesystem::path& file, uint64_t size,
            const std::optional<std::string>& sha, const json& parameters) {
    return {{"model_id", id},        {"quantization", parameters["quantization"]},
            {"file_path", file.string()}, {"file_size_bytes", size},
            {"sha256", sha ? json(*sha) : json(nullptr)}, {"installed_at_ms", 5},
            {"status", "verified"},  {"parameters", parameters}};
}

class LocalModelCommandsTest : public LocalModelFixture {
protected:
    void plant_manifest(const json& list) { put(models() / "manifest.json", list.dump(2)); }
};

TEST_F(LocalModelCommandsTest, TheCommandsAreDeclaredAsTheCommandTableSays) {
    expect_declared_as_command_table({"local_model_hardware", "local_model_catalog", "local_model_installed",
                                      "local_model_activity", "local_model_parameters", "local_model_set_parameters",
                                      "local_model_estimate"});
}

TEST_F(LocalModelCommandsTest, TheCatalogueHasItsFourEntriesWithAddressesOnTheConfiguredHub) {
    auto reply = call("local_model_catalog");
    ASSERT_TRUE(reply.ok) << reply.error;
    const auto list = json::parse(reply.value_json);
    ASSERT_EQ(list.size(), 4u);
    std::vector<std::string> ids;
    for (const auto& m : list) ids.push_back(m["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"qwen3-coder", "deepseek-r1", "phi-4", "tiny-mistral"}));
    // Member order of an entry and of its quantization.
    EXPECT_EQ(reply.value_json.rfind(
                  R"([{"id":"qwen3-coder","name":"Qwen3 Coder 30B","source":"Hugging Face",)"
                  R"("repo":"Qwen/Qwen3-Coder-30B-GGUF","architecture":"qwen2","parameter_count":"30B",)"
                  R"("license":"Apache-2.0","context_tokens":131072,"capabilities":["code","tools"],"gated":false,)"
                  R"("compatible_min_memory_bytes":23622320128,"quantizations":[{"name":"Q4_K_M",)"
                  R"("file_name":"Qwen3-Coder-30B-Q4_K_M.gguf","size_bytes":18400000000,)"
                  R"("download_url":"http://hub.test/Qwen/Qwen3-Coder-30B-GGUF/resolve/main/Qwen3-Coder-30B-Q4_K_M.gguf",)"
                  R"("sha256":null}]},)",
                  0),
              0u)
        << reply.value_json;
    EXPECT_EQ(list[1]["repo"], "deepseek-ai/DeepSeek-R1-Distill-Qwen-14B");
    EXPECT_EQ(list[1]["quantizations"][0]["download_url"],
              "http://hub.test/bartowski/DeepSeek-R1-Distill-Qwen-14B-GGUF/resolve/main/"
              "DeepSeek-R1-Distill-Qwen-14B-Q5_K_M.gguf");
    EXPECT_EQ(list[3]["quantizations"][0]["size_bytes"], 105458816);
    EXPECT_EQ(list[3]["compatible_min_memory_bytes"], 536870912);
}

TEST_F(LocalModelCommandsTest, InstalledModelsGetTheirStatusSizeAndStoredParametersAfresh) {
    EXPECT_EQ(ok_value("local_model_installed"), json::array());  // no manifest
    const std::string content = "model bytes";
    const std::string digest = core::sha256_hex(content);
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    put(models() / "good.gguf", content);
    put(models() / "shrunk.gguf", "model");
    put(models() / "upper.gguf", content);
    put(models() / "plain.gguf", "anything at all");
    plant_manifest(json::array({
        record("phi-4", models() / "good.gguf", 999, digest, params_json("Q4_K_M", 16384)),
        record("gone", models() / "gone.gguf", 77, digest, params_json("Q2_K", 1)),
        record("shrunk", models() / "shrunk.gguf", 11, digest, params_json("Q2_K", 1)),
        record("upper", models() / "upper.gguf", 11, upper, params_json("Q2_K", 1)),
        record("plain", models() / "plain.gguf", 1, std::nullopt, params_json("Q2_K", 1)),
        record("phi-4", models() / "good.gguf", 999, std::nullopt, params_json("Q8_0", 2)),
    }));
    put(models() / "parameters.json", json{{"phi-4", params_json("Q5_K_M", 4096, "q8")}}.dump());
    const std::string manifest_before = text_of(models() / "manifest.json");

    const auto list = ok_value("local_model_installed");
    ASSERT_EQ(list.size(), 6u);
    struct Expect {
        const char* status;
        uint64_t size;
    };
    const Expect expected[] = {{"verified", 11}, {"missing", 77}, {"corrupt", 5},
                               {"corrupt", 11},  {"verified", 15}, {"verified", 11}};
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i]["status"], expected[i].status) << i;
        EXPECT_EQ(list[i]["file_size_bytes"], expected[i].size) << i;
    }
    // Both records of the model take its stored parameters; the others keep their own.
    EXPECT_EQ(list[0]["parameters"], params_json("Q5_K_M", 4096, "q8"));
    EXPECT_EQ(list[5]["parameters"], params_json("Q5_K_M", 4096, "q8"));
    EXPECT_EQ(list[2]["parameters"], params_json("Q2_K", 1));
    EXPECT_EQ(text_of(models() / "manifest.json"), manifest_before);  // nothing written back

    // A record whose status is none of the three words voids the manifest.
    plant_manifest(json::array({record("phi-4", models() / "good.gguf", 1, std::nullopt, params_json("Q4_K_M", 1))}));
    auto bad = json::parse(text_of(models() / "manifest.json"));
    bad[0]["status"] = "ready";
    plant_manifest(bad);
    EXPECT_NE(error_of("local_model_installed", json::object()).find("unknown variant `ready`"), std::string::npos);
}

TEST_F(LocalModelCommandsTest, LaunchParametersComeFromTheStoreThenTheManifestThenTheCatalogue) {
    // Neither file nor catalogue: the built-in default.
    EXPECT_EQ(ok_value("local_model_parameters", {{"modelId", "hub/model"}}), params_json("Q4_K_M", 8192));
    // A catalogue model never installed: its context and its first quantization.
    EXPECT_EQ(ok_value("local_model_parameters", {{"modelId", "qwen3-coder"}}), params_json("Q4_K_M", 131072));
    EXPECT_EQ(ok_value("local_model_parameters", {{"modelId", "deepseek-r1"}}), params_json("Q5_K_M", 32768));
    // Installed: the first record's parameters.
    put(models() / "a.gguf", "a");
    plant_manifest(json::array({record("hub/model", models() / "a.gguf", 1, std::nullopt, params_json("Q3_K", 2048)),
                                record("hub/model", models() / "a.gguf", 1, std::nullopt, params_json("Q6_K", 1))}));
    EXPECT_EQ(ok_value("local_model_parameters", {{"modelId", "hub/model"}}), params_json("Q3_K", 2048));

    // Stored parameters for an id outside the catalogue: stored, then "model not found".
    EXPECT_EQ(error_of("local_model_set_parameters",
                       {{"modelId", "hub/model"}, {"parameters", params_json("Q8_0", 1024, "q8")}}),
              "model not found");
    EXPECT_EQ(ok_value("local_model_parameters", {{"modelId", "hub/model"}}), params_json("Q8_0", 1024, "q8"));
    // Another model's change keeps the first; the reply is the estimate.
    const auto estimate =
        ok_value("local_model_set_parameters", {{"modelId", "phi-4"}, {"parameters", params_json("Q4_K_M", 16384)}});
    EXPECT_EQ(estimate["estimated_memory_bytes"], 3900000000ull + 16384ull * 256);
    EXPECT_EQ(estimate["fits_device"], true);
    const auto stored = json::parse(text_of(models() / "parameters.json"));
    EXPECT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored["hub/model"], params_json("Q8_0", 1024, "q8"));
    // The listing shows the new parameters; the manifest keeps its own until a download writes it.
    EXPECT_EQ(ok_value("local_model_installed")[0]["parameters"], params_json("Q8_0", 1024, "q8"));
    EXPECT_EQ(json::parse(text_of(models() / "manifest.json"))[0]["parameters"], params_json("Q3_K", 2048));
}

TEST_F(LocalModelCommandsTest, BadParametersChangeNothing) {
    put(models() / "parameters.json", R"({"phi-4": {"quantization": "Q4_K_M"}})");
    const std::string broken = text_of(models() / "parameters.json");
    for (const char* command : {"local_model_installed", "local_model_parameters", "local_model_set_parameters"}) {
        const json args = std::string(command) == "local_model_installed"
                              ? json::object()
                              : json{{"modelId", "phi-4"}, {"parameters", params_json("Q4_K_M", 1)}};
        EXPECT_EQ(error_of(command, args).rfind("missing field `context_tokens`", 0), 0u) << command;
    }
    EXPECT_EQ(text_of(models() / "parameters.json"), broken);

    std::filesystem::remove(models() / "parameters.json");
    json no_vision = params_json("Q4_K_M", 1);
    no_vision.erase("vision");
    EXPECT_EQ(error_of("local_model_set_parameters", {{"modelId", "phi-4"}, {"parameters", no_vision}}),
              "invalid args `parameters` for command `local_model_set_parameters`: missing field `vision`");
    EXPECT_FALSE(std::filesystem::exists(models() / "parameters.json"));
}

TEST_F(LocalModelCommandsTest, OverlappingParameterChangesOfTwoModelsBothStay) {
    std::vector<std::future<core::Result<MemoryEstimate>>> runs;
    for (int i = 0; i < 16; ++i) {
        runs.push_back(std::async(std::launch::async, [this, i] {
            ModelParameters p{"Q4_K_M", static_cast<uint32_t>(1000 + i), "f16", false, false, std::nullopt};
            return set_model_parameters(manager(), "model-" + std::to_string(i), p);
        }));
    }
    for (auto& r : runs) EXPECT_EQ(r.get().error().message(), "model not found");
    const auto stored = json::parse(text_of(models() / "parameters.json"));
    EXPECT_EQ(stored.size(), 16u);
    EXPECT_EQ(stored["model-7"]["context_tokens"], 1007);
    EXPECT_FALSE(std::filesystem::exists(models() / "parameters.json.tmp"));
}

LocalModelActivity activity(const std::string& task, const std::string& kind, const std::string& status,
                            uint64_t updated, uint64_t started = 1) {
    LocalModelActivity a;
    a.kind = kind;
    a.task_id = task;
    a.model_id = kind == "download" ? std::optional<std::string>("phi-4") : std::nullopt;
    a.phase = status == "running" ? "download" : status;
    a.downloaded_bytes = 10;
    a.total_bytes = 100;
    a.percentage = 10.0f;
    a.status = status;
    a.started_at_ms = started;
    a.updated_at_ms = updated;
    return a;
}

TEST_F(LocalModelCommandsTest, AnEmptyActivityListCreatesNoFileAndAMalformedOneIsLeftAlone) {
    EXPECT_EQ(ok_value("local_model_activity"), json::array());
    EXPECT_FALSE(std::filesystem::exists(root() / "activity.json"));
    put(root() / "activity.json", "[{\"kind\": \"download\"");
    EXPECT_EQ(error_of("local_model_activity", json::object()), "EOF while parsing an object at line 1 column 20");
    EXPECT_EQ(text_of(root() / "activity.json"), "[{\"kind\": \"download\"");
}

TEST_F(LocalModelCommandsTest, RecordingKeepsTheEightyLatestAndAStoredStartWhenTheNewOneIsZero) {
    for (uint64_t i = 1; i <= 80; ++i)
        ASSERT_TRUE(update_activity(manager(), activity("t" + std::to_string(i), "download", "complete", 100 + i)));
    ASSERT_TRUE(update_activity(manager(), activity("new", "download", "queued", 500, 42)));
    auto list = read_activity_file(root());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 80u);
    EXPECT_EQ(list->front().task_id, "t2");  // the least recently updated went
    EXPECT_EQ(list->back().task_id, "new");
    ASSERT_TRUE(update_activity(manager(), activity("new", "download", "running", 600, 0)));
    EXPECT_EQ(read_activity_file(root())->back().started_at_ms, 42u);
    ASSERT_TRUE(update_activity(manager(), activity("new", "download", "running", 700, 43)));
    EXPECT_EQ(read_activity_file(root())->back().started_at_ms, 43u);
}

TEST_F(LocalModelCommandsTest, FinishingAJobKeepsItsCountsAndMarksDownloadsResumable) {
    ASSERT_TRUE(update_activity(manager(), activity("d", "download", "running", 5)));
    ASSERT_TRUE(update_activity(manager(), activity("r", "runtime", "running", 6)));
    auto d = finish_activity(manager(), "d", "error", "disk full");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->downloaded_bytes, 10u);
    EXPECT_EQ(d->percentage, 10.0f);
    EXPECT_EQ(d->phase, "error");
    EXPECT_EQ(d->error, "disk full");
    EXPECT_EQ(d->updated_at_ms, 1'700'000'000'000u);
    EXPECT_TRUE(d->resumable);
    EXPECT_FALSE(finish_activity(manager(), "r", "cancelled", "cancelled")->resumable);
    auto unknown = finish_activity(manager(), "ghost", "error", "boom");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->kind, "unknown");
    EXPECT_EQ(unknown->model_id, std::nullopt);
    EXPECT_EQ(unknown->downloaded_bytes, 0u);
    EXPECT_EQ(unknown->started_at_ms, unknown->updated_at_ms);
    EXPECT_EQ(read_activity_file(root())->size(), 3u);
}

TEST_F(LocalModelCommandsTest, JobsThatNoLongerRunTurnStaleAndTheListComesNewestFirst) {
    const std::vector<LocalModelActivity> planted = {
        activity("left-download", "download", "running", 10), activity("left-runtime", "runtime", "queued", 20),
        activity("live", "download", "running", 30),          activity("done", "download", "complete", 40),
        activity("failed", "download", "error", 5)};
    ASSERT_TRUE(write_activity_file(root(), planted));
    manager().download_tasks.insert("live", core::CancellationToken());
    put(models() / "phi.gguf.part", "partial");

    const auto list = ok_value("local_model_activity");
    ASSERT_EQ(list.size(), 5u);
    std::vector<std::string> order;
    for (const auto& a : list) order.push_back(a["task_id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"left-download", "left-runtime", "done", "live", "failed"}));
    for (const auto& a : list) {
        if (a["task_id"] == "left-download" || a["task_id"] == "left-runtime") {
            EXPECT_EQ(a["status"], "stale");
            EXPECT_EQ(a["phase"], "stale");
            EXPECT_EQ(a["error"], "任务已中断，可从保留的部分文件继续");
            EXPECT_EQ(a["failure"], (json{{"code", "local_job_interrupted"}, {"values", json::object()}}));
            EXPECT_EQ(a["updated_at_ms"], 1'700'000'000'000);
            EXPECT_EQ(a["resumable"], a["kind"] == "download");
        } else {
            EXPECT_NE(a["status"], "stale") << a["task_id"];
            EXPECT_FALSE(a.contains("failure")) << a["task_id"];
        }
    }
    // The file keeps its stored order; a second reading changes nothing and writes nothing.
    const auto stored = read_activity_file(root());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->front().task_id, "left-download");
    const auto written = std::filesystem::last_write_time(root() / "activity.json");
    EXPECT_EQ(ok_value("local_model_activity"), list);
    EXPECT_EQ(std::filesystem::last_write_time(root() / "activity.json"), written);

    // Without a partial file an orphaned download is not resumable.
    std::filesystem::remove(models() / "phi.gguf.part");
    clock.advance(std::chrono::milliseconds(1000));
    ASSERT_TRUE(update_activity(manager(), activity("later", "download", "running", 50)));
    const auto again = ok_value("local_model_activity");
    EXPECT_EQ(again[0]["task_id"], "later");
    EXPECT_EQ(again[0]["status"], "stale");
    EXPECT_EQ(again[0]["resumable"], false);
}

TEST_F(LocalModelCommandsTest, RecordsKeptBeforeFailuresWereAreReadWithTheFailureTheirOwnWordsSay) {
    // As an earlier version wrote them: no "failure" member.
    json stored = json::array();
    const auto kept = [&](const std::string& id, const std::string& status, const std::string& error) {
        json a = json::parse(core::json::to_text(activity(id, "download", status, stored.size() + 1)));
        a["error"] = error;
        a.erase("failure");
        stored.push_back(a);
    };
    kept("cancelled", "cancelled", std::string(kDownloadCancelledText));
    kept("interrupted", "stale", std::string(kInterruptedActivityText));
    kept("refused", "error", "download failed with HTTP 404 Not Found");
    // The same words under another status are not taken for it.
    kept("cancel-words", "error", std::string(kDownloadCancelledText));
    put(root() / "activity.json", stored.dump(2));

    std::map<std::string, json> failures;
    for (const auto& a : ok_value("local_model_activity")) failures[a["task_id"]] = a.value("failure", json());
    EXPECT_EQ(failures["cancelled"], (json{{"code", "download_cancelled"}, {"values", json::object()}}));
    EXPECT_EQ(failures["interrupted"], (json{{"code", "local_job_interrupted"}, {"values", json::object()}}));
    EXPECT_TRUE(failures["refused"].is_null());
    EXPECT_TRUE(failures["cancel-words"].is_null());

    // A failure of an unknown code rejects the record as any other ill-typed member would.
    stored[2]["failure"] = {{"code", "no_such_code"}, {"values", json::object()}};
    put(root() / "activity.json", stored.dump(2));
    EXPECT_FALSE(call("local_model_activity").ok);
}

}  // namespace
}  // namespace kestrune::desktop
