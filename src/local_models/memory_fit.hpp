// The hardware probe (a profile of the machine, kept 30 s) and the memory estimate of a catalogue
// model with given launch parameters against 90 % of the machine's memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "local_models/records.hpp"

namespace kestrune::local_models {

class LocalModelManager;

// How long a profile is reused.
inline constexpr int64_t kHardwareCacheMs = 30000;
inline constexpr std::string_view kModelNotFoundText = "model not found";
inline constexpr std::string_view kOverBudgetText = "estimated memory exceeds the safe device budget";

// The last profile when it is younger than 30 s (a clock that went back keeps it), else a new one
// from the manager's hardware source. The state lock is held throughout, so two probes never run
// at once and a second caller gets the first one's profile. Callers must not hold that lock.
HardwareProfile probe_hardware(LocalModelManager& manager);

// Estimate: context tokens x 128 bytes for a "q8" cache (either case; exactly those two
// letters) else 256, plus the file size, plus 512 MiB for vision and 256 MiB for multi-token
// prediction; every sum saturates.
uint64_t estimate_memory_bytes(uint64_t file_size_bytes, const ModelParameters& parameters);
// 90 % of the memory (x 9 saturating, then / 10).
uint64_t memory_budget(uint64_t memory_bytes);
// Strictly below the budget; always when the memory is unknown.
bool fits_memory(uint64_t estimate, std::optional<uint64_t> memory_bytes);

// The estimate of a catalogue model ("model not found" for any other id): the quantization named
// by the parameters, else the entry's first; the profile from probe_hardware.
core::Result<MemoryEstimate> estimate_model_memory(LocalModelManager& manager, std::string_view model_id,
                                                   const ModelParameters& parameters);

}  // namespace kestrune::local_models
