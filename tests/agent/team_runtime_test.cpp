#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "agent/team/team_runtime.hpp"
#include "db/pool.hpp"
#include "db/repository/session.hpp"
#include "db/repository/task.hpp"
#include "support/temp_store.hpp"

namespace kestrune::agent {
namespace {

class TeamRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(store.ok()) << store.error();
        auto created = db::create_session(store.pool(), db::NewSession{.title = "team"});
        ASSERT_TRUE(created) << created.error().full_text();
        session = *created;
    }

    AgentTask task(std::string id, std::vector<std::string> deps = {}, int32_t priority = 0, int64_t created = 1) {
        AgentTask t;
        t.id = std::move(id);
        t.session_id = session.id;
        t.creator_thread_id = *session.root_thread_id;
        t.title = "T " + t.id;
        t.description = "work";
        t.status = AgentTaskStatus::Pending;
        t.dependencies = std::move(deps);
        t.priority = priority;
        t.created_at_ms = created;
        return t;
    }

    std::size_t stored_count() {
        auto rows = db::list_agent_tasks(store.pool(), std::nullopt);
        EXPECT_TRUE(rows);
        return rows ? rows->size() : 0;
    }

    test::TempStore store;
    db::Session session;
};

TEST_F(TeamRuntimeTest, AddRefusesDuplicatesAndCyclesWithoutTouchingTheStore) {
    TeamRuntime runtime(store.shared_pool());
    ASSERT_TRUE(runtime.add_durable_task(task("a")));
    ASSERT_TRUE(runtime.add_durable_task(task("b", {"a"})));
    EXPECT_EQ(stored_count(), 2u);

    struct Case {
        AgentTask task;
        std::string want;
    };
    auto changed_a = task("a");
    changed_a.title = "changed";
    const Case cases[] = {
        {changed_a, "agent task a already exists"},
        {task("self", {"self"}), "adding agent task self would create a dependency cycle"},
    };
    for (const auto& c : cases) {
        auto st = runtime.add_durable_task(c.task);
        ASSERT_FALSE(st) << c.want;
        EXPECT_EQ(st.error().full_text(), c.want);
    }
    EXPECT_EQ(stored_count(), 2u);
    EXPECT_EQ(runtime.find_task("a")->title, "T a");
    EXPECT_FALSE(runtime.contains_task("self"));
    EXPECT_FALSE(runtime.graph_copy().dependents.contains("self"));

    // The stored row carries the column text and metadata of the record.
    auto row = db::get_agent_task(store.pool(), "b");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->status, "queued");
    EXPECT_EQ((*row)->dependencies, (std::vector<std::string>{"a"}));
    EXPECT_EQ((*row)->metadata_json, task_metadata_json(task("b", {"a"})));
}

TEST_F(TeamRuntimeTest, StoreFailureTakesTheTaskOutAgain) {
    TeamRuntime runtime(store.shared_pool());
    auto orphan = task("orphan", {"not-stored"});
    auto no_session = task("lost");
    no_session.session_id = "no-such-session";
    for (const auto& t : {orphan, no_session}) {
        auto st = runtime.add_durable_task(t);
        EXPECT_FALSE(st) << t.id;
        EXPECT_FALSE(runtime.contains_task(t.id)) << t.id;
    }
    // The removal leaves no trace of the task in its dependency's dependents list.
    auto graph = runtime.graph_copy();
    EXPECT_TRUE(!graph.dependents.contains("not-stored") || graph.dependents.at("not-stored").empty());
    EXPECT_EQ(stored_count(), 0u);
}

TEST_F(TeamRuntimeTest, WithoutStoreTasksLiveInMemory) {
    TeamRuntime runtime;
    ASSERT_TRUE(runtime.add_durable_task(task("m1")));
    ASSERT_TRUE(runtime.add_durable_task(task("m2", {"m1", "elsewhere"})));
    EXPECT_TRUE(runtime.load_task_graph());
    auto got = runtime.get_durable_task("m2");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dependencies, (std::vector<std::string>{"m1", "elsewhere"}));
    EXPECT_EQ(runtime.graph_copy().tasks.size(), 2u);
    EXPECT_EQ(stored_count(), 0u);
}

TEST_F(TeamRuntimeTest, ReloadReadsTheStoreAndKeepsTheGraphOnACycle) {
    TeamRuntime writer(store.shared_pool());
    ASSERT_TRUE(writer.add_durable_task(task("a")));
    ASSERT_TRUE(writer.add_durable_task(task("b", {"a"})));
    auto paused = task("p");
    paused.status = AgentTaskStatus::Paused;
    ASSERT_TRUE(writer.add_durable_task(paused));

    TeamRuntime reader(store.shared_pool());
    EXPECT_FALSE(reader.contains_task("a"));
    auto b = reader.get_durable_task("b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, AgentTaskStatus::Queued);  // pending is stored as queued
    EXPECT_EQ(reader.get_durable_task("p")->status, AgentTaskStatus::Paused);
    EXPECT_EQ(reader.graph_copy().dependents.at("a"), (std::vector<std::string>{"b"}));

    // Rewriting a so that it waits for b closes a cycle in the store itself.
    auto looped = agent_task_insert_form(task("a", {"b"}));
    ASSERT_TRUE(db::insert_agent_task(store.pool(), looped));
    auto st = reader.load_task_graph();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().full_text(), "durable agent task graph contains a dependency cycle");
    auto a = reader.get_durable_task("a");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->dependencies.empty());  // still the graph read before the cycle
    EXPECT_EQ(reader.graph_copy().tasks.size(), 3u);
}

TEST_F(TeamRuntimeTest, SnapshotSortsByPriorityThenCreationAndSurvivesAStoreFailure) {
    TeamRuntime runtime(store.shared_pool());
    ASSERT_TRUE(runtime.add_durable_task(task("late-low", {}, -1, 900)));
    ASSERT_TRUE(runtime.add_durable_task(task("early", {}, 0, 100)));
    ASSERT_TRUE(runtime.add_durable_task(task("later", {}, 0, 200)));
    auto other = db::create_session(store.pool(), db::NewSession{.title = "other"});
    ASSERT_TRUE(other);
    auto foreign = task("other-session", {}, 5, 1);
    foreign.session_id = other->id;
    foreign.creator_thread_id = *other->root_thread_id;
    ASSERT_TRUE(runtime.add_durable_task(foreign));

    auto ids_of = [](const std::vector<AgentTask>& tasks) {
        std::vector<std::string> out;
        for (const auto& t : tasks) out.push_back(t.id);
        return out;
    };
    const std::vector<std::string> want{"late-low", "early", "later", "other-session"};
    std::vector<AgentTask> snapshot;
    {
        std::lock_guard lock(runtime.mutex());
        snapshot = runtime.team_snapshot_builder();
    }
    EXPECT_EQ(ids_of(snapshot), want);

    store.close();  // the reload now fails; the snapshot answers from the held graph
    {
        std::lock_guard lock(runtime.mutex());
        snapshot = runtime.team_snapshot_builder();
    }
    EXPECT_EQ(ids_of(snapshot), want);
}

TEST_F(TeamRuntimeTest, StartUpFillRegistersRequeuedStoredTasksOnce) {
    {
        TeamRuntime earlier(store.shared_pool());
        ASSERT_TRUE(earlier.add_durable_task(task("r")));
        ASSERT_TRUE(earlier.add_durable_task(task("q", {"r"})));
    }
    auto claimed = db::claim_agent_task(store.pool(), "r");
    ASSERT_TRUE(claimed && *claimed);

    TeamRuntime runtime(store.shared_pool());
    ASSERT_TRUE(runtime.add_durable_task(task("mem-only-first", {}, 0, 5)));
    auto requeued = db::requeue_running_agent_tasks(store.pool());
    ASSERT_TRUE(requeued && *requeued == 1);
    auto restored = runtime.register_stored_tasks();
    ASSERT_TRUE(restored) << restored.error().full_text();
    EXPECT_EQ(*restored, 2u);
    auto r = runtime.find_task("r");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, AgentTaskStatus::Queued);
    EXPECT_EQ(r->started_at_ms, std::nullopt);
    EXPECT_EQ(runtime.graph_copy().dependents.at("r"), (std::vector<std::string>{"q"}));
    EXPECT_TRUE(runtime.contains_task("mem-only-first"));
    auto again = runtime.register_stored_tasks();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(TeamRuntime().register_stored_tasks().value_or(99), 0u);
}

TEST_F(TeamRuntimeTest, ConcurrentAdditionsAreTestedOneAfterAnother) {
    TeamRuntime runtime(store.shared_pool());
    ASSERT_TRUE(runtime.add_durable_task(task("root")));
    std::vector<std::thread> threads;
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i) {
        // Every thread adds the same id: exactly one wins.
        threads.emplace_back([&, i] { ok[i] = runtime.add_durable_task(task("same", {"root"})) ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 1);
    EXPECT_EQ(stored_count(), 2u);
    EXPECT_EQ(runtime.graph_copy().dependents.at("root"), (std::vector<std::string>{"same"}));
}

}  // namespace
}  // namespace kestrune::agent
