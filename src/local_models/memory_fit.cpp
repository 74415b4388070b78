#include "local_models/memory_fit.hpp"

#include <limits>
#include <mutex>

#include "local_models/catalog.hpp"
#include "local_models/manager.hpp"
#include "platform/hardware.hpp"

namespace kestrune::local_models {
namespace hardware_detail {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > kMax - b ? kMax : a + b;
}

bool is_q8(std::string_view kv) {
    return kv.size() == 2 && (kv[0] == 'q' || kv[0] == 'Q') && kv[1] == '8';
}

// The card list keeps the system's order; what the system leaves out takes its fallback.
GpuInfo gpu_info(const platform::GpuCard& card) {
    GpuInfo out;
    out.name = card.name.value_or("Unknown GPU");
    out.memory_bytes = card.memory_bytes;
    out.driver = card.driver;
    out.backend = "Vulkan/CUDA";
    out.compatible = true;
    return out;
}

HardwareProfile fresh_profile(LocalModelManager& manager) {
    platform::HardwareSource& source = manager.hardware_source();
    HardwareProfile out;
    out.platform = "linux";
    const uint64_t threads = source.logical_processors();
    out.cpu_threads = threads == 0 ? 1 : threads;
    out.cpu_model = source.cpu_model().value_or("Unknown CPU");
    out.memory_bytes = source.memory_bytes();
    for (const auto& card : source.gpus()) out.gpus.push_back(gpu_info(card));
    out.cuda_available = source.cuda_available();
    out.os_version = source.os_version().value_or("linux");
    out.support = HardwareSupport::full;
    out.reason.reset();
    out.checked_at_ms = static_cast<int64_t>(manager.now_ms());
    return out;
}

}  // namespace hardware_detail

HardwareProfile probe_hardware(LocalModelManager& manager) {
    std::lock_guard lock(manager.state_mutex);
    auto& cached = manager.state.hardware;
    if (cached && static_cast<int64_t>(manager.now_ms()) - cached->checked_at_ms < kHardwareCacheMs) return *cached;
    cached = hardware_detail::fresh_profile(manager);
    return *cached;
}

uint64_t estimate_memory_bytes(uint64_t file_size_bytes, const ModelParameters& parameters) {
    using hardware_detail::saturating_add;
    const uint64_t per_token = hardware_detail::is_q8(parameters.kv_cache_type) ? 128 : 256;
    uint64_t total = saturating_add(static_cast<uint64_t>(parameters.context_tokens) * per_token, file_size_bytes);
    if (parameters.vision) total = saturating_add(total, 536870912ull);
    if (parameters.mtp) total = saturating_add(total, 268435456ull);
    return total;
}

uint64_t memory_budget(uint64_t memory_bytes) {
    const uint64_t nine = memory_bytes > hardware_detail::kMax / 9 ? hardware_detail::kMax : memory_bytes * 9;
    return nine / 10;
}

bool fits_memory(uint64_t estimate, std::optional<uint64_t> memory_bytes) {
    return !memory_bytes || estimate < memory_budget(*memory_bytes);
}

core::Result<MemoryEstimate> estimate_model_memory(LocalModelManager& manager, std::string_view model_id,
                                                   const ModelParameters& parameters) {
    auto entry = find_catalog_model(manager.hub_base_url(), model_id);
    if (!entry) return core::fail(std::string(kModelNotFoundText));
    const CatalogQuantization* chosen = &entry->quantizations.front();
    for (const auto& quant : entry->quantizations) {
        if (quant.name == parameters.quantization) {
            chosen = &quant;
            break;
        }
    }
    MemoryEstimate out;
    out.model_id = entry->id;
    out.quantization = chosen->name;
    out.context_tokens = parameters.context_tokens;
    out.estimated_memory_bytes = estimate_memory_bytes(chosen->size_bytes, parameters);
    const HardwareProfile profile = probe_hardware(manager);
    out.available_memory_bytes = profile.memory_bytes;
    out.fits_device = fits_memory(out.estimated_memory_bytes, profile.memory_bytes);
    if (!out.fits_device) out.reason = std::string(kOverBudgetText);
    return out;
}

}  // namespace kestrune::local_models
