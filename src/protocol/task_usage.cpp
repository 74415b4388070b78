#include "protocol/task_usage.hpp"

#include "core/record_impl.hpp"

namespace kestrune::protocol {

KESTRUNE_RECORD_FIELDS(TaskBudget, max_tokens, max_cost_micros, timeout_ms)
KESTRUNE_RECORD_FIELDS(TaskUsage, input_tokens, output_tokens, cost_micros, elapsed_ms, provider_key, model_key,
                       pool_key)

nlohmann::json task_budget_json(const TaskBudget& budget) {
    return core::json::to_plain_value(core::json::to_ordered(budget));
}

nlohmann::json task_usage_json(const TaskUsage& usage) {
    return core::json::to_plain_value(core::json::to_ordered(usage));
}

}  // namespace kestrune::protocol
