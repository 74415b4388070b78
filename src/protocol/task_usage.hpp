// The budget and the measured usage of a delegated or team task. Both travel inside a task's
// JSON form and its runner metadata; unset limits and unknown keys are null.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"

namespace kestrune::protocol {

// Limits of one task; an absent limit is not enforced.
struct TaskBudget {
    std::optional<uint64_t> max_tokens;
    std::optional<uint64_t> max_cost_micros;
    std::optional<uint64_t> timeout_ms;

    bool operator==(const TaskBudget&) const = default;
};
KESTRUNE_RECORD(TaskBudget)

// What a task consumed, and on which provider, model and collaboration pool it ran.
struct TaskUsage {
    uint64_t input_tokens = 0;
    uint64_t output_tokens = 0;
    uint64_t cost_micros = 0;
    uint64_t elapsed_ms = 0;
    std::optional<std::string> provider_key;
    std::optional<std::string> model_key;
    std::optional<std::string> pool_key;

    bool operator==(const TaskUsage&) const = default;
};
KESTRUNE_RECORD(TaskUsage)

// JSON objects with every key; absent values as null. Keys in ascending byte order (plain JSON
// objects), as the task's JSON form carries them.
nlohmann::json task_budget_json(const TaskBudget& budget);
nlohmann::json task_usage_json(const TaskUsage& usage);

}  // namespace kestrune::protocol
