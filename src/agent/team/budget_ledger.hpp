// The team budget ledger: limits and running totals of what durable team tasks consume, per team,
// agent, provider, model and collaboration pool (totals also per task), and the warnings raised
// when a scope nears a limit. Kept in memory only; every start begins with an empty ledger.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/team/task_record.hpp"
#include "core/record.hpp"
#include "protocol/task_usage.hpp"

namespace kestrune::agent {

// Limits of one scope; absent means no limit. The ratio is kept as a 32-bit float, as given.
struct BudgetLimits {
    std::optional<uint64_t> max_tokens;
    std::optional<uint64_t> max_cost_micros;
    std::optional<float> warning_ratio;

    bool operator==(const BudgetLimits&) const = default;
};
KESTRUNE_RECORD(BudgetLimits)

struct BudgetTotals {
    uint64_t input_tokens = 0;
    uint64_t output_tokens = 0;
    uint64_t cost_micros = 0;

    bool operator==(const BudgetTotals&) const = default;
};
KESTRUNE_RECORD(BudgetTotals)

struct BudgetAlert {
    // "team", "agent {}", "provider {}", "model {}" or "pool {}".
    std::string scope;
    // "tokens" or "cost_micros".
    std::string metric;
    uint64_t projected = 0;
    uint64_t limit = 0;
    // The ratio in force, after clamping.
    float ratio = 0;

    bool operator==(const BudgetAlert&) const = default;
};
KESTRUNE_RECORD(BudgetAlert)

struct BudgetLedger {
    BudgetLimits team_limits;
    std::map<std::string, BudgetLimits> agent_limits;
    std::map<std::string, BudgetLimits> provider_limits;
    std::map<std::string, BudgetLimits> model_limits;  // optional on input
    std::map<std::string, BudgetLimits> pool_limits;   // optional on input
    BudgetTotals team_usage;
    std::map<std::string, BudgetTotals> agent_usage;
    std::map<std::string, BudgetTotals> provider_usage;
    std::map<std::string, BudgetTotals> model_usage;  // optional on input
    std::map<std::string, BudgetTotals> pool_usage;   // optional on input
    std::map<std::string, BudgetTotals> task_usage;
    std::vector<BudgetAlert> alerts;  // optional on input; oldest first

    bool operator==(const BudgetLedger&) const = default;
};
KESTRUNE_RECORD(BudgetLedger)

// The ratio used when a scope sets none.
inline constexpr float kDefaultWarningRatio = 0.8f;

// The ledger as a JSON value (every key; absent limits null; ratios widened to double).
nlohmann::json budget_ledger_json(const BudgetLedger& ledger);

// Nothing when the run keeps the scope within its limits, else "{scope} token budget exceeded:
// {projected} > {max}" or "{scope} cost budget exceeded: {projected} > {max} micros" (tokens are
// tested first). A projected value equal to the limit passes.
std::optional<std::string> check_scope_budget(std::string_view scope, const BudgetLimits& limits,
                                              const BudgetTotals& totals, const protocol::TaskUsage& usage);

// Appends an alert per set limit whose projected total reaches ratio * limit (ratio clamped to
// 0.01..1, default 0.8).
void collect_budget_alerts(std::vector<BudgetAlert>& alerts, std::string_view scope, const BudgetLimits& limits,
                           const BudgetTotals& totals, const protocol::TaskUsage& usage);

// Charges one finished run: checks team, agent, provider, model and pool scopes in that order,
// then records alerts and adds the usage (saturating) to every matching total and to the task's.
// Gives the first failing check's text and leaves the ledger unchanged in that case.
std::optional<std::string> charge_budget_ledger(BudgetLedger& ledger, const AgentTask& task,
                                                const protocol::TaskUsage& usage);

// a + b, stuck at the largest value instead of wrapping.
uint64_t saturating_add(uint64_t a, uint64_t b);

}  // namespace kestrune::agent
