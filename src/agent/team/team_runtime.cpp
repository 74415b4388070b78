/*
 * Keeps an in-memory graph of team tasks in step with the stored rows and controls which tasks may
 * run. A load compares the store's version with the last one seen, then either rebuilds the graph
 * or patches in the rows whose write times moved; a failed load leaves the held graph as it was. A
 * run goes from select_ready_tasks to claim_team_task, which hands out a cancellation token, and
 * ends through release_run, unless take_run or take_all_runs took it away first. Changes to the
 * graph or the running set bump a generation counter, which lets an idle selection return without
 * walking the tasks. Separate mutexes guard the graph, tokens, running set and ledger, so the
 * order in which they are taken matters.
 */
#include "agent/team/team_runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/ignore_error.hpp"
#include "core/log.hpp"
#include "db/change_watch.hpp"
#include "db/pool.hpp"
#include "db/repository/task.hpp"

namespace kestrune::agent {
namespace {
constexpr std::string_view kTeamLogTarget = "kestrune_agent::team";
}  // namespace

bool task_is_ready(const TaskGraph& graph, const AgentTask& task) {
    if (task.status != AgentTaskStatus::Pending && task.status != AgentTaskStatus::Queued) return false;
    return std::ranges::all_of(task.dependencies, [&](const std::string& dependency) {
        auto it = graph.tasks.find(dependency);
        // A dependency that the graph does not hold counts as met, so a deleted task cannot block
        // others forever. One that is held blocks in every status but Completed. With no
        // dependencies at all, all_of is true and the task is ready at once.
        return it == graph.tasks.end() || it->second.status == AgentTaskStatus::Completed;
    });
}

TeamRuntime::TeamRuntime(std::shared_ptr<db::Pool> store) : store_(std::move(store)) {
    // Tests store_, not the parameter, which has been moved from. Without a store watch_ stays
    // null, so load_task_graph must return before it reaches the watch.
    if (store_) watch_ = std::make_unique<db::StoreChangeWatch>(store_->path());
}

// Defined here because the header only forward-declares StoreChangeWatch, and unique_ptr needs the
// complete type to delete it.
TeamRuntime::~TeamRuntime() = default;

core::Status TeamRuntime::load_task_graph() {
    if (!store_) return core::ok();
    // Read before the rows: a commit made while they are read changes the version again, so the
    // next call reads once more. A watch that cannot answer only costs the shortcut.
    std::optional<int64_t> version;
    if (auto seen = watch_->version()) version = *seen;
    bool checked = false;
    {
        std::lock_guard lock(graph_mu_);
        // The test of version itself matters: two empty optionals compare equal, so without it a
        // watch that failed twice would pass for an unchanged store.
        if (version && loaded_version_ == version) return core::ok();
        checked = graph_checked_;
    }
    // The graph lock is released by now. Both loaders take graph_mu_ themselves, and a std::mutex
    // locked twice by one thread would deadlock.
    if (!checked) return load_whole_graph(version);
    return load_changed_tasks(version);
}

void TeamRuntime::note_unreadable(std::vector<std::string> unreadable,
                                  const std::vector<std::pair<std::string, std::string>>& skipped) {
    // The comparison depends on order. The same ids in another order only run the loop below,
    // which still warns for none of them.
    if (unreadable == reported_unreadable_) return;
    for (const auto& [id, error] : skipped) {
        if (std::ranges::find(reported_unreadable_, id) != reported_unreadable_.end()) continue;
        core::log::warn(kTeamLogTarget, "durable team task left out of the task graph: its row is unreadable",
                        {{"task_id", id}, {"error", error}});
    }
    // Replaces the list instead of adding to it, so a row that became readable and later fails
    // again is logged again.
    reported_unreadable_ = std::move(unreadable);
}

core::Status TeamRuntime::load_whole_graph(std::optional<int64_t> version) {
    // Read and build without any lock; only the swap happens under the graph lock.
    auto listed = TRY(db::list_readable_agent_tasks(*store_));
    TaskGraph fresh;
    std::unordered_map<std::string, std::optional<int64_t>> stamps;
    stamps.reserve(listed.rows.size() + listed.skipped.size());
    std::optional<int64_t> newest;
    for (const auto& row : listed.rows) {
        add_task_dependents(fresh, agent_task_from_row(row));
        stamps.insert_or_assign(row.id, row.updated_at_ms);
        // value_or supplies the row's own time for the first row, so newest stays empty only when
        // no row was readable.
        newest = std::max(newest.value_or(row.updated_at_ms), row.updated_at_ms);
    }
    // Fails before any member is touched, so the held graph, its stamps and loaded_version_ stay
    // together and the next load tries again.
    if (task_graph_has_cycle(fresh)) return core::fail(std::string(kGraphCycleText));
    std::vector<std::string> unreadable;
    for (const auto& [id, error] : listed.skipped) {
        unreadable.push_back(id);
        // An empty stamp never counts as unchanged in load_changed_tasks, so an unreadable row is
        // fetched again whenever the store's version moves.
        stamps.insert_or_assign(id, std::nullopt);
    }
    std::lock_guard lock(graph_mu_);
    note_unreadable(std::move(unreadable), listed.skipped);
    // The old graph ends up in fresh, which was declared before the lock and so is destroyed after
    // the lock is released. Freeing a large graph does not hold up other readers.
    std::swap(graph_, fresh);
    stamps_ = std::move(stamps);
    newest_stamp_ = newest;
    graph_checked_ = true;
    loaded_version_ = version;
    touch();
    return core::ok();
}

core::Status TeamRuntime::load_changed_tasks(std::optional<int64_t> version) {
    const auto stored = TRY(db::list_agent_task_stamps(*store_));
    std::vector<std::string> changed;
    std::vector<std::string> gone;
    std::optional<int64_t> newest;
    {
        std::lock_guard lock(graph_mu_);
        std::unordered_set<std::string_view> present;
        present.reserve(stored.size());
        for (const auto& stamp : stored) {
            present.insert(stamp.id);
            if (stamp.updated_at_ms) newest = std::max(newest.value_or(*stamp.updated_at_ms), *stamp.updated_at_ms);
            auto held = stamps_.find(stamp.id);
            // A row is skipped only if its time is unchanged and strictly older than the newest
            // one known. With newest_stamp_ at 1000, an unchanged row at 990 is skipped, while one
            // at 1000 is read again because a second write in that millisecond would not show.
            const bool same = held != stamps_.end() && held->second && stamp.updated_at_ms &&
                              *held->second == *stamp.updated_at_ms && newest_stamp_ &&
                              *stamp.updated_at_ms < *newest_stamp_;
            if (!same) changed.push_back(stamp.id);
        }
        for (const auto& [id, stamp] : stamps_) {
            if (!present.contains(id)) gone.push_back(id);
        }
        // Catches tasks held without a stamp, such as one whose stamp add_durable_task erased and
        // whose row has since been deleted. The stamps_ loop cannot see them, and skipping stamped
        // ids here keeps each id in gone once.
        for (const auto& [id, task] : graph_.tasks) {
            if (!present.contains(id) && !stamps_.contains(id)) gone.push_back(id);
        }
    }
    // Reading most rows one by one costs more than reading them all at once.
    if (changed.size() > stored.size() / 2) return load_whole_graph(version);
    // An id returned neither as a row nor as skipped loses its task and its stamp below, so it
    // ends up as if it had been listed in gone.
    auto fetched = TRY(db::get_readable_agent_tasks(*store_, changed));

    std::lock_guard lock(graph_mu_);
    // What every changed id held before, so a change that closes a cycle is undone whole.
    std::vector<std::pair<std::string, std::optional<AgentTask>>> before;
    auto take_out = [&](const std::string& id) {
        auto it = graph_.tasks.find(id);
        before.emplace_back(id, it == graph_.tasks.end() ? std::nullopt : std::optional<AgentTask>(it->second));
        remove_graph_task(graph_, id);
    };
    // gone and changed share no id, as one holds ids absent from the store's list and the other
    // ids present in it. Each id therefore enters before once, with its true old state.
    for (const auto& id : gone) take_out(id);
    for (const auto& id : changed) take_out(id);
    // Keys and pointers refer into before, so before must not grow from here on.
    std::unordered_map<std::string_view, const AgentTask*> previous;
    for (const auto& [id, task] : before) {
        if (task) previous.emplace(id, &*task);
    }
    std::vector<std::string> to_check;
    for (const auto& row : fetched.rows) {
        AgentTask task = agent_task_from_row(row);
        // Only a task whose edges are new can close a cycle.
        auto held = previous.find(row.id);
        if (held == previous.end() || held->second->dependencies != task.dependencies) to_check.push_back(row.id);
        add_task_dependents(graph_, task);
    }
    // Runs after every fetched row is in, because a cycle may need several new edges: if A now
    // depends on B and B on A, neither row closes it alone.
    const bool cycle = std::ranges::any_of(to_check, [&](const std::string& id) { return task_on_cycle(graph_, id); });
    if (cycle) {
        // The new copies leave before the old ones return, and the old ones go back in reverse
        // order of removal. Stamps and loaded_version_ are untouched, so the next load meets the
        // same changes again.
        for (const auto& row : fetched.rows) remove_graph_task(graph_, row.id);
        for (auto it = before.rbegin(); it != before.rend(); ++it) {
            if (it->second) add_task_dependents(graph_, *it->second);
        }
        return core::fail(std::string(kGraphCycleText));
    }

    for (const auto& id : gone) stamps_.erase(id);
    for (const auto& id : changed) stamps_.erase(id);
    for (const auto& row : fetched.rows) {
        stamps_.insert_or_assign(row.id, row.updated_at_ms);
        // A row may have been written between the stamp listing and the fetch, so its fetched time
        // can be later than any listed one.
        newest = std::max(newest.value_or(row.updated_at_ms), row.updated_at_ms);
    }
    std::vector<std::string> unreadable;
    for (const auto& id : reported_unreadable_) {
        if (stamps_.contains(id) && !graph_.tasks.contains(id)) unreadable.push_back(id);
    }
    for (const auto& [id, error] : fetched.skipped) {
        // Read again at the next change of the store, as a whole load would.
        stamps_.insert_or_assign(id, std::nullopt);
        if (std::ranges::find(unreadable, id) == unreadable.end()) unreadable.push_back(id);
    }
    note_unreadable(std::move(unreadable), fetched.skipped);
    newest_stamp_ = newest;
    loaded_version_ = version;
    touch();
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
        // A graph known to be free of cycles gains one only through the new task, so only the
        // tasks downstream of it are looked at.
        if (graph_checked_ ? task_on_cycle(graph_, task.id) : task_graph_has_cycle(graph_)) {
            remove_graph_task(graph_, task.id);
            return core::fail(fmt::format("adding agent task {} would create a dependency cycle", task.id));
        }
        touch();
    }
    if (!store_) return core::ok();
    auto stored = db::insert_agent_task(*store_, agent_task_insert_form(task));
    // The insert runs without the graph lock, so the task is already visible in the graph
    // meanwhile; a failure takes it out again.
    if (!stored) {
        std::lock_guard lock(graph_mu_);
        remove_graph_task(graph_, task.id);
        touch();
        return stored;
    }
    // The row's write time is the task's creation time, which may equal what a row of that id
    // held before: the next load reads it whatever its time says.
    std::lock_guard lock(graph_mu_);
    stamps_.erase(task.id);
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
    // Sorts copies after the lock is released. Priority 1 created at 50 comes before priority 2
    // created at 10; within one priority the older task comes first.
    std::ranges::stable_sort(tasks, [](const AgentTask& a, const AgentTask& b) {
        if (a.priority != b.priority) return a.priority < b.priority;
        return a.created_at_ms < b.created_at_ms;
    });
    return tasks;
}

core::Status TeamRuntime::take_back_tasks(const std::vector<std::string>& ids) {
    // The store goes first, so an error returns with the graph intact. The ids' stamps stay behind
    // until a later load finds no row for them and drops them as gone.
    if (store_) TRY(db::delete_agent_tasks(*store_, ids));
    std::lock_guard lock(graph_mu_);
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) remove_graph_task(graph_, *it);
    touch();
    return core::ok();
}

std::vector<std::string> TeamRuntime::select_ready_tasks() const {
    std::lock_guard graph_lock(graph_mu_);
    std::lock_guard running_lock(running_mu_);
    // The sizes are unsigned, so a plain subtraction would wrap to a huge number if the set ever
    // exceeded the limit. With 3 running and a limit of 5, 2 places are free.
    const std::size_t free = running_.size() >= kTeamConcurrencyLimit ? 0 : kTeamConcurrencyLimit - running_.size();
    if (free == 0) return {};
    // Nothing changed since a selection found nothing ready: it would find nothing again, and an
    // idle worker's pass must not cost a walk over every held task.
    const uint64_t generation = generation_.load();
    // The counters start at 1 and 0, so the first selection always walks the graph. touch() is
    // called under the graph or the running lock, both held here, so the generation cannot move
    // during the walk.
    if (generation == idle_generation_) return {};
    // The pointers lead into graph_ and are valid only under the graph lock, which is why ids are
    // copied out before returning.
    std::vector<const AgentTask*> candidates;
    for (const auto& [id, task] : graph_.tasks) {
        if (running_.contains(id) || !task_is_ready(graph_, task)) continue;
        candidates.push_back(&task);
    }
    // Recorded only when nothing at all was ready. A full running set returned earlier and leaves
    // no mark, so waiting tasks are still found once a place frees up.
    if (candidates.empty()) idle_generation_ = generation;
    std::ranges::stable_sort(candidates, [](const AgentTask* a, const AgentTask* b) { return a->priority < b->priority; });
    if (candidates.size() > free) candidates.resize(free);
    std::vector<std::string> ids;
    ids.reserve(candidates.size());
    for (const auto* task : candidates) ids.push_back(task->id);
    return ids;
}

core::Result<std::optional<core::CancellationToken>> TeamRuntime::claim_team_task(std::string_view id) {
    const std::string key(id);
    if (store_) {
        // A refused row gives a successful result holding no token, which callers must tell apart
        // from a store error.
        if (!TRY(db::claim_agent_task(*store_, key))) return std::optional<core::CancellationToken>{};
    }
    core::CancellationToken token;
    bool full = false;
    {
        std::lock_guard tokens_lock(tokens_mu_);
        std::lock_guard running_lock(running_mu_);
        if (running_.size() >= kTeamConcurrencyLimit) {
            full = true;
        } else {
            // Token and running entry are added under both locks, so release_run and take_run
            // never see only half of a claim.
            tokens_.insert_or_assign(key, token);
            running_.insert(key);
            touch();
        }
    }
    if (full) {
        // The row reads queued again (its claim time stays) and is claimed at a later pass.
        if (store_)
            TRY(db::finish_agent_task(*store_, key, db::kTaskStatusQueued, std::nullopt, core::now_ms()));
        return std::optional<core::CancellationToken>{};
    }
    const int64_t now = core::now_ms();
    // update_task takes the graph lock, so it is called only after the token and running locks are
    // released. If the graph does not hold the id, the claim still stands and only this status
    // change is skipped.
    update_task(key, [now](AgentTask& task) {
        task.status = AgentTaskStatus::Running;
        task.started_at_ms = now;
    });
    return std::optional<core::CancellationToken>{std::move(token)};
}

bool TeamRuntime::release_run(std::string_view id, const core::CancellationToken& token) {
    const std::string key(id);
    std::lock_guard tokens_lock(tokens_mu_);
    std::lock_guard running_lock(running_mu_);
    auto it = tokens_.find(key);
    // If a run is taken away and its task claimed again, the id has a second token. The first run
    // then fails this comparison and cannot free the place of the second.
    if (it == tokens_.end() || !it->second.same_as(token)) return false;
    tokens_.erase(it);
    running_.erase(key);
    touch();
    return true;
}

std::optional<core::CancellationToken> TeamRuntime::take_run(std::string_view id) {
    const std::string key(id);
    std::lock_guard tokens_lock(tokens_mu_);
    std::lock_guard running_lock(running_mu_);
    // The running entry goes even if no token is found, so an id without one cannot keep occupying
    // a place.
    running_.erase(key);
    touch();
    auto it = tokens_.find(key);
    if (it == tokens_.end()) return std::nullopt;
    auto token = std::move(it->second);
    tokens_.erase(it);
    return token;
}

std::vector<core::CancellationToken> TeamRuntime::take_all_runs() {
    std::lock_guard tokens_lock(tokens_mu_);
    std::lock_guard running_lock(running_mu_);
    std::vector<core::CancellationToken> out;
    out.reserve(tokens_.size());
    for (auto& [id, token] : tokens_) out.push_back(std::move(token));
    // Clears the moved-from tokens. A run that finishes later finds no entry, and release_run
    // tells it false.
    tokens_.clear();
    running_.clear();
    touch();
    return out;
}

std::vector<std::string> TeamRuntime::running_ids() const {
    std::lock_guard running_lock(running_mu_);
    return {running_.begin(), running_.end()};
}

core::Result<std::size_t> TeamRuntime::register_stored_tasks() {
    if (!store_) return std::size_t{0};
    // An unreadable row is left out here as at every reload, so it cannot stop the start.
    auto listed = TRY(db::list_readable_agent_tasks(*store_));
    std::size_t added = 0;
    std::lock_guard lock(graph_mu_);
    for (const auto& row : listed.rows) {
        // A task already held keeps its in-memory copy; the stored row does not overwrite it.
        if (graph_.tasks.contains(row.id)) continue;
        add_task_dependents(graph_, agent_task_from_row(row));
        ++added;
    }
    // Registered without a cycle test: the next load reads and checks every row.
    graph_checked_ = false;
    touch();
    return added;
}

std::optional<AgentTask> TeamRuntime::find_task(std::string_view id) const {
    std::lock_guard lock(graph_mu_);
    auto it = graph_.tasks.find(std::string(id));
    if (it == graph_.tasks.end()) return std::nullopt;
    // Returns a copy, so the caller can use it after the lock is gone; changes to it do not reach
    // the graph.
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
    // Runs under the graph lock, so change must not call a method that takes that lock. It should
    // leave id and dependencies alone too, since no edges are rebuilt and no cycle test follows.
    change(it->second);
    touch();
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
    // The whole charge happens under the ledger lock, so two charges cannot interleave and
    // replace_ledger cannot swap the ledger in the middle of one.
    return charge_budget_ledger(ledger_, task, usage);
}

}  // namespace kestrune::agent
