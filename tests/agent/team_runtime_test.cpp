/*
 * Exercises a runtime that holds a graph of agent tasks, with a dependents list per task, in front
 * of a database that other runtimes may write to as well. An addition is tested against the graph,
 * then written, and taken out again if the write fails; loads bring the rows of other writers into
 * the graph. From there a selection names the ready tasks, a claim turns one into a running row
 * with a cancellation token, and handing the token back frees its place. Tests often use two
 * runtimes on one pool to stand for separate holders, and take the runtime's mutex around
 * snapshots and removals.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "agent/team/team_runtime.hpp"
#include "db/pool.hpp"
#include "db/repository/session.hpp"
#include "db/repository/task.hpp"
#include "support/temp_store.hpp"
#include "team_fixture.hpp"

namespace kestrune::agent {
namespace {

class TeamRuntimeTest : public team_test::TeamSessionTest {
protected:
    // Tasks start as pending and belong to the fixture's session. The creation time can be set
    // because it breaks ties between equal priorities in a snapshot. Note that session_task takes
    // the priority before the dependencies, the reverse of this helper.
    AgentTask task(std::string id, std::vector<std::string> deps = {}, int32_t priority = 0, int64_t created = 1) {
        auto t = session_task(std::move(id), AgentTaskStatus::Pending, priority, std::move(deps));
        t.created_at_ms = created;
        return t;
    }

    // Counts rows, not held tasks, so a test can tell what reached the store. A failed read marks
    // the test as failed and gives 0.
    std::size_t stored_count() {
        auto rows = db::list_agent_tasks(store.pool(), std::nullopt);
        EXPECT_TRUE(rows);
        return rows ? rows->size() : 0;
    }
};

// Both refusals come from the graph and must happen before a row is written, which the unchanged
// row count shows.
TEST_F(TeamRuntimeTest, AddRefusesDuplicatesAndCyclesWithoutTouchingTheStore) {
    TeamRuntime runtime(store.shared_pool());
    ASSERT_TRUE(runtime.add_durable_task(task("a")));
    // The order matters with a store: "a" must already have its row, since a dependency without
    // one makes the write fail.
    ASSERT_TRUE(runtime.add_durable_task(task("b", {"a"})));
    EXPECT_EQ(stored_count(), 2u);

    struct Case {
        AgentTask task;
        std::string want;
    };
    auto changed_a = task("a");
    // The new title makes an overwrite visible. If the refused duplicate replaced the held task,
    // the title below would no longer be "T a".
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
    // The test for a cycle needs the new edges, so a refusal must also clear away the dependents
    // entry that a self-reference would leave.
    EXPECT_FALSE(runtime.graph_copy().dependents.contains("self"));

    // The stored row carries the column text and metadata of the record.
    auto row = db::get_agent_task(store.pool(), "b");
    // The lookup has two layers: the result says whether the read worked, the optional inside it
    // whether the row exists.
    ASSERT_TRUE(row && *row);
    // The task was added as pending, and the column says "queued"; the two statuses share one
    // stored form.
    EXPECT_EQ((*row)->status, "queued");
    EXPECT_EQ((*row)->dependencies, (std::vector<std::string>{"a"}));
    EXPECT_EQ((*row)->metadata_json, task_metadata_json(task("b", {"a"})));
}

// Two writes that pass the graph's own tests but are refused by the store: a dependency without a
// row, and a session that does not exist. The graph must then forget the task, or it would hold
// work that no other runtime can see.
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
    // Either form is accepted, no entry at all or an empty list; what counts is that "orphan" is
    // not named in it.
    EXPECT_TRUE(!graph.dependents.contains("not-stored") || graph.dependents.at("not-stored").empty());
    EXPECT_EQ(stored_count(), 0u);
}

// A runtime built without a pool does the same graph work but writes nothing. It also accepts a
// dependency it does not know, "elsewhere", which a store would refuse.
TEST_F(TeamRuntimeTest, WithoutStoreTasksLiveInMemory) {
    TeamRuntime runtime;
    ASSERT_TRUE(runtime.add_durable_task(task("m1")));
    ASSERT_TRUE(runtime.add_durable_task(task("m2", {"m1", "elsewhere"})));
    // Without a store a load succeeds and leaves the held tasks in place, so callers need no
    // special case.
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
    // Building a runtime reads no rows, and contains_task looks only at the held graph. The next
    // call, get_durable_task, is what brings the stored tasks in.
    EXPECT_FALSE(reader.contains_task("a"));
    auto b = reader.get_durable_task("b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, AgentTaskStatus::Queued);  // pending is stored as queued
    EXPECT_EQ(reader.get_durable_task("p")->status, AgentTaskStatus::Paused);
    EXPECT_EQ(reader.graph_copy().dependents.at("a"), (std::vector<std::string>{"b"}));

    // Rewriting a so that it waits for b closes a cycle in the store itself.
    auto looped = agent_task_insert_form(task("a", {"b"}));
    // Inserting an id that exists rewrites its row. Going straight to the database avoids the
    // cycle test of add_durable_task, the only way here to store a <-> b.
    ASSERT_TRUE(db::insert_agent_task(store.pool(), looped));
    auto st = reader.load_task_graph();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().full_text(), "durable agent task graph contains a dependency cycle");
    // The store still holds the cycle at this point, and the lookup answers from the last good
    // graph and does not fail.
    auto a = reader.get_durable_task("a");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->dependencies.empty());  // still the graph read before the cycle
    EXPECT_EQ(reader.graph_copy().tasks.size(), 3u);
}

// Lower priority numbers come first, then earlier creation. "late-low" leads with -1 although it
// was created at 900, and "other-session" comes last with 5 although it was created at 1. Tasks of
// different sessions share one order.
TEST_F(TeamRuntimeTest, SnapshotSortsByPriorityThenCreationAndSurvivesAStoreFailure) {
    TeamRuntime runtime(store.shared_pool());
    ASSERT_TRUE(runtime.add_durable_task(task("late-low", {}, -1, 900)));
    ASSERT_TRUE(runtime.add_durable_task(task("early", {}, 0, 100)));
    ASSERT_TRUE(runtime.add_durable_task(task("later", {}, 0, 200)));
    auto other = db::create_session(store.pool(), db::NewSession{.title = "other"});
    ASSERT_TRUE(other);
    auto foreign = task("other-session", {}, 5, 1);
    foreign.session_id = other->id;
    // The creator thread is changed along with the session, so that the row does not point to a
    // thread of the fixture's own session.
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
        // The caller holds the mutex while the builder reads the graph, and the result is a copy
        // that can be used after the lock is gone.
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

// Plays a restart: an earlier runtime leaves rows behind, one of them running, and a new one has
// to pick them up. The requeue comes before the registration, so "r" enters the graph as queued
// and not as a run that nobody holds.
TEST_F(TeamRuntimeTest, StartUpFillRegistersRequeuedStoredTasksOnce) {
    {
        TeamRuntime earlier(store.shared_pool());
        ASSERT_TRUE(earlier.add_durable_task(task("r")));
        ASSERT_TRUE(earlier.add_durable_task(task("q", {"r"})));
    }
    auto claimed = db::claim_agent_task(store.pool(), "r");
    ASSERT_TRUE(claimed && *claimed);

    TeamRuntime runtime(store.shared_pool());
    // Despite its id this task is stored as well, since the runtime has a pool. It is already
    // held, so the fill counts just "r" and "q" and gives 2, not 3.
    ASSERT_TRUE(runtime.add_durable_task(task("mem-only-first", {}, 0, 5)));
    auto requeued = db::requeue_running_agent_tasks(store.pool());
    ASSERT_TRUE(requeued && *requeued == 1);
    auto restored = runtime.register_stored_tasks();
    ASSERT_TRUE(restored) << restored.error().full_text();
    EXPECT_EQ(*restored, 2u);
    auto r = runtime.find_task("r");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, AgentTaskStatus::Queued);
    // The claim had set a start time; the requeue clears it.
    EXPECT_EQ(r->started_at_ms, std::nullopt);
    EXPECT_EQ(runtime.graph_copy().dependents.at("r"), (std::vector<std::string>{"q"}));
    EXPECT_TRUE(runtime.contains_task("mem-only-first"));
    auto again = runtime.register_stored_tasks();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    // The 99 stands in for a failure, so an error could not pass for the expected count of 0.
    EXPECT_EQ(TeamRuntime().register_stored_tasks().value_or(99), 0u);
}

TEST_F(TeamRuntimeTest, ConcurrentAdditionsAreTestedOneAfterAnother) {
    TeamRuntime runtime(store.shared_pool());
    ASSERT_TRUE(runtime.add_durable_task(task("root")));
    std::vector<std::thread> threads;
    // One int per thread: the threads write to separate elements without a lock, which the packed
    // bits of std::vector<bool> would not allow.
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i) {
        // Every thread adds the same id: exactly one wins.
        threads.emplace_back([&, i] { ok[i] = runtime.add_durable_task(task("same", {"root"})) ? 1 : 0; });
    }
    // Joining comes before reading the results, which makes the threads' writes visible here.
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 1);
    EXPECT_EQ(stored_count(), 2u);
    // One entry and not eight: the seven losers must neither write a row nor add to the list of
    // "root".
    EXPECT_EQ(runtime.graph_copy().dependents.at("root"), (std::vector<std::string>{"same"}));
}

TEST_F(TeamRuntimeTest, ARefusedAddLeavesEveryDependentsListAsItWas) {
    // "b" names "a" before "a" exists; a refused "a" must not cost "b" its place in the
    // dependents list of "a", or every later add would read as a cycle.
    TeamRuntime memory;
    // Needs a runtime without a store, since a store would refuse "b" while "a" has no row. The
    // dependents list of "a" thus exists before the task does.
    ASSERT_TRUE(memory.add_durable_task(task("b", {"a"})));
    const auto before = memory.graph_copy().dependents;
    // Now a waits for b and b for a. The refusal has to remove the edge it added to the list of
    // "b" but keep "b" in the list of "a", which came from an earlier, accepted task.
    auto looped = memory.add_durable_task(task("a", {"b"}));
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().full_text(), "adding agent task a would create a dependency cycle");
    EXPECT_EQ(memory.graph_copy().dependents, before);
    ASSERT_TRUE(memory.add_durable_task(task("a"))) << "a plain a is no cycle";
    ASSERT_TRUE(memory.add_durable_task(task("c", {"b"})));

    // The same after a refused store write.
    TeamRuntime runtime(store.shared_pool());
    ASSERT_TRUE(runtime.add_durable_task(task("x")));
    ASSERT_TRUE(runtime.add_durable_task(task("y", {"x"})));
    const auto stored_before = runtime.graph_copy().dependents;
    auto lost = task("z", {"x", "y"});
    lost.session_id = "no-such-session";
    ASSERT_FALSE(runtime.add_durable_task(lost));
    EXPECT_EQ(runtime.graph_copy().dependents, stored_before);
    // The id was refused just before with the same dependencies. Accepting it now shows that no
    // leftover makes it look like a duplicate or a cycle.
    ASSERT_TRUE(runtime.add_durable_task(task("z", {"x", "y"})));
}

// Undoes the additions of one command as a unit: rows, messages and graph entries go together, or,
// when the store fails, not at all.
TEST_F(TeamRuntimeTest, TakeBackDeletesTheRowsAndRestoresTheGraph) {
    TeamRuntime runtime(store.shared_pool());
    ASSERT_TRUE(runtime.add_durable_task(task("keep")));
    const auto before = runtime.graph_copy();
    // One command's additions: a chain hanging off "keep".
    ASSERT_TRUE(runtime.add_durable_task(task("t1", {"keep"})));
    ASSERT_TRUE(runtime.add_durable_task(task("t2", {"t1", "keep"})));
    // Gives one of the tasks a message, so that the removal has to deal with rows that hang off
    // the task as well.
    ASSERT_TRUE(db::insert_agent_message(store.pool(), "t2", db::kToSubagent, "{}"));
    {
        std::lock_guard lock(runtime.mutex());
        ASSERT_TRUE(runtime.take_back_tasks({"t1", "t2"}));
    }
    const auto after = runtime.graph_copy();
    // "keep" must lose both t1 and t2 from its list, since both had named it as a dependency.
    EXPECT_EQ(after.dependents, before.dependents);
    EXPECT_EQ(after.tasks.size(), 1u);
    EXPECT_EQ(stored_count(), 1u);
    auto messages = db::list_agent_messages(store.pool(), "t2");
    ASSERT_TRUE(messages);
    EXPECT_TRUE(messages->empty());

    // A store that cannot delete leaves graph and rows alone.
    ASSERT_TRUE(runtime.add_durable_task(task("t3", {"keep"})));
    const auto held = runtime.graph_copy();
    store.close();
    {
        std::lock_guard lock(runtime.mutex());
        // The store is asked first and the graph changed only on success; otherwise the runtime
        // would forget a task whose row is still there.
        EXPECT_FALSE(runtime.take_back_tasks({"t3"}));
    }
    EXPECT_EQ(runtime.graph_copy().dependents, held.dependents);
    EXPECT_TRUE(runtime.contains_task("t3"));
}

TEST_F(TeamRuntimeTest, AnUnreadableRowIsLeftOutOfTheGraph) {
    TeamRuntime writer(store.shared_pool());
    ASSERT_TRUE(writer.add_durable_task(task("good")));
    ASSERT_TRUE(writer.add_durable_task(task("bad")));
    // Stored after the bad row, so its presence in the graph shows that reading goes on past the
    // failure.
    ASSERT_TRUE(writer.add_durable_task(task("after-bad", {"good"})));
    // A priority outside 32 bits cannot be read back as a task.
    ASSERT_TRUE(store.pool().execute("UPDATE agent_tasks SET priority = 1099511627776 WHERE id = 'bad'"));

    TeamRuntime reader(store.shared_pool());
    ASSERT_TRUE(reader.load_task_graph());
    EXPECT_TRUE(reader.contains_task("good"));
    EXPECT_TRUE(reader.contains_task("after-bad"));
    EXPECT_FALSE(reader.contains_task("bad"));
    EXPECT_EQ(reader.find_task("after-bad")->dependencies, (std::vector<std::string>{"good"}));
    ASSERT_TRUE(reader.load_task_graph()) << "a second pass over the same row";
    TeamRuntime filler(store.shared_pool());
    auto restored = filler.register_stored_tasks();
    ASSERT_TRUE(restored) << restored.error().full_text();
    // The fill leaves out the same row as the load, so it counts "good" and "after-bad".
    EXPECT_EQ(*restored, 2u);
}

// Sorted, the seven priorities are -1, 0, 0, 2, 3, 5 and 9. The limit is five runs, so p4 with 5
// and p6 with 9 are left over, ready but without a place.
TEST_F(TeamRuntimeTest, SelectionClaimAndReleaseKeepTheLimitAndTheTokens) {
    TeamRuntime runtime(store.shared_pool());
    const int32_t priorities[] = {3, -1, 0, 0, 5, 2, 9};
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(runtime.add_durable_task(task("p" + std::to_string(i), {}, priorities[i], i)));
    // Never ready: a waiting dependency, and statuses other than pending and queued.
    ASSERT_TRUE(runtime.add_durable_task(task("blocked", {"p6"}, -9)));
    for (auto status : {AgentTaskStatus::Paused, AgentTaskStatus::Cancelled, AgentTaskStatus::Running,
                        AgentTaskStatus::Completed, AgentTaskStatus::Failed, AgentTaskStatus::Skipped}) {
        // With -10 these would come before all others if their status did not rule them out. The
        // stored running task does not use up a place either: five tasks are still picked, as the
        // limit goes by the tokens held.
        auto t = task(std::string("st-") + std::string(db::as_str(status)), {}, -10);
        t.status = status;
        ASSERT_TRUE(runtime.add_durable_task(t));
    }
    // Held to the end of the test, so everything called on the runtime below works under a lock
    // its caller has already taken.
    std::lock_guard lock(runtime.mutex());
    ASSERT_TRUE(runtime.load_task_graph());
    auto picked = runtime.select_ready_tasks();
    ASSERT_EQ(picked.size(), 5u);
    std::vector<int32_t> got;
    for (const auto& id : picked) got.push_back(runtime.find_task(id)->priority);
    EXPECT_EQ(got, (std::vector<int32_t>{-1, 0, 0, 2, 3}));

    std::vector<core::CancellationToken> tokens;
    for (const auto& id : picked) {
        // Three outcomes have to be kept apart: an error when the store fails, an empty optional
        // when the claim is refused, and a token when the run may start.
        auto claimed = runtime.claim_team_task(id);
        ASSERT_TRUE(claimed) << claimed.error().full_text();
        ASSERT_TRUE(claimed->has_value()) << id;
        tokens.push_back(**claimed);
        EXPECT_EQ(runtime.find_task(id)->status, AgentTaskStatus::Running);
        EXPECT_TRUE(runtime.find_task(id)->started_at_ms.has_value());
    }
    EXPECT_EQ(runtime.running_ids().size(), 5u);
    // All five places are taken, so the selection is empty although p4 and p6 are still ready.
    EXPECT_TRUE(runtime.select_ready_tasks().empty());
    // A claim beyond the limit puts the row back to queued.
    auto beyond = runtime.claim_team_task("p4");
    ASSERT_TRUE(beyond);
    EXPECT_FALSE(beyond->has_value());
    EXPECT_EQ((*db::get_agent_task(store.pool(), "p4"))->status, "queued");
    // A claim the store refuses (already running) gives no token and no error.
    auto twice = runtime.claim_team_task(picked[0]);
    ASSERT_TRUE(twice);
    EXPECT_FALSE(twice->has_value());

    // Only the run whose token is kept under the id gives its place back.
    EXPECT_FALSE(runtime.release_run(picked[0], core::CancellationToken{}));
    EXPECT_TRUE(runtime.release_run(picked[0], tokens[0]));
    EXPECT_FALSE(runtime.release_run(picked[0], tokens[0]));
    // Unlike release_run, this takes the token out by id alone and hands it to the caller; a later
    // release with that same token then finds nothing.
    auto taken = runtime.take_run(picked[1]);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->same_as(tokens[1]));
    EXPECT_FALSE(runtime.release_run(picked[1], tokens[1]));
    // Five runs less the one released and the one taken.
    EXPECT_EQ(runtime.running_ids().size(), 3u);
    EXPECT_EQ(runtime.take_all_runs().size(), 3u);
    EXPECT_TRUE(runtime.running_ids().empty());
}

// Readiness in the graph is only a first guess, and the claim is settled by the stored row. Here
// the store turns down one task for its waiting dependency and one for its origin.
TEST_F(TeamRuntimeTest, TheStoreDecidesClaimsTheGraphCannotJudge) {
    TeamRuntime writer(store.shared_pool());
    ASSERT_TRUE(writer.add_durable_task(task("dep")));
    ASSERT_TRUE(writer.add_durable_task(task("waits", {"dep"})));
    ASSERT_TRUE(writer.add_durable_task(task("delegated")));
    ASSERT_TRUE(db::set_task_metadata(store.pool(), "delegated", R"({"origin":"multimodal_delegation"})", 1));

    // A graph that does not hold "dep" counts "waits" as ready; the stored dependency refuses it.
    TeamRuntime runtime;
    ASSERT_TRUE(runtime.add_durable_task(task("waits", {"dep"})));
    EXPECT_EQ(runtime.select_ready_tasks(), (std::vector<std::string>{"waits"}));
    // Never loaded, so it holds neither task, and the refusals below come from the rows.
    TeamRuntime stored(store.shared_pool());
    for (const char* id : {"waits", "delegated"}) {
        auto claimed = stored.claim_team_task(id);
        ASSERT_TRUE(claimed) << id;
        // A refusal is an ordinary answer and not an error; the row stays queued and no token is
        // kept.
        EXPECT_FALSE(claimed->has_value()) << id;
        EXPECT_EQ((*db::get_agent_task(store.pool(), id))->status, "queued") << id;
    }
    EXPECT_TRUE(stored.running_ids().empty());
}

TEST_F(TeamRuntimeTest, AReloadReadsTheRowsOnlyAfterACommit) {
    TeamRuntime writer(store.shared_pool());
    ASSERT_TRUE(writer.add_durable_task(task("w")));
    TeamRuntime reader(store.shared_pool());
    ASSERT_TRUE(reader.load_task_graph());
    // Nothing was committed since: the held graph stays, even where only memory changed.
    reader.update_task("w", [](AgentTask& t) { t.title = "held in memory"; });
    ASSERT_TRUE(reader.load_task_graph());
    EXPECT_EQ(reader.find_task("w")->title, "held in memory");
    // Any commit, from any connection, makes the next reload read the rows.
    ASSERT_TRUE(db::set_task_metadata(store.pool(), "w", task_metadata_json(task("w")), 7));
    ASSERT_TRUE(reader.load_task_graph());
    EXPECT_EQ(reader.find_task("w")->title, "T w");
    ASSERT_TRUE(writer.add_durable_task(task("v")));
    ASSERT_TRUE(reader.load_task_graph());
    EXPECT_TRUE(reader.contains_task("v"));
}

// The graph a load keeps up to date from the rows written since the last one is the graph a
// fresh runtime reads from the whole store, step after step: a status written, a task added, one
// deleted, dependencies rewritten, a row turned unreadable and readable again; a rewrite that closes a cycle is refused
// and leaves the graph as it was.
TEST_F(TeamRuntimeTest, LoadingOnlyTheChangedRowsGivesTheGraphOfAWholeLoad) {
    // A chain of twenty tasks in which each waits for the one before it, so that one changed row
    // touches the lists of its neighbours too.
    TeamRuntime writer(store.shared_pool());
    for (int i = 0; i < 20; ++i) {
        std::vector<std::string> deps;
        if (i > 0) deps.push_back("t" + std::to_string(i - 1));
        ASSERT_TRUE(writer.add_durable_task(task("t" + std::to_string(i), deps, i % 3, 100 + i)));
    }
    TeamRuntime reader(store.shared_pool());
    ASSERT_TRUE(reader.load_task_graph());

    auto same_as_whole_load = [&](const char* step) {
        // Built anew for each step, so it has no earlier graph to update and must read every row;
        // that makes it the yardstick for the reader.
        TeamRuntime fresh(store.shared_pool());
        ASSERT_TRUE(fresh.load_task_graph()) << step;
        const auto held = reader.graph_copy();
        const auto whole = fresh.graph_copy();
        EXPECT_EQ(held.tasks, whole.tasks) << step;
        // Dependents lists may be in another order; their entries must be the same.
        auto sorted = [](std::unordered_map<std::string, std::vector<std::string>> lists) {
            for (auto& [id, list] : lists) std::ranges::sort(list);
            return lists;
        };
        EXPECT_EQ(sorted(held.dependents), sorted(whole.dependents)) << step;
        // A topological order covers all tasks only when the edges agree with the tasks'
        // dependencies. A stale or doubled entry in a dependents list would leave some out, even
        // where the tasks themselves compare equal.
        EXPECT_EQ(topological_task_order(held).size(), held.tasks.size()) << step;
    };
    // The times handed to the writes go up from step to step, later ones being fixed at 5000 and
    // above, so each change is newer than those before it.
    int64_t now = 1000;
    auto write = [&](std::string_view sql) { ASSERT_TRUE(store.pool().execute(sql)); };

    ASSERT_TRUE(db::finish_agent_task(store.pool(), "t3", db::kTaskStatusCompleted, std::nullopt, ++now));
    ASSERT_TRUE(reader.load_task_graph());
    same_as_whole_load("status written");

    ASSERT_TRUE(writer.add_durable_task(task("late", {"t5"}, 1, ++now)));
    ASSERT_TRUE(reader.load_task_graph());
    same_as_whole_load("task added");

    // t19 is the end of the chain, so no other task waits for it. A deleted row cannot be found
    // among the changed ones, so the load has to notice its absence.
    ASSERT_TRUE(db::delete_agent_tasks(store.pool(), {"t19"}));
    ASSERT_TRUE(reader.load_task_graph());
    same_as_whole_load("task deleted");

    // t10 waited for t9 and now waits for t2 and t4. The reader has to take it off the list of t9
    // as well as add it to the two others.
    ASSERT_TRUE(db::insert_agent_task(store.pool(), agent_task_insert_form(task("t10", {"t2", "t4"}, 0, ++now))));
    ASSERT_TRUE(reader.load_task_graph());
    same_as_whole_load("dependencies rewritten");

    // Plain SQL keeps no time by itself, so the statement sets updated_at_ms along with the
    // priority. t8 goes on naming t7 while t7 is out of the graph.
    write("UPDATE agent_tasks SET priority = 1099511627776, updated_at_ms = 5000 WHERE id = 't7'");
    ASSERT_TRUE(reader.load_task_graph());
    EXPECT_FALSE(reader.contains_task("t7"));
    same_as_whole_load("row unreadable");
    write("UPDATE agent_tasks SET priority = 2, updated_at_ms = 5001 WHERE id = 't7'");
    ASSERT_TRUE(reader.load_task_graph());
    same_as_whole_load("row readable again");

    ASSERT_TRUE(writer.add_durable_task(task("later", {"late", "t7"}, 0, 6000)));
    ASSERT_TRUE(reader.load_task_graph());
    same_as_whole_load("a second task added");

    // t0 made to wait for t12 closes t0 -> t1 -> ... -> t12 -> t0 in the store itself.
    const auto before = reader.graph_copy();
    // As t10 was rewritten above, the loop runs t0, t1, t2, t10, t11, t12 and back to t0.
    ASSERT_TRUE(db::insert_agent_task(store.pool(), agent_task_insert_form(task("t0", {"t12"}, 0, 7000))));
    auto refused = reader.load_task_graph();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "durable agent task graph contains a dependency cycle");
    EXPECT_EQ(reader.graph_copy().tasks, before.tasks);
    EXPECT_FALSE(task_graph_has_cycle(reader.graph_copy()));
    // Undone in the store, the next load follows it again.
    ASSERT_TRUE(db::insert_agent_task(store.pool(), agent_task_insert_form(task("t0", {}, 0, 7001))));
    ASSERT_TRUE(reader.load_task_graph());
    same_as_whole_load("cycle undone");

    // Only the rows written since are read: a change held in memory alone outlives a load that
    // follows a write to another row.
    reader.update_task("t15", [](AgentTask& t) { t.title = "held in memory"; });
    // The write goes to t3 and not to t15. The commit makes the load read, but t15 is not among
    // the changed rows, so its title in memory stays.
    ASSERT_TRUE(db::finish_agent_task(store.pool(), "t3", db::kTaskStatusFailed, std::string("x"), 8000));
    ASSERT_TRUE(reader.load_task_graph());
    EXPECT_EQ(reader.find_task("t15")->title, "held in memory");
    EXPECT_EQ(reader.find_task("t3")->status, AgentTaskStatus::Failed);
}

// A selection that found nothing ready is not made again over the held tasks until something
// changes; every kind of change makes the next one look again.
TEST_F(TeamRuntimeTest, ASelectionFindingNothingLooksAgainAfterEveryChange) {
    TeamRuntime runtime(store.shared_pool());
    auto done = task("done");
    done.status = AgentTaskStatus::Completed;
    ASSERT_TRUE(runtime.add_durable_task(done));
    auto blocker = task("blocker");
    blocker.status = AgentTaskStatus::Running;
    ASSERT_TRUE(runtime.add_durable_task(blocker));
    ASSERT_TRUE(runtime.add_durable_task(task("waiting", {"blocker"})));
    EXPECT_TRUE(runtime.select_ready_tasks().empty());
    // The second call asks again with nothing changed between, the case in which the earlier empty
    // result may be used again.
    EXPECT_TRUE(runtime.select_ready_tasks().empty());
    // A change made in memory alone, with no commit, must also count as a change, or "waiting"
    // would never be picked.
    runtime.update_task("blocker", [](AgentTask& t) { t.status = AgentTaskStatus::Completed; });
    EXPECT_EQ(runtime.select_ready_tasks(), (std::vector<std::string>{"waiting"}));
    runtime.update_task("waiting", [](AgentTask& t) { t.status = AgentTaskStatus::Failed; });
    EXPECT_TRUE(runtime.select_ready_tasks().empty());
    ASSERT_TRUE(runtime.add_durable_task(task("new")));
    EXPECT_EQ(runtime.select_ready_tasks(), (std::vector<std::string>{"new"}));
    auto token = runtime.claim_team_task("new");
    ASSERT_TRUE(token && *token);
    EXPECT_TRUE(runtime.select_ready_tasks().empty());
    // Taking the run frees the place but leaves the status at running, so the task is not ready
    // until the next line queues it.
    ASSERT_TRUE(runtime.take_run("new"));
    runtime.update_task("new", [](AgentTask& t) { t.status = AgentTaskStatus::Queued; });
    EXPECT_EQ(runtime.select_ready_tasks(), (std::vector<std::string>{"new"}));
}

}  // namespace
}  // namespace kestrune::agent
