/*
 * Pins how a team's token and cost budgets are charged: a usage is added to the present totals of
 * each scope it touches, the sums are compared with the limits, and the totals change only when no
 * scope refuses. The same sums give warnings, which the ledger keeps beside the totals. Scope
 * checks and warnings are tested alone first, then through charge_budget_ledger, and the ledger's
 * JSON form is checked in both directions. Sums stop at the largest 64-bit value instead of
 * wrapping.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>

#include "agent/team/budget_ledger.hpp"
#include "core/json.hpp"

namespace kestrune::agent {
namespace {

using nlohmann::json;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The provider, model and pool keys stay unset, so such a usage counts only for the team, the
// agent and the task unless a test fills them in.
protocol::TaskUsage ledger_usage(uint64_t in, uint64_t out, uint64_t cost = 0) {
    protocol::TaskUsage u;
    u.input_tokens = in;
    u.output_tokens = out;
    u.cost_micros = cost;
    return u;
}

AgentTask ledger_task(std::string id, std::string agent) {
    AgentTask t;
    t.id = std::move(id);
    t.assignee_agent_id = std::move(agent);
    return t;
}

TEST(TeamBudgetLedger, CheckScopeBudgetTexts) {
    struct Case {
        const char* name;
        // Given by position as tokens, cost in micros and warning ratio; an empty token or cost
        // limit sets no bound.
        BudgetLimits limits;
        BudgetTotals totals;
        protocol::TaskUsage usage;
        std::optional<std::string> want;
    };
    // Tokens are input plus output, totals and usage together: 600 + 300 + 50 + 50 = 1000 passes
    // at the limit, one more is refused. In the saturated case kMax + 5 + 1 + 1 stays at kMax;
    // wrapped round it would be 6 and pass.
    const Case cases[] = {
        {"equal to the limit passes", {1000, {}, {}}, {600, 300, 0}, ledger_usage(50, 50), std::nullopt},
        {"one over", {1000, {}, {}}, {600, 300, 0}, ledger_usage(50, 51), "team token budget exceeded: 1001 > 1000"},
        {"tokens reported before cost",
         {10, 10, {}},
         {},
         ledger_usage(20, 0, 20),
         "team token budget exceeded: 20 > 10"},
        {"cost", {{}, 100, {}}, {0, 0, 90}, ledger_usage(1, 1, 11), "team cost budget exceeded: 101 > 100 micros"},
        {"no limits", {}, {kMax, kMax, kMax}, ledger_usage(kMax, kMax, kMax), std::nullopt},
        {"saturated projection still compares",
         {kMax - 1, {}, {}},
         {kMax, 5, 0},
         ledger_usage(1, 1),
         "team token budget exceeded: 18446744073709551615 > 18446744073709551614"},
        {"saturated equal to max passes", {kMax, kMax, {}}, {kMax, kMax, kMax}, ledger_usage(kMax, 1, 7), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_scope_budget("team", c.limits, c.totals, c.usage), c.want) << c.name;
    }
}

// The ratio is clamped to between 0.01 and 1 and keeps its float error. 0.8f is really
// 0.800000011920929, so 800 of 1000 is just below it and 801 warns; 0.01f is slightly under 0.01,
// so 10 of 1000 warns.
TEST(TeamBudgetLedger, AlertsUseClampedFloatRatio) {
    struct Case {
        const char* name;
        BudgetLimits limits;
        uint64_t projected_cost;
        std::vector<BudgetAlert> want;
    };
    const Case cases[] = {
        {"default ratio, 800 is below", {{}, 1000, {}}, 800, {}},
        {"default ratio, 801 alerts", {{}, 1000, {}}, 801, {{"team", "cost_micros", 801, 1000, 0.8f}}},
        {"zero behaves as 0.01", {{}, 1000, 0.0f}, 10, {{"team", "cost_micros", 10, 1000, 0.01f}}},
        {"negative behaves as 0.01", {{}, 1000, -2.0f}, 9, {}},
        {"five behaves as 1", {{}, 1000, 5.0f}, 1000, {{"team", "cost_micros", 1000, 1000, 1.0f}}},
        {"five below the limit", {{}, 1000, 5.0f}, 999, {}},
    };
    for (const auto& c : cases) {
        std::vector<BudgetAlert> alerts;
        collect_budget_alerts(alerts, "team", c.limits, BudgetTotals{}, ledger_usage(0, 0, c.projected_cost));
        EXPECT_EQ(alerts, c.want) << c.name;
    }
    // Both metrics in one call, tokens first.
    std::vector<BudgetAlert> both;
    // Tokens 40 + 0 + 10 + 0 and cost 40 + 10 both project to 50 of 100, exactly the ratio of 0.5,
    // which is enough to warn.
    collect_budget_alerts(both, "agent a", BudgetLimits{100, 100, 0.5f}, BudgetTotals{40, 0, 40},
                          ledger_usage(10, 0, 10));
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].metric, "tokens");
    EXPECT_EQ(both[1].metric, "cost_micros");
    EXPECT_EQ(both[1].scope, "agent a");
}

TEST(TeamBudgetLedger, AlertJsonWidensTheFloat) {
    BudgetLedger ledger;
    ledger.alerts.push_back(BudgetAlert{"team", "cost_micros", 801, 1000, kDefaultWarningRatio});
    ledger.alerts.push_back(BudgetAlert{"team", "tokens", 1, 1, 0.01f});
    auto text = core::json::dump(budget_ledger_json(ledger));
    // The float is written with the digits of its double value, not as 0.8. The literal also
    // relies on the keys coming out sorted.
    EXPECT_NE(
        text.find(R"({"limit":1000,"metric":"cost_micros","projected":801,"ratio":0.800000011920929,"scope":"team"})"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("ratio":0.009999999776482582)"), std::string::npos) << text;
}

TEST(TeamBudgetLedger, ChargeChecksScopesInOrderAndLeavesLedgerUnchangedOnFailure) {
    BudgetLedger ledger;
    ledger.team_limits.max_tokens = 1000;
    ledger.agent_limits["a"] = BudgetLimits{{}, 50, {}};
    ledger.provider_limits["openai"] = BudgetLimits{10, {}, {}};
    ledger.model_limits["gpt"] = BudgetLimits{5, {}, {}};
    ledger.pool_limits["p1"] = BudgetLimits{1, {}, {}};
    ledger.team_usage = BudgetTotals{100, 100, 0};
    const BudgetLedger before = ledger;

    struct Case {
        const char* name;
        protocol::TaskUsage usage;
        std::string want;
    };
    auto with_keys = [](protocol::TaskUsage u, std::optional<std::string> provider, std::optional<std::string> model,
                        std::optional<std::string> pool) {
        u.provider_key = std::move(provider);
        u.model_key = std::move(model);
        u.pool_key = std::move(pool);
        return u;
    };
    // The first case breaks all five limits and must name the team: 100 + 100 + 900 = 1100 tokens
    // against 1000. Later cases use amounts the earlier scopes accept, or leave their keys unset,
    // so each shows the next scope in the order team, agent, provider, model, pool.
    const Case cases[] = {
        {"team first", with_keys(ledger_usage(900, 0, 100), "openai", "gpt", "p1"),
         "team token budget exceeded: 1100 > 1000"},
        {"agent against zero totals", with_keys(ledger_usage(1, 0, 51), "openai", "gpt", "p1"),
         "agent a cost budget exceeded: 51 > 50 micros"},
        {"provider", with_keys(ledger_usage(11, 0), "openai", "gpt", "p1"),
         "provider openai token budget exceeded: 11 > 10"},
        {"model", with_keys(ledger_usage(6, 0), std::nullopt, "gpt", "p1"), "model gpt token budget exceeded: 6 > 5"},
        {"pool", with_keys(ledger_usage(2, 0), std::nullopt, std::nullopt, "p1"),
         "pool p1 token budget exceeded: 2 > 1"},
    };
    for (const auto& c : cases) {
        auto failed = charge_budget_ledger(ledger, ledger_task("t1", "a"), c.usage);
        EXPECT_EQ(failed, std::optional<std::string>(c.want)) << c.name;
        // The cases share one ledger, so a refusal that left a partial charge behind would also
        // shift the sums of the cases after it.
        EXPECT_EQ(ledger, before) << c.name;
    }

    // A provider limit is ignored for a run without a provider key.
    auto ok = charge_budget_ledger(ledger, ledger_task("t1", "a"), ledger_usage(20, 0, 5));
    EXPECT_EQ(ok, std::nullopt);
    EXPECT_EQ(ledger.team_usage, (BudgetTotals{120, 100, 5}));
    EXPECT_EQ(ledger.agent_usage.at("a"), (BudgetTotals{20, 0, 5}));
    EXPECT_EQ(ledger.task_usage.at("t1"), (BudgetTotals{20, 0, 5}));
    // Without the keys no entry is made, not even one with zero totals.
    EXPECT_TRUE(ledger.provider_usage.empty());
    EXPECT_TRUE(ledger.model_usage.empty());
    EXPECT_TRUE(ledger.pool_usage.empty());
}

TEST(TeamBudgetLedger, ChargeAddsEverywhereSaturatesAndRepeatsAlerts) {
    BudgetLedger ledger;
    ledger.team_limits = BudgetLimits{{}, 1000, {}};
    ledger.team_usage = BudgetTotals{kMax - 1, 3, 790};
    auto usage = ledger_usage(5, 2, 11);
    usage.provider_key = "openai";
    usage.model_key = "gpt";
    usage.pool_key = "p1";
    ASSERT_EQ(charge_budget_ledger(ledger, ledger_task("t", ""), usage), std::nullopt);
    // kMax - 1 + 5 stops at kMax. The cost 790 + 11 = 801 is past 0.8 of 1000, so an alert is
    // stored, yet the charge still succeeds.
    EXPECT_EQ(ledger.team_usage, (BudgetTotals{kMax, 5, 801}));
    EXPECT_EQ(ledger.agent_usage.at(""), (BudgetTotals{5, 2, 11}));  // an empty agent key is still counted
    EXPECT_EQ(ledger.provider_usage.at("openai"), (BudgetTotals{5, 2, 11}));
    EXPECT_EQ(ledger.model_usage.at("gpt"), (BudgetTotals{5, 2, 11}));
    EXPECT_EQ(ledger.pool_usage.at("p1"), (BudgetTotals{5, 2, 11}));
    ASSERT_EQ(ledger.alerts.size(), 1u);
    EXPECT_EQ(ledger.alerts[0], (BudgetAlert{"team", "cost_micros", 801, 1000, 0.8f}));

    ASSERT_EQ(charge_budget_ledger(ledger, ledger_task("t", ""), ledger_usage(0, 0, 1)), std::nullopt);
    // Alerts are not merged: the next charge, 801 + 1 = 802, is still past the ratio and adds a
    // second one.
    ASSERT_EQ(ledger.alerts.size(), 2u);
    EXPECT_EQ(ledger.alerts[1].projected, 802u);
    EXPECT_EQ(ledger.task_usage.at("t"), (BudgetTotals{5, 2, 12}));
    EXPECT_EQ(saturating_add(kMax, kMax), kMax);
    EXPECT_EQ(saturating_add(2, 3), 5u);
}

TEST(TeamBudgetLedger, DecodesWithDefaultsAndRefusesMissingRequired) {
    // model_limits, pool_limits and alerts are absent and decode as empty, while task_usage must
    // be present. The ratio 5 is kept as given, since decoding does not clamp it.
    const json minimal = json::parse(R"({
        "team_limits": {"warning_ratio": 5}, "agent_limits": {"a": {"max_tokens": 3}}, "provider_limits": {},
        "team_usage": {"input_tokens": 1, "output_tokens": 2, "cost_micros": 3}, "agent_usage": {},
        "provider_usage": {}, "task_usage": {}, "extra": true})");
    auto ledger = core::json::from_value<BudgetLedger>(minimal);
    ASSERT_TRUE(ledger) << ledger.error().full_text();
    EXPECT_EQ(ledger->team_limits.warning_ratio, std::optional<float>(5.0f));
    EXPECT_EQ(ledger->agent_limits.at("a").max_tokens, std::optional<uint64_t>(3));
    EXPECT_TRUE(ledger->model_limits.empty() && ledger->pool_limits.empty() && ledger->alerts.empty());

    // Each change spoils one thing in a fresh copy of the valid ledger. An empty text means only
    // the refusal is checked, not its wording.
    const std::pair<std::function<void(json&)>, std::string> cases[] = {
        {[](json& j) { j.erase("task_usage"); }, "missing field `task_usage`"},
        {[](json& j) { j["team_usage"]["cost_micros"] = -1; }, ""},
        {[](json& j) { j["team_usage"]["cost_micros"] = 1.5; }, ""},
        {[](json& j) { j["team_limits"]["warning_ratio"] = "high"; }, ""},
        {[](json& j) {
             j["alerts"] = json::array({json::object({{"scope", "team"}})});
         },
         "missing field `metric`"},
    };
    for (const auto& [change, want] : cases) {
        json bad = minimal;
        change(bad);
        auto refused = core::json::from_value<BudgetLedger>(bad);
        ASSERT_FALSE(refused) << core::json::dump(bad);
        if (!want.empty()) {
            EXPECT_EQ(refused.error().full_text(), want);
        }
    }
}

}  // namespace
}  // namespace kestrune::agent
