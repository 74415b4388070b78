// The durable team worker over a real store with an injected executor: how a pass picks, claims
// and waits, how a run settles (budget, errors, an executor that throws), and that a run whose
// place was taken away settles nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "agent/team/team_worker.hpp"
#include "db/pool.hpp"
#include "db/repository/session.hpp"
#include "db/repository/task.hpp"
#include "support/eventually.hpp"
#include "support/temp_store.hpp"
#include "team_fixture.hpp"

namespace kestrune::agent {
namespace {

using namespace std::chrono_literals;

using team_test::BlockingExecutor;
using team_test::EventLog;
using test::eventually;

// The fixture base holds the real store and the runtime `team`, and its helpers read the database
// row directly. This lets a test compare what the runtime keeps in memory with what was written.
class TeamWorkerTest : public team_test::TeamStoreFixture {};

// Lower numbers go first and a pass takes five runs: -1, 0, 0, 2 and 3 start, while 5 and 9 wait
// for the next pass. The eighth task has the lowest number of all, -5, yet runs last because a
// dependency outranks priority.
TEST_F(TeamWorkerTest, APassStartsTheFiveLowestPrioritiesAndWaitsForAllOfThem) {
    // The two tasks that share priority 0 both fall within the first five, so the expected set
    // does not depend on how a tie is broken.
    const std::vector<std::pair<std::string, int32_t>> tasks{{"p3", 3}, {"m1", -1}, {"z0", 0}, {"y0", 0},
                                                             {"p5", 5}, {"p2", 2},  {"p9", 9}};
    for (const auto& [id, priority] : tasks) add(task(id, priority));
    // Waits for "p9": claimed only once "p9" completed.
    add(task("after", -5, {"p9"}));

    BlockingExecutor exec;
    EventLog log;
    DurableTeamWorker worker(team, exec.executor(), log.sink());
    worker.start();

    ASSERT_TRUE(eventually([&] { return exec.running() == 5; }));
    auto first = exec.started();
    // Each run has its own thread, so the order in which the five reach the executor varies;
    // sorting compares them as a set.
    std::ranges::sort(first);
    EXPECT_EQ(first, (std::vector<std::string>{"m1", "p2", "p3", "y0", "z0"}));
    for (const auto& id : first) {
        // The claim is already in the database while the executor is still blocked, and the start
        // was announced exactly once.
        EXPECT_EQ(stored_status(id), "running") << id;
        EXPECT_EQ(log.kinds_of(id), (std::vector<std::string>{"started"})) << id;
    }

    // Four of the five end: the pass still waits for the fifth, so nothing new starts.
    for (const char* id : {"m1", "p2", "p3", "y0"}) exec.release(id);
    ASSERT_TRUE(eventually([&] { return exec.running() == 1; }));
    // That nothing happens cannot be polled for, so the test leaves the worker time in which a
    // wrongly started run would show up.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(exec.started().size(), 5u);
    EXPECT_EQ(stored_status("p5"), "queued");

    exec.release("z0");
    // Five runs of the first pass plus the two that were left over make seven.
    ASSERT_TRUE(eventually([&] { return exec.started().size() == 7; }));
    auto second = exec.started();
    // The first five entries belong to the first pass, so only what was started after them is
    // compared.
    std::vector<std::string> next(second.begin() + 5, second.end());
    std::ranges::sort(next);  // both start in one pass, on threads of their own
    EXPECT_EQ(next, (std::vector<std::string>{"p5", "p9"}));
    // One place or more is free by now, but "p9" is still running, so its dependent stays queued
    // despite its priority of -5.
    EXPECT_EQ(stored_status("after"), "queued");
    exec.release("p5");
    exec.release("p9");
    ASSERT_TRUE(eventually([&] { return exec.started().size() == 8; }));
    EXPECT_EQ(exec.started().back(), "after");
    exec.release("after");
    // The row is written after the executor has returned, so the stored status is polled rather
    // than read once.
    ASSERT_TRUE(eventually([&] { return stored_status("after") == "completed"; }));
    worker.stop();

    for (const auto& [id, priority] : tasks) {
        EXPECT_EQ(stored_status(id), "completed") << id;
        EXPECT_EQ(log.kinds_of(id), (std::vector<std::string>{"started", "completed"})) << id;
    }
    EXPECT_TRUE(team->running_ids().empty());
}

// Calls execute_team_task directly instead of starting a worker, so each run has settled when the
// call returns and nothing has to be polled.
TEST_F(TeamWorkerTest, TheBudgetDecidesHowAFinishedRunSettles) {
    struct Case {
        const char* name;
        protocol::TaskBudget budget;
        protocol::TaskUsage usage;
        std::optional<std::string> error;  // none: completed
    };
    auto usage = [](uint64_t in, uint64_t out, uint64_t cost, uint64_t ms) {
        protocol::TaskUsage u;
        u.input_tokens = in;
        u.output_tokens = out;
        u.cost_micros = cost;
        u.elapsed_ms = ms;
        return u;
    };
    // A limit may be reached but not passed: 60 + 40 = 100 fits into 100, while 60 + 41 = 101
    // fails. When tokens and cost are both over, the token error is the one reported. The token
    // sum must saturate: UINT64_MAX + 5 would wrap round to 4 and slip under the limit, but held
    // at the maximum it is one above UINT64_MAX - 1.
    const Case cases[] = {
        {"tokens-equal", {.max_tokens = 100}, usage(60, 40, 0, 0), std::nullopt},
        {"tokens-over", {.max_tokens = 100}, usage(60, 41, 0, 0), "task token budget exceeded: 101 > 100"},
        {"tokens-and-cost-over", {.max_tokens = 1, .max_cost_micros = 1}, usage(1, 1, 5, 0),
         "task token budget exceeded: 2 > 1"},
        {"cost-over", {.max_cost_micros = 10}, usage(0, 0, 11, 0), "task cost budget exceeded: 11 > 10 micros"},
        {"time-over", {.timeout_ms = 5}, usage(0, 0, 0, 6), "task time budget exceeded: 6 > 5 ms"},
        {"saturating-sum", {.max_tokens = UINT64_MAX - 1}, usage(UINT64_MAX, 5, 0, 0),
         "task token budget exceeded: 18446744073709551615 > 18446744073709551614"},
        {"no-limits", {}, usage(UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = task(c.name);
        t.budget = c.budget;
        t.error = "an error of an earlier run";  // a completed run clears it
        add(t);
        // A run can settle only while it holds its place, so the task is claimed first; the copy
        // and the token returned here identify that claim.
        auto [copy, token] = claimed(c.name);
        EventLog log;
        auto executor = [&](const AgentTask&, const core::CancellationToken&) -> TeamTaskOutcome { return c.usage; };
        execute_team_task(*team, executor, log.sink(), {}, copy, token);

        auto held = team->find_task(c.name);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->status, c.error ? AgentTaskStatus::Failed : AgentTaskStatus::Completed);
        EXPECT_EQ(held->error, c.error);
        // Usage is kept for failed runs as well, so what an over-budget run consumed remains on
        // record.
        EXPECT_EQ(held->usage, c.usage);
        EXPECT_TRUE(held->completed_at_ms.has_value());
        EXPECT_EQ(stored_status(c.name), c.error ? "failed" : "completed");
        EXPECT_EQ(stored_error(c.name), c.error);
        auto row = db::get_agent_task(store.pool(), c.name);
        ASSERT_TRUE(row && *row);
        EXPECT_EQ(agent_task_from_row(**row).usage, c.usage);
        // Only the closing event is logged here: the "started" event seen with a full worker does
        // not come from execute_team_task.
        EXPECT_EQ(log.kinds_of(c.name),
                  (std::vector<std::string>{c.error ? "failed:" + *c.error : std::string("completed")}));
        EXPECT_TRUE(team->running_ids().empty());
    }
    // A limit of zero with nothing used is still within budget, because 0 > 0 is false.
    EXPECT_EQ(check_task_budget({.max_tokens = 0}, {}), std::nullopt);
}

TEST_F(TeamWorkerTest, ErrorsAndThrowsFailTheTaskAndFreeItsPlace) {
    struct Case {
        const char* name;
        TeamTaskExecutor executor;
        std::string error;
    };
    // A returned error and a std::exception both keep their own text. The thrown int carries no
    // message, so a fixed text takes its place.
    const Case cases[] = {
        {"error-text",
         [](const AgentTask&, const core::CancellationToken&) -> TeamTaskOutcome {
             return std::unexpected(std::string("assigned agent not found"));
         },
         "assigned agent not found"},
        {"throws",
         [](const AgentTask&, const core::CancellationToken&) -> TeamTaskOutcome {
             throw std::runtime_error("executor broke down");
         },
         "executor broke down"},
        {"throws-other",
         [](const AgentTask&, const core::CancellationToken&) -> TeamTaskOutcome { throw 42; },
         "durable team task run ended abnormally"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add(task(c.name));
        auto [copy, token] = claimed(c.name);
        EventLog log;
        std::vector<std::string> after;
        TeamWorkerOptions options;
        // Collects ids instead of setting a flag, so the check below also proves that the hook ran
        // exactly once for the task.
        options.after_settle = [&](const std::string& id) { after.push_back(id); };
        execute_team_task(*team, c.executor, log.sink(), options, copy, token);
        EXPECT_EQ(team->find_task(c.name)->status, AgentTaskStatus::Failed);
        EXPECT_EQ(team->find_task(c.name)->error, c.error);
        EXPECT_EQ(stored_status(c.name), "failed");
        EXPECT_EQ(stored_error(c.name), c.error);
        EXPECT_EQ(log.kinds_of(c.name), (std::vector<std::string>{"failed:" + c.error}));
        EXPECT_EQ(after, (std::vector<std::string>{c.name}));
        EXPECT_TRUE(team->running_ids().empty());
    }

    // The worker goes on after a run that threw.
    add(task("next"));
    // Atomic because the executor increments it on a run's thread while the test reads it from its
    // own.
    std::atomic<int> calls{0};
    DurableTeamWorker worker(
        team,
        [&](const AgentTask& t, const core::CancellationToken&) -> TeamTaskOutcome {
            ++calls;
            if (t.id == "next") throw std::runtime_error("again");
            return protocol::TaskUsage{};
        },
        {});
    // Added before the worker starts, so it is a candidate from the first pass on and only its
    // dependency holds it back.
    add(task("later", 1, {"next"}));
    worker.start();
    ASSERT_TRUE(eventually([&] { return stored_status("next") == "failed"; }));
    // Leaves room for further passes, in which a retry of "next" or a start of "later" would raise
    // the count above 1.
    std::this_thread::sleep_for(600ms);
    worker.stop();
    EXPECT_EQ(calls.load(), 1);  // "later" waits for a dependency that failed
    EXPECT_EQ(stored_status("later"), "queued");
}

// Each case claims a task, changes its place behind the run's back and then lets the old run
// finish with its outdated token. Success and error outcomes must both be dropped without a write,
// an event or a hook call.
TEST_F(TeamWorkerTest, ARunWhosePlaceWasTakenSettlesNothing) {
    struct Case {
        const char* name;
        // What a command does to the run while it is in flight.
        std::function<void(TeamRuntime&, const std::string&)> meanwhile;
        TeamTaskOutcome outcome;
    };
    const Case cases[] = {
        {"taken-away", [](TeamRuntime& rt, const std::string& id) { rt.take_run(id)->cancel(); },
         protocol::TaskUsage{}},
        {"taken-away-failing", [](TeamRuntime& rt, const std::string& id) { rt.take_run(id)->cancel(); },
         std::unexpected(std::string("cancelled"))},
        {"claimed-again",
         [this](TeamRuntime& rt, const std::string& id) {
             // The old run gives up its place, the row goes back to "queued" so that it can be
             // claimed, and the new claim fills the place again. The id is then present among the
             // running tasks, so finding the id is not enough: the old token must be told apart
             // from the new one.
             rt.take_run(id);
             ASSERT_TRUE(db::finish_agent_task(store.pool(), id, "queued", std::nullopt, 1));
             auto again = rt.claim_team_task(id);
             ASSERT_TRUE(again && again->has_value());
         },
         protocol::TaskUsage{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add(task(c.name));
        auto [copy, token] = claimed(c.name);
        {
            // The runtime's mutex is held while the run's place is changed, and the block releases
            // it before execute_team_task is called.
            std::lock_guard lock(team->mutex());
            c.meanwhile(*team, c.name);
        }
        // Both snapshots are taken after the interference, so they include its effects and any
        // later difference must come from the outdated run.
        const auto held_before = team->find_task(c.name);
        const auto stored_before = db::get_agent_task(store.pool(), c.name);
        ASSERT_TRUE(stored_before && *stored_before);
        EventLog log;
        bool settled_hook = false;
        TeamWorkerOptions options;
        options.after_settle = [&](const std::string&) { settled_hook = true; };
        execute_team_task(*team, [&](const AgentTask&, const core::CancellationToken&) { return c.outcome; },
                          log.sink(), options, copy, token);
        EXPECT_EQ(team->find_task(c.name), held_before);
        const auto stored_after = db::get_agent_task(store.pool(), c.name);
        ASSERT_TRUE(stored_after && *stored_after);
        EXPECT_EQ(**stored_after, **stored_before);
        EXPECT_TRUE(log.events().empty());
        EXPECT_FALSE(settled_hook);
    }
    // The place of the re-claimed run is still taken by its new run.
    EXPECT_EQ(team->running_ids(), (std::vector<std::string>{"claimed-again"}));
}

// Stopping is not a task result: the run ends, but its row keeps the status "running" and no
// closing event is sent.
TEST_F(TeamWorkerTest, StoppingCancelsTheRunsAndLeavesTheirTasksForTheNextStart) {
    add(task("long"));
    BlockingExecutor exec;
    EventLog log;
    DurableTeamWorker worker(team, exec.executor(), log.sink());
    worker.start();
    ASSERT_TRUE(eventually([&] { return exec.running() == 1; }));
    worker.stop();
    // Checked without polling, because stop() returns only after the executor has been left.
    EXPECT_EQ(exec.running(), 0);
    EXPECT_EQ(stored_status("long"), "running");
    EXPECT_EQ(log.kinds_of("long"), (std::vector<std::string>{"started"}));
    EXPECT_TRUE(team->running_ids().empty());
    // The row does not return to the queue by itself; this call turns the leftover "running"
    // status back into "queued".
    ASSERT_TRUE(db::requeue_running_agent_tasks(store.pool()));
    EXPECT_EQ(stored_status("long"), "queued");
    worker.stop();  // a second stop changes nothing
}

}  // namespace
}  // namespace kestrune::agent
