// The settlement of a collaboration plan in a store of 10,000 tasks of other plans: one refresh
// (the plan's own three tasks read through the primary key, the status written), against a read
// of every task with its dependencies, which is what a refresh filtering all tasks would do, in
// the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/team/collaboration_plan.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/planner.hpp"
#include "db/repository/session.hpp"
#include "db/repository/task.hpp"
#include "support/temp_store.hpp"

namespace agent = kestrune::agent;
namespace db = kestrune::db;
namespace core = kestrune::core;

namespace {

constexpr int kOtherTasks = 10'000;
constexpr int kPlanTasks = 3;

struct Fixture {
    kestrune::test::TempStore store;
    std::string plan_id = core::new_uuid_v7();
    std::string task_id;
    bool ok = false;

    Fixture() {
        auto session = db::create_session(store.pool(), db::NewSession{.title = "bench"});
        if (!session) return;
        db::ExecutionPlan plan;
        plan.id = plan_id;
        plan.merge_strategy = "ordered_dependencies";
        plan.status = "running";
        if (!db::insert_execution_plan(store.pool(), plan)) return;
        auto insert = [&](db::Conn& c, const std::string& id, int i) {
            return c.execute("INSERT INTO agent_tasks (id, session_id, creator_thread_id, title, status, priority, "
                             "created_at_ms, updated_at_ms, metadata_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             {id, session->id, *session->root_thread_id, "Task", "completed", i % 7, i, i,
                              R"({"budget":null,"error":null,"paused":false,"pool_id":null,"usage":null})"});
        };
        auto filled = store.pool().write([&](db::Conn& c) -> core::Status {
            // Other plans' tasks, ids on both sides of this plan's.
            for (int i = 0; i < kOtherTasks; ++i)
                TRY(insert(c, agent::plan_task_id(core::new_uuid_v7(), std::to_string(i)), i));
            for (int i = 0; i < kPlanTasks; ++i) {
                task_id = agent::plan_task_id(plan_id, core::new_uuid_v7());
                TRY(insert(c, task_id, i));
            }
            return core::ok();
        });
        ok = filled.has_value();
    }
};

void BM_RefreshOnePlan(benchmark::State& state) {
    Fixture f;
    if (!f.ok) return state.SkipWithError("fixture");
    for (auto _ : state) agent::refresh_collaboration_plan_status(f.store.pool(), f.task_id);
    auto plan = db::get_execution_plan(f.store.pool(), f.plan_id);
    if (!plan || !*plan || (*plan)->status != "completed") state.SkipWithError("plan not settled");
}
BENCHMARK(BM_RefreshOnePlan)->Unit(benchmark::kMillisecond);

// Baseline: every stored task with its dependencies, as an unfiltered read gives them.
void BM_ReadEveryTask(benchmark::State& state) {
    Fixture f;
    if (!f.ok) return state.SkipWithError("fixture");
    for (auto _ : state) benchmark::DoNotOptimize(db::list_agent_tasks(f.store.pool(), std::nullopt));
}
BENCHMARK(BM_ReadEveryTask)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
