// The application's one team runtime: the task graph of durable team tasks, the running set (ids
// claimed and not yet finished, at most kTeamConcurrencyLimit), the cancellation token of each
// claimed task, the budget ledger and the store that keeps the tasks (absent: tasks live in memory
// only). Lock order for every user: the runtime lock (mutex()) first; the methods below take the
// member locks themselves, in these orders only: graph then running set (selection), tokens then
// running set (claim, release); the graph lock is taken alone otherwise and never held across a
// store call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/team/budget_ledger.hpp"
#include "agent/team/task_graph.hpp"
#include "agent/team/task_record.hpp"
#include "core/cancel.hpp"
#include "core/result.hpp"

namespace kestrune::db {
class Pool;
class StoreChangeWatch;
}

namespace kestrune::agent {

inline constexpr std::string_view kGraphCycleText = "durable agent task graph contains a dependency cycle";
// The most durable team tasks that run at once, for all sessions together.
inline constexpr std::size_t kTeamConcurrencyLimit = 5;

// Pending or queued, and every dependency either completed in the graph or not in the graph.
bool task_is_ready(const TaskGraph& graph, const AgentTask& task);

class TeamRuntime {
public:
    explicit TeamRuntime(std::shared_ptr<db::Pool> store = nullptr);
    ~TeamRuntime();
    TeamRuntime(const TeamRuntime&) = delete;
    TeamRuntime& operator=(const TeamRuntime&) = delete;

    // The runtime lock. Commands and the worker hold it for their whole work on the runtime
    // (store calls included); it is always taken before the graph and ledger locks.
    std::mutex& mutex() const { return runtime_mu_; }
    const std::shared_ptr<db::Pool>& store() const { return store_; }

    // Brings the graph to what the store holds for every stored task of every session. Without a
    // store nothing changes. A store error or a cyclic stored graph fails and keeps the held graph.
    // A row that does not decode is left out (and logged once while it stays unreadable), so one
    // bad row never freezes the graph. When nothing was committed to the store since the last
    // successful load (the store's data version, read on a connection of the runtime's own, is
    // unchanged) the held graph is kept as it is: an idle store costs no reading. Otherwise only
    // the rows written since the last load are read (found by their write times), unless the held
    // graph was never checked against the whole store or most rows changed: then every row is.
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

    // Takes back the tasks one command added (newest last in `ids`): their rows are deleted in
    // one transaction, then they leave the graph newest first, so every dependents list reads as
    // it did before. A store failure changes nothing. The caller holds the runtime lock.
    core::Status take_back_tasks(const std::vector<std::string>& ids);

    // ---- runs (the caller holds the runtime lock)

    // The worker's selection: the ready tasks not in the running set, stable-sorted by priority
    // (ascending), at most as many as there are free places under the limit.
    std::vector<std::string> select_ready_tasks() const;
    // Claims a task: the store row moves from queued to running (when its stored dependencies are
    // completed), then the id joins the running set with a new token, then the graph copy reads
    // running. No token when the store refuses the row, or when the running set is full (the row
    // is then put back to "queued"). A store error is returned.
    core::Result<std::optional<core::CancellationToken>> claim_team_task(std::string_view id);
    // A finishing run gives its place back: the id's token and running entry go, but only while
    // the token kept under the id is this run's. False (nothing changed) when a command or an exit
    // took the run away meanwhile: the run must then settle nothing.
    bool release_run(std::string_view id, const core::CancellationToken& token);
    // Takes the run of a task away (token and running entry) and gives its token, for the caller
    // to cancel; none when the task has no run.
    std::optional<core::CancellationToken> take_run(std::string_view id);
    // Takes every run away at once (a clean exit) and gives their tokens.
    std::vector<core::CancellationToken> take_all_runs();
    std::vector<std::string> running_ids() const;
    std::size_t concurrency_limit() const { return kTeamConcurrencyLimit; }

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
    core::Status load_whole_graph(std::optional<int64_t> version);
    core::Status load_changed_tasks(std::optional<int64_t> version);
    // Logs the rows newly unreadable among `skipped` and keeps `unreadable` as the list of those
    // currently left out (graph lock).
    void note_unreadable(std::vector<std::string> unreadable,
                         const std::vector<std::pair<std::string, std::string>>& skipped);
    // Marks a change of the graph or of the running set (the caller holds the lock of what it
    // changed), so a selection that found nothing to start is made again.
    void touch() { ++generation_; }

    mutable std::mutex runtime_mu_;
    mutable std::mutex graph_mu_;
    TaskGraph graph_;
    // Ids of unreadable rows already logged, so a pass every 250 ms does not repeat the warning.
    std::vector<std::string> reported_unreadable_;
    // The store version the held graph was rebuilt from (graph lock).
    std::unique_ptr<db::StoreChangeWatch> watch_;
    std::optional<int64_t> loaded_version_;
    // Set by a whole load that found no cycle; cleared when tasks join without a check (the
    // start-up fill). While clear, loads read every row and adding a task checks the whole graph.
    bool graph_checked_ = false;
    // The write time of every stored task as last read (the unreadable rows' too), and the newest
    // of them: rows at or after it are read again, as a second write within that millisecond
    // leaves the time as it was (graph lock).
    std::unordered_map<std::string, std::optional<int64_t>> stamps_;
    std::optional<int64_t> newest_stamp_;
    // Bumped by every change of the graph or the running set; the selection remembers the value
    // at which it last found nothing ready (both under the graph and running locks).
    std::atomic<uint64_t> generation_{1};
    mutable uint64_t idle_generation_ = 0;
    mutable std::mutex tokens_mu_;
    std::unordered_map<std::string, core::CancellationToken> tokens_;
    mutable std::mutex running_mu_;
    std::unordered_set<std::string> running_;
    mutable std::mutex ledger_mu_;
    BudgetLedger ledger_;
    std::shared_ptr<db::Pool> store_;
};

}  // namespace kestrune::agent
