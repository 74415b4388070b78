// The durable team worker: the one background loop that turns stored team tasks into runs. Each
// pass reloads the task graph, picks the ready tasks up to the free places under the limit
// (lowest priority first), claims each in the store and in memory, reports it started and runs it
// on a thread of its own; the next pass begins once every run of the pass has ended, or 250 ms
// after a pass that started nothing. A run hands the task to the executor and then settles it
// (usage, budget, completed or failed, in memory and in the store) and reports the outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/team/team_runtime.hpp"
#include "core/cancel.hpp"
#include "protocol/task_usage.hpp"

namespace kestrune::agent {

// What a run yields: its usage, or the error text that becomes the task's error.
using TeamTaskOutcome = std::expected<protocol::TaskUsage, std::string>;
// Runs one claimed task (as the graph held it just before the claim) until it ends or its token
// is cancelled. Called on the run's own thread, without any runtime lock.
using TeamTaskExecutor = std::function<TeamTaskOutcome(const AgentTask& task, const core::CancellationToken& token)>;

struct TeamTaskEvent {
    enum class Kind { Started, Completed, Failed };
    Kind kind = Kind::Started;
    AgentTask task;
    // Completed: the run's usage.
    protocol::TaskUsage usage;
    // Failed: the failure text.
    std::string error;
};
// Receives the start and the end of every run; called without the runtime lock held.
using TeamTaskEventSink = std::function<void(TeamTaskEvent event)>;

inline constexpr std::string_view kTeamBudgetExceededText = "team task budget exceeded";

// The task's own budget against a finished run's usage, in order tokens, cost, time; the first
// limit exceeded gives its text, none when all hold (a value equal to its limit holds).
std::optional<std::string> check_task_budget(const protocol::TaskBudget& budget, const protocol::TaskUsage& usage);

struct TeamWorkerOptions {
    std::chrono::milliseconds idle_pause{250};
    // Called with the task id after each settled run and its event (the plan status refresh).
    std::function<void(const std::string& task_id)> after_settle;
};

// One run: the executor, then the settling. An executor that throws counts as a failed run with
// the exception's text (logged "durable team worker panicked"). The outcome is settled only while
// the runtime still keeps this run's token under the task id; when a command or an exit took the
// run away meanwhile, nothing is changed and nothing is reported.
void execute_team_task(TeamRuntime& team, const TeamTaskExecutor& executor, const TeamTaskEventSink& events,
                       const TeamWorkerOptions& options, const AgentTask& task, const core::CancellationToken& token);

class DurableTeamWorker {
public:
    DurableTeamWorker(std::shared_ptr<TeamRuntime> team, TeamTaskExecutor executor, TeamTaskEventSink events,
                      TeamWorkerOptions options = {});
    DurableTeamWorker(const DurableTeamWorker&) = delete;
    DurableTeamWorker& operator=(const DurableTeamWorker&) = delete;
    ~DurableTeamWorker();

    // Starts the loop on the worker's own thread (once; later calls do nothing).
    void start();
    // Ends the loop: every run is taken away from the runtime first, so none settles, then the
    // runs' tokens are cancelled and the loop waits for them. Their rows stay "running" and the
    // next start queues them again. Idempotent.
    void stop();

    // One pass as the loop makes it: gives how many runs it started, after all of them ended.
    std::size_t run_pass();

private:
    void loop();

    std::shared_ptr<TeamRuntime> team_;
    TeamTaskExecutor executor_;
    TeamTaskEventSink events_;
    TeamWorkerOptions options_;
    core::CancellationToken stop_;
    std::mutex thread_mu_;
    std::thread thread_;
};

}  // namespace kestrune::agent
