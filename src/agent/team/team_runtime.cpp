#include "agent/team/team_runtime.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/ignore_error.hpp"
#include "db/pool.hpp"
#include "db/repository/task.hpp"

namespace kestrune::agent {

TeamRuntime::TeamRuntime(std::shared_ptr<db::Pool> store) : store_(std::move(store)) {}

core::Status TeamRuntime::load_task_graph() {
    if (!store_) return core::ok();
    // Read and build without any lock; only the swap happens under the graph lock.
    auto rows = TRY(db::list_agent_tasks(*store_, std::nullopt));
    TaskGraph fresh;
    for (const auto& row : rows) add_task_dependents(fresh, agent_task_from_row(row));
    if (task_graph_has_cycle(fresh)) return core::fail(std::string(kGraphCycleText));
    std::lock_guard lock(graph_mu_);
    std::swap(graph_, fresh);
    return core::ok();
}

std::optional<AgentTask> TeamRuntime::get_durable_task(std::string_view id) {
    // The store is the durable truth; a failed reload leaves the answer to the held graph.
    core::ignore_error(load_task_graph(), "task graph not reloaded; answering from the held graph");
    return find_task(id);
}

core::Status TeamRuntime::add_durable_task(const AgentTask& task) {
    {
        std::lock_guard lock(graph_mu_);
        if (graph_.tasks.contains(task.id)) return core::fail(fmt::format("agent task {} already exists", task.id));
        add_task_dependents(graph_, task);
        if (task_graph_has_cycle(graph_)) {
            remove_graph_task(graph_, task.id);
            return core::fail(fmt::format("adding agent task {} would create a dependency cycle", task.id));
        }
    }
    if (!store_) return core::ok();
    auto stored = db::insert_agent_task(*store_, agent_task_insert_form(task));
    if (!stored) {
        std::lock_guard lock(graph_mu_);
        remove_graph_task(graph_, task.id);
        return stored;
    }
    return core::ok();
}

std::vector<AgentTask> TeamRuntime::team_snapshot_builder() {
    core::ignore_error(load_task_graph(), "task graph not reloaded; answering from the held graph");
    std::vector<AgentTask> tasks;
    {
        std::lock_guard lock(graph_mu_);
        tasks.reserve(graph_.tasks.size());
        for (const auto& [id, task] : graph_.tasks) tasks.push_back(task);
    }
    std::ranges::stable_sort(tasks, [](const AgentTask& a, const AgentTask& b) {
        if (a.priority != b.priority) return a.priority < b.priority;
        return a.created_at_ms < b.created_at_ms;
    });
    return tasks;
}

core::Result<std::size_t> TeamRuntime::register_stored_tasks() {
    if (!store_) return std::size_t{0};
    auto rows = TRY(db::list_agent_tasks(*store_, std::nullopt));
    std::size_t added = 0;
    std::lock_guard lock(graph_mu_);
    for (const auto& row : rows) {
        if (graph_.tasks.contains(row.id)) continue;
        add_task_dependents(graph_, agent_task_from_row(row));
        ++added;
    }
    return added;
}

std::optional<AgentTask> TeamRuntime::find_task(std::string_view id) const {
    std::lock_guard lock(graph_mu_);
    auto it = graph_.tasks.find(std::string(id));
    if (it == graph_.tasks.end()) return std::nullopt;
    return it->second;
}

bool TeamRuntime::contains_task(std::string_view id) const {
    std::lock_guard lock(graph_mu_);
    return graph_.tasks.contains(std::string(id));
}

bool TeamRuntime::update_task(std::string_view id, const std::function<void(AgentTask&)>& change) {
    std::lock_guard lock(graph_mu_);
    auto it = graph_.tasks.find(std::string(id));
    if (it == graph_.tasks.end()) return false;
    change(it->second);
    return true;
}

TaskGraph TeamRuntime::graph_copy() const {
    std::lock_guard lock(graph_mu_);
    return graph_;
}

BudgetLedger TeamRuntime::ledger_copy() const {
    std::lock_guard lock(ledger_mu_);
    return ledger_;
}

void TeamRuntime::replace_ledger(BudgetLedger ledger) {
    std::lock_guard lock(ledger_mu_);
    ledger_ = std::move(ledger);
}

std::optional<std::string> TeamRuntime::charge_budget(const AgentTask& task, const protocol::TaskUsage& usage) {
    std::lock_guard lock(ledger_mu_);
    return charge_budget_ledger(ledger_, task, usage);
}

}  // namespace kestrune::agent
