// The hardware profile with its 30-second cache (a described machine and a manual clock), the
// memory estimate's arithmetic and its command.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "local_model_fixture.hpp"
#include "local_models/memory_fit.hpp"

namespace kestrune::desktop {
// The local-model services are used here by their own names.
using namespace local_models;
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

ModelParameters params(std::string kv, uint32_t context = 8192, bool vision = false, bool mtp = false,
                       std::string quantization = "Q4_K_M") {
    return ModelParameters{std::move(quantization), context, std::move(kv), vision, mtp, std::nullopt};
}

TEST(LocalModelEstimate, ContextVisionAndPredictionAddUpAndSaturate) {
    struct Case {
        const char* why;
        uint64_t size;
        ModelParameters parameters;
        uint64_t expected;
    };
    const Case cases[] = {
        {"f16 cache: 256 bytes a token", 1000, params("f16"), 2097152 + 1000},
        {"Q8 in upper case: 128 bytes a token", 1000, params("Q8"), 1048576 + 1000},
        {"q8 in lower case", 1000, params("q8"), 1048576 + 1000},
        {"q8_0 is no q8", 1000, params("q8_0"), 2097152 + 1000},
        {"empty cache type", 1000, params(""), 2097152 + 1000},
        {"vision adds 512 MiB", 0, params("f16", 0, true), 536870912},
        {"prediction adds 256 MiB", 0, params("f16", 0, false, true), 268435456},
        {"both", 1, params("q8", 1, true, true), 1 + 128 + 536870912 + 268435456},
        {"the file size saturates", kMax - 5, params("f16", 1), kMax},
        {"the extras saturate", kMax - 100, params("f16", 0, true, true), kMax},
    };
    for (const auto& c : cases) EXPECT_EQ(estimate_memory_bytes(c.size, c.parameters), c.expected) << c.why;
}

TEST(LocalModelEstimate, TheBudgetIsNinetyPercentAndAnEqualEstimateDoesNotFit) {
    EXPECT_EQ(memory_budget(17179869184ull), 15461882265ull);
    EXPECT_EQ(memory_budget(kMax), 1844674407370955161ull);
    EXPECT_EQ(memory_budget(0), 0u);
    struct Case {
        uint64_t estimate;
        std::optional<uint64_t> memory;
        bool fits;
    };
    const Case cases[] = {
        {15461882265ull, 17179869184ull, false},
        {15461882264ull, 17179869184ull, true},
        {0, 0, false},
        {kMax, std::nullopt, true},
    };
    for (const auto& c : cases) EXPECT_EQ(fits_memory(c.estimate, c.memory), c.fits) << c.estimate;
}

class LocalModelHardwareTest : public LocalModelFixture {};

TEST_F(LocalModelHardwareTest, AProfileIsKeptThirtySecondsEvenWhenTheClockGoesBack) {
    const auto first = ok_value("local_model_hardware");
    EXPECT_EQ(hardware->probes.load(), 1);
    EXPECT_EQ(first["checked_at_ms"], 1'700'000'000'000);
    clock.advance(std::chrono::milliseconds(10000));
    hardware->cpu = "Changed CPU";
    EXPECT_EQ(ok_value("local_model_hardware"), first);
    clock.set_ms(1'600'000'000'000);  // backwards
    EXPECT_EQ(ok_value("local_model_hardware"), first);
    EXPECT_EQ(hardware->probes.load(), 1);
    clock.set_ms(1'700'000'000'000 + 30000);
    const auto second = ok_value("local_model_hardware");
    EXPECT_EQ(hardware->probes.load(), 2);
    EXPECT_EQ(second["checked_at_ms"], 1'700'000'030'000);
    EXPECT_EQ(second["cpu_model"], "Changed CPU");
}

TEST_F(LocalModelHardwareTest, TheProfileFillsWhatTheMachineDoesNotSayAndKeepsItsMemberOrder) {
    hardware->threads = 0;
    hardware->cpu.reset();
    hardware->memory.reset();
    hardware->os.reset();
    hardware->cards = {platform::GpuCard{}, platform::GpuCard{"Radeon", 8589934592ull, "amdgpu"}};
    hardware->cuda = true;
    auto reply = call("local_model_hardware");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value_json,
              R"({"platform":"linux","os_version":"linux","cpu_model":"Unknown CPU","cpu_threads":1,)"
              R"("memory_bytes":null,"gpus":[{"name":"Unknown GPU","memory_bytes":null,"driver":null,)"
              R"("backend":"Vulkan/CUDA","compatible":true},{"name":"Radeon","memory_bytes":8589934592,)"
              R"("driver":"amdgpu","backend":"Vulkan/CUDA","compatible":true}],"cuda_available":true,)"
              R"("support":"full","reason":null,"checked_at_ms":1700000000000})");
}

TEST_F(LocalModelHardwareTest, ConcurrentCallersShareOneProbe) {
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { probe_hardware(manager()); });
    for (auto& t : callers) t.join();
    EXPECT_EQ(hardware->probes.load(), 1);
}

TEST_F(LocalModelHardwareTest, TheEstimateCommandUsesTheCatalogueSizeAndTheMachinesMemory) {
    auto estimate = [&](const std::string& id, const ModelParameters& p) {
        return call("local_model_estimate", {{"modelId", id}, {"parameters", json::parse(core::json::to_text(p))}});
    };
    auto reply = estimate("tiny-mistral", params("f16", 4096, false, false, "Q9"));
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value_json,
              R"({"model_id":"tiny-mistral","quantization":"Q2_K","context_tokens":4096,)"
              R"("estimated_memory_bytes":106507392,"available_memory_bytes":17179869184,"fits_device":true,)"
              R"("reason":null})");
    const auto big = json::parse(estimate("qwen3-coder", params("f16", 131072)).value_json);
    EXPECT_EQ(big["estimated_memory_bytes"], 18400000000ull + 131072ull * 256);
    EXPECT_EQ(big["fits_device"], false);
    EXPECT_EQ(big["reason"], "estimated memory exceeds the safe device budget");
    // Memory unknown: it fits, and says so with a null memory.
    hardware->memory.reset();
    clock.advance(std::chrono::milliseconds(30000));
    const auto unknown = json::parse(estimate("qwen3-coder", params("f16", 131072)).value_json);
    EXPECT_EQ(unknown["fits_device"], true);
    EXPECT_TRUE(unknown["available_memory_bytes"].is_null());
    EXPECT_EQ(estimate("my-own-model", params("f16")).error, "model not found");
    // A parameters object without "vision" is refused before anything runs.
    auto missing = call("local_model_estimate",
                        {{"modelId", "phi-4"},
                         {"parameters", {{"quantization", "Q4_K_M"}, {"context_tokens", 1}, {"kv_cache_type", "f16"},
                                         {"mtp", false}}}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error.rfind("invalid args `parameters` for command `local_model_estimate`: missing field `vision`", 0), 0u)
        << missing.error;
}

}  // namespace
}  // namespace kestrune::desktop
