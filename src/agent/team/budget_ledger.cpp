#include "agent/team/budget_ledger.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "core/record_impl.hpp"

namespace kestrune::agent {

KESTRUNE_RECORD_FIELDS(BudgetLimits, max_tokens, max_cost_micros, warning_ratio)
KESTRUNE_RECORD_FIELDS(BudgetTotals, input_tokens, output_tokens, cost_micros)
KESTRUNE_RECORD_FIELDS(BudgetAlert, scope, metric, projected, limit, ratio)
KESTRUNE_RECORD_FIELDS(BudgetLedger, team_limits, agent_limits, provider_limits,
                       (model_limits, "model_limits", core::json::kDefault),
                       (pool_limits, "pool_limits", core::json::kDefault), team_usage, agent_usage, provider_usage,
                       (model_usage, "model_usage", core::json::kDefault),
                       (pool_usage, "pool_usage", core::json::kDefault), task_usage,
                       (alerts, "alerts", core::json::kDefault))

namespace {

struct LedgerProjection {
    uint64_t tokens = 0;
    uint64_t cost = 0;
};

LedgerProjection ledger_project(const BudgetTotals& totals, const protocol::TaskUsage& usage) {
    LedgerProjection p;
    p.tokens = saturating_add(saturating_add(totals.input_tokens, totals.output_tokens),
                              saturating_add(usage.input_tokens, usage.output_tokens));
    p.cost = saturating_add(totals.cost_micros, usage.cost_micros);
    return p;
}

void ledger_add_usage(BudgetTotals& totals, const protocol::TaskUsage& usage) {
    totals.input_tokens = saturating_add(totals.input_tokens, usage.input_tokens);
    totals.output_tokens = saturating_add(totals.output_tokens, usage.output_tokens);
    totals.cost_micros = saturating_add(totals.cost_micros, usage.cost_micros);
}

// One scope the charge looks at: its label, limits and the totals before the run.
struct LedgerScope {
    std::string label;
    const BudgetLimits* limits;
    BudgetTotals totals;
};

BudgetTotals ledger_totals_of(const std::map<std::string, BudgetTotals>& usage, const std::string& key) {
    auto it = usage.find(key);
    return it == usage.end() ? BudgetTotals{} : it->second;
}

void ledger_keyed_scope(std::vector<LedgerScope>& scopes, std::string_view kind, const std::optional<std::string>& key,
                        const std::map<std::string, BudgetLimits>& limits,
                        const std::map<std::string, BudgetTotals>& usage) {
    if (!key) return;
    auto it = limits.find(*key);
    if (it == limits.end()) return;
    scopes.push_back(LedgerScope{fmt::format("{} {}", kind, *key), &it->second, ledger_totals_of(usage, *key)});
}

}  // namespace

uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<uint64_t>::max();
    return sum;
}

nlohmann::json budget_ledger_json(const BudgetLedger& ledger) {
    return core::json::to_plain_value(core::json::to_ordered(ledger));
}

std::optional<std::string> check_scope_budget(std::string_view scope, const BudgetLimits& limits,
                                              const BudgetTotals& totals, const protocol::TaskUsage& usage) {
    const auto p = ledger_project(totals, usage);
    if (limits.max_tokens && p.tokens > *limits.max_tokens)
        return fmt::format("{} token budget exceeded: {} > {}", scope, p.tokens, *limits.max_tokens);
    if (limits.max_cost_micros && p.cost > *limits.max_cost_micros)
        return fmt::format("{} cost budget exceeded: {} > {} micros", scope, p.cost, *limits.max_cost_micros);
    return std::nullopt;
}

void collect_budget_alerts(std::vector<BudgetAlert>& alerts, std::string_view scope, const BudgetLimits& limits,
                           const BudgetTotals& totals, const protocol::TaskUsage& usage) {
    float ratio = limits.warning_ratio.value_or(kDefaultWarningRatio);
    // A NaN ratio compares false both ways; treat it as the floor so the clamp still yields a number.
    if (!(ratio >= 0.01f)) ratio = 0.01f;
    if (ratio > 1.0f) ratio = 1.0f;
    const auto p = ledger_project(totals, usage);
    const double factor = static_cast<double>(ratio);
    if (limits.max_tokens && static_cast<double>(p.tokens) >= factor * static_cast<double>(*limits.max_tokens)) {
        alerts.push_back(BudgetAlert{std::string(scope), "tokens", p.tokens, *limits.max_tokens, ratio});
    }
    if (limits.max_cost_micros &&
        static_cast<double>(p.cost) >= factor * static_cast<double>(*limits.max_cost_micros)) {
        alerts.push_back(BudgetAlert{std::string(scope), "cost_micros", p.cost, *limits.max_cost_micros, ratio});
    }
}

std::optional<std::string> charge_budget_ledger(BudgetLedger& ledger, const AgentTask& task,
                                                const protocol::TaskUsage& usage) {
    const std::string& agent_key = task.assignee_agent_id;
    std::vector<LedgerScope> scopes;
    scopes.push_back(LedgerScope{"team", &ledger.team_limits, ledger.team_usage});
    if (auto it = ledger.agent_limits.find(agent_key); it != ledger.agent_limits.end())
        scopes.push_back(LedgerScope{fmt::format("agent {}", agent_key), &it->second,
                                     ledger_totals_of(ledger.agent_usage, agent_key)});
    ledger_keyed_scope(scopes, "provider", usage.provider_key, ledger.provider_limits, ledger.provider_usage);
    ledger_keyed_scope(scopes, "model", usage.model_key, ledger.model_limits, ledger.model_usage);
    ledger_keyed_scope(scopes, "pool", usage.pool_key, ledger.pool_limits, ledger.pool_usage);

    for (const auto& scope : scopes) {
        if (auto exceeded = check_scope_budget(scope.label, *scope.limits, scope.totals, usage)) return exceeded;
    }
    for (const auto& scope : scopes)
        collect_budget_alerts(ledger.alerts, scope.label, *scope.limits, scope.totals, usage);

    ledger_add_usage(ledger.team_usage, usage);
    ledger_add_usage(ledger.agent_usage[agent_key], usage);
    if (usage.provider_key) ledger_add_usage(ledger.provider_usage[*usage.provider_key], usage);
    if (usage.model_key) ledger_add_usage(ledger.model_usage[*usage.model_key], usage);
    if (usage.pool_key) ledger_add_usage(ledger.pool_usage[*usage.pool_key], usage);
    ledger_add_usage(ledger.task_usage[task.id], usage);
    return std::nullopt;
}

}  // namespace kestrune::agent
