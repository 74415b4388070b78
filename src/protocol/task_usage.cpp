#include "protocol/task_usage.hpp"

#include "core/record_impl.hpp"

namespace kestrune::protocol {

KESTRUNE_RECORD_FIELDS(TaskBudget, max_tokens, max_cost_micros, timeout_ms)
// In the list form the three texts may be left off at the end (absent); kDefault lets the list end
// early for them and changes nothing for the object form, where a missing optional is absent anyway.
KESTRUNE_RECORD_FIELDS(TaskUsage, input_tokens, output_tokens, cost_micros, elapsed_ms,
                       (provider_key, "provider_key", core::json::kDefault), (model_key, "model_key", core::json::kDefault),
                       (pool_key, "pool_key", core::json::kDefault))

nlohmann::json task_budget_json(const TaskBudget& budget) {
    return core::json::to_plain_value(core::json::to_ordered(budget));
}

nlohmann::json task_usage_json(const TaskUsage& usage) {
    return core::json::to_plain_value(core::json::to_ordered(usage));
}

}  // namespace kestrune::protocol
