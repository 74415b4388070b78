// The durable team worker over a store of 10,000 tasks: one pass when five of them are ready (the
// reload of every row with its dependencies, the selection, five claims, five instant runs and
// their settling), against a bare scan of the same rows in the same run; and the CPU the idle
// worker takes while every stored task has finished (a pass every 250 ms, each of which finds the
// store unchanged and keeps its graph). Two yardsticks compare a store of 10,000 tasks with one of
// 100 in the same run, rounds interleaved: the CPU of adding a task (the graph's cycle check and
// the row, while the worker follows the store), and the CPU of the idle worker.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/team/team_runtime.hpp"
#include "agent/team/team_worker.hpp"
#include "core/clock.hpp"
#include "db/pool.hpp"
#include "db/repository/session.hpp"
#include "support/temp_store.hpp"

namespace agent = kestrune::agent;
namespace db = kestrune::db;
namespace core = kestrune::core;

namespace {

constexpr int kTasks = 10'000;
constexpr int kReady = 5;

struct Fixture {
    kestrune::test::TempStore store;
    std::shared_ptr<agent::TeamRuntime> team;

    // Every task completed except the first `ready`, which are queued; each later task depends on
    // the one before it, so the dependency rows are as many as the tasks.
    explicit Fixture(int ready, int tasks = kTasks) {
        auto session = db::create_session(store.pool(), db::NewSession{.title = "bench"});
        if (!session) return;
        auto filled = store.pool().write([&](db::Conn& c) -> core::Status {
            for (int i = 0; i < tasks; ++i) {
                const std::string id = "task-" + std::to_string(i);
                TRY(c.execute("INSERT INTO agent_tasks (id, session_id, creator_thread_id, title, status, priority, "
                              "created_at_ms, updated_at_ms, metadata_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                              {id, session->id, *session->root_thread_id, "Task " + std::to_string(i),
                               i < ready ? "queued" : "completed", i % 7, i, i,
                               R"({"budget":null,"error":null,"paused":false,"pool_id":null,"usage":null})"}));
                if (i >= ready && i > 0)
                    TRY(c.execute("INSERT INTO agent_task_dependencies (task_id, depends_on_task_id) VALUES (?, ?)",
                                  {id, "task-" + std::to_string(i - 1)}));
            }
            return core::ok();
        });
        if (filled) team = std::make_shared<agent::TeamRuntime>(store.shared_pool());
    }
};

agent::TeamTaskOutcome instant_run(const agent::AgentTask&, const core::CancellationToken&) {
    return kestrune::protocol::TaskUsage{};
}

void BM_ScanStoredTasks(benchmark::State& state) {
    Fixture f(kReady);
    if (!f.team) return state.SkipWithError("store not filled");
    for (auto _ : state) {
        auto rows = f.store.pool().with([](db::Conn& c) -> core::Result<int64_t> {
            int64_t n = 0;
            TRY(c.for_each("SELECT * FROM agent_tasks", {}, [&](const db::Row&) -> core::Status {
                ++n;
                return core::ok();
            }));
            return n;
        });
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_ScanStoredTasks)->Unit(benchmark::kMillisecond);

void BM_PassWithFiveReady(benchmark::State& state) {
    Fixture f(kReady);
    if (!f.team) return state.SkipWithError("store not filled");
    agent::DurableTeamWorker worker(f.team, instant_run, {});
    std::size_t started = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto reset = f.store.pool().execute(
            "UPDATE agent_tasks SET status = 'queued' WHERE id IN ('task-0', 'task-1', 'task-2', 'task-3', 'task-4')");
        benchmark::DoNotOptimize(reset);
        state.ResumeTiming();
        started += worker.run_pass();
    }
    state.counters["runs_per_pass"] = static_cast<double>(started) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PassWithFiveReady)->Unit(benchmark::kMillisecond);

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_IdleWorkerCpu(benchmark::State& state) {
    Fixture f(0);
    if (!f.team) return state.SkipWithError("store not filled");
    for (auto _ : state) {
        agent::DurableTeamWorker worker(f.team, instant_run, {});
        worker.start();
        // The first pass reads every row; from then on the worker is idle.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double cpu_before = process_cpu_seconds();
        const auto wall_before = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        worker.stop();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        state.counters["idle_cpu_share_of_one_core"] = (process_cpu_seconds() - cpu_before) / wall;
    }
}
BENCHMARK(BM_IdleWorkerCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values.empty() ? 0 : values[values.size() / 2];
}

constexpr int kSmall = 100;
constexpr int kRounds = 5;
constexpr int kAddsPerRound = 200;

// Adds kAddsPerRound tasks, each waiting for the one before (the first for a task that failed, so
// none becomes ready), to a runtime whose worker runs; gives the process CPU per add.
double add_round(Fixture& f, int round) {
    auto session = db::create_session(f.store.pool(), db::NewSession{.title = "adds"});
    if (!session) return 0;
    const double before = process_cpu_seconds();
    std::string previous = "task-0";
    for (int i = 0; i < kAddsPerRound; ++i) {
        agent::AgentTask task;
        task.id = "added-" + std::to_string(round) + "-" + std::to_string(i);
        task.session_id = session->id;
        task.creator_thread_id = *session->root_thread_id;
        task.title = "Added";
        task.status = i == 0 ? agent::AgentTaskStatus::Failed : agent::AgentTaskStatus::Pending;
        task.dependencies = {previous};
        task.created_at_ms = core::now_ms();
        std::lock_guard lock(f.team->mutex());
        if (!f.team->add_durable_task(task)) return 0;
        previous = task.id;
    }
    return (process_cpu_seconds() - before) / kAddsPerRound;
}

void BM_AddTaskTenThousandVsHundred(benchmark::State& state) {
    Fixture big(0);
    Fixture small(0, kSmall);
    if (!big.team || !small.team) return state.SkipWithError("store not filled");
    agent::DurableTeamWorker big_worker(big.team, instant_run, {});
    agent::DurableTeamWorker small_worker(small.team, instant_run, {});
    big_worker.start();
    small_worker.start();
    for (auto _ : state) {
        std::vector<double> big_cpu;
        std::vector<double> small_cpu;
        for (int round = 0; round < kRounds; ++round) {
            small_cpu.push_back(add_round(small, round));
            big_cpu.push_back(add_round(big, round));
        }
        state.counters["add_us_at_100"] = median(small_cpu) * 1e6;
        state.counters["add_us_at_10000"] = median(big_cpu) * 1e6;
        state.counters["big_over_small"] = median(big_cpu) / median(small_cpu);
    }
}
BENCHMARK(BM_AddTaskTenThousandVsHundred)->Iterations(1)->Unit(benchmark::kMillisecond);

// The idle worker's CPU over 3 s once its first pass has read the store.
double idle_round(Fixture& f) {
    agent::DurableTeamWorker worker(f.team, instant_run, {});
    worker.start();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double before = process_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpu = process_cpu_seconds() - before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    worker.stop();
    return cpu / wall;
}

void BM_IdleCpuTenThousandVsHundred(benchmark::State& state) {
    Fixture big(0);
    Fixture small(0, kSmall);
    if (!big.team || !small.team) return state.SkipWithError("store not filled");
    for (auto _ : state) {
        std::vector<double> big_cpu;
        std::vector<double> small_cpu;
        for (int round = 0; round < kRounds; ++round) {
            small_cpu.push_back(idle_round(small));
            big_cpu.push_back(idle_round(big));
        }
        state.counters["idle_ms_per_s_at_100"] = median(small_cpu) * 1e3;
        state.counters["idle_ms_per_s_at_10000"] = median(big_cpu) * 1e3;
        state.counters["big_over_small"] = median(big_cpu) / median(small_cpu);
    }
}
BENCHMARK(BM_IdleCpuTenThousandVsHundred)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
