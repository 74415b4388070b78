// The application's one team runtime: the task graph of durable team tasks, the budget ledger and
// the store that keeps the tasks (absent: tasks live in memory only). Lock order for every user:
// the runtime lock (mutex()) first, then the graph lock or the ledger lock, which the methods
// below take themselves. The graph lock is never held across a store call.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/team/budget_ledger.hpp"
#include "agent/team/task_graph.hpp"
#include "agent/team/task_record.hpp"
#include "core/result.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

inline constexpr std::string_view kGraphCycleText = "durable agent task graph contains a dependency cycle";

class TeamRuntime {
public:
    explicit TeamRuntime(std::shared_ptr<db::Pool> store = nullptr);
    TeamRuntime(const TeamRuntime&) = delete;
    TeamRuntime& operator=(const TeamRuntime&) = delete;

    // The runtime lock. Commands and the worker hold it for their whole work on the runtime
    // (store calls included); it is always taken before the graph and ledger locks.
    std::mutex& mutex() const { return runtime_mu_; }
    const std::shared_ptr<db::Pool>& store() const { return store_; }

    // Replaces the graph with one rebuilt from every stored task of every session. Without a
    // store nothing changes. A store error or a cyclic stored graph fails and keeps the held graph.
    core::Status load_task_graph();
    // Reloads (a failed reload is ignored), then gives a copy of the task, or none.
    std::optional<AgentTask> get_durable_task(std::string_view id);
    // Adds a task to the graph and then to the store. Refuses an id the graph holds ("agent task
    // {} already exists") and a task closing a cycle ("adding agent task {} would create a
    // dependency cycle"); a store failure takes the task out of the graph again.
    core::Status add_durable_task(const AgentTask& task);
    // Every task after a reload (whose failure is ignored), stable-sorted by priority then
    // creation time. The caller holds the runtime lock.
    std::vector<AgentTask> team_snapshot_builder();

    // Start-up fill, after interrupted tasks were re-queued in the store: registers every stored
    // task the graph does not hold yet (no cycle test, as the store is the durable truth). Gives
    // how many tasks were registered; without a store, none.
    core::Result<std::size_t> register_stored_tasks();

    // Graph reads and in-place changes, each under the graph lock.
    std::optional<AgentTask> find_task(std::string_view id) const;
    bool contains_task(std::string_view id) const;
    // Applies `change` to the task held under `id`; false when there is none.
    bool update_task(std::string_view id, const std::function<void(AgentTask&)>& change);
    TaskGraph graph_copy() const;

    // The ledger, each under the ledger lock.
    BudgetLedger ledger_copy() const;
    void replace_ledger(BudgetLedger ledger);
    // charge_budget_ledger on the held ledger; the caller holds the runtime lock.
    std::optional<std::string> charge_budget(const AgentTask& task, const protocol::TaskUsage& usage);

private:
    mutable std::mutex runtime_mu_;
    mutable std::mutex graph_mu_;
    TaskGraph graph_;
    mutable std::mutex ledger_mu_;
    BudgetLedger ledger_;
    std::shared_ptr<db::Pool> store_;
};

}  // namespace kestrune::agent
