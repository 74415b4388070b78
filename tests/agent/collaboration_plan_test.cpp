// Collaboration plans as team work: the tasks a plan's nodes become, and the plan's status as the
// durable worker ends its tasks, with the worker, a real store and an executor whose outcome each
// task is told.
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/team/collaboration_plan.hpp"
#include "agent/team/task_control.hpp"
#include "core/uuid.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/planner.hpp"
#include "team_fixture.hpp"

namespace kestrune::agent {
namespace {

// The capability takes the first four characters of the id, so the UUIDs starting with 0190 in the
// first test all give "cap-0190".
db::DurablePlanNode node(std::string id, std::vector<std::string> depends_on = {}) {
    db::DurablePlanNode n;
    n.node_id = std::move(id);
    n.capability = "cap-" + n.node_id.substr(0, 4);
    // Upper-case letters on purpose: the task made from this node is expected to carry the id in
    // lower case.
    n.target_agent_id = "0190A000-0000-7000-8000-00000000000A";
    n.depends_on = std::move(depends_on);
    return n;
}

TEST(CollaborationPlanTasks, EachNodeBecomesAPendingTaskOfThePlan) {
    const std::string plan = "0190a000-0000-7000-8000-000000000001";
    const std::string n1 = "0190a000-0000-7000-8000-0000000000b1", n2 = "0190a000-0000-7000-8000-0000000000b2",
                      n3 = "0190a000-0000-7000-8000-0000000000b3";
    // The second node also depends on an id that no node has, and the third names its dependencies
    // in the reverse of node order. Together they check dropping and ordering.
    const std::vector<db::DurablePlanNode> nodes{node(n1), node(n2, {n1, "0190a000-0000-7000-8000-0000000000ff"}),
                                                 node(n3, {n2, n1})};
    EXPECT_EQ(collect_plan_node_ids(nodes), (std::vector<std::string>{n1, n2, n3}));
    std::unordered_map<std::string, std::string> ids;
    // Maps each node id to its task id. Dependencies are given as node ids and must come out as
    // task ids, so the map has to cover each node of the plan.
    for (const auto& id : collect_plan_node_ids(nodes)) ids[id] = plan_task_id(plan, id);
    EXPECT_EQ(ids[n1], "task-plan-" + plan + "-" + n1);
    // The prefix "task-plan-" has 10 characters, each UUID 36 and the dash between them 1, which
    // makes 83.
    EXPECT_EQ(ids[n1].size(), 83u);

    const PlanTaskInputs in{.nodes = nodes,
                            .first_index = 0,
                            .task_ids = ids,
                            .session_id = "s",
                            .creator_thread_id = "t",
                            .plan_id = plan,
                            .pool_id = "0190A000-0000-7000-8000-0000000000CC",
                            .token_budgets = split_plan_limit(1000, 3),
                            .cost_budgets = split_plan_limit(std::nullopt, 3),
                            .timeout_ms = 9000,
                            .now_ms = 77};
    const auto tasks = plan_nodes_to_tasks(in);
    ASSERT_EQ(tasks.size(), 3u);
    // 1000 over three nodes is 333 each with 1 left over, which goes to the first node. The shares
    // add up to the limit again.
    const std::optional<uint64_t> tokens[] = {334, 333, 333};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& t = tasks[i];
        EXPECT_EQ(t.id, ids[nodes[i].node_id]);
        EXPECT_EQ(t.session_id, "s");
        EXPECT_EQ(t.creator_thread_id, "t");
        EXPECT_EQ(t.assignee_agent_id, "0190a000-0000-7000-8000-00000000000a");
        EXPECT_EQ(t.pool_id, std::optional<std::string>("0190a000-0000-7000-8000-0000000000cc"));
        EXPECT_EQ(t.title, "Collaboration " + nodes[i].capability);
        EXPECT_EQ(t.description, "Execute collaboration plan " + plan + " for capability " + nodes[i].capability +
                                     ". Preserve structured evidence in the result.");
        EXPECT_EQ(t.required_capability, nodes[i].capability);
        EXPECT_EQ(t.status, AgentTaskStatus::Pending);
        // The priority follows the node's position, counted from first_index, which is 0 here.
        EXPECT_EQ(t.priority, static_cast<int32_t>(i));
        EXPECT_EQ(t.created_at_ms, 77);
        EXPECT_EQ(t.budget.max_tokens, tokens[i]);
        // No cost limit was given, so each task's share is also no limit, not zero.
        EXPECT_EQ(t.budget.max_cost_micros, std::nullopt);
        EXPECT_EQ(t.budget.timeout_ms, std::optional<uint64_t>(9000));
        // A task that has not started carries no thread, result, error or times.
        EXPECT_FALSE(t.assignee_thread_id || t.result_item_id || t.error || t.started_at_ms || t.completed_at_ms);
        EXPECT_EQ(t.usage, protocol::TaskUsage{});
    }
    // A dependency on a node outside the plan is dropped; the others keep their order.
    EXPECT_EQ(tasks[0].dependencies, std::vector<std::string>{});
    EXPECT_EQ(tasks[1].dependencies, std::vector<std::string>{ids[n1]});
    // The order is the one the node gave, n2 before n1, not the order of the plan.
    EXPECT_EQ(tasks[2].dependencies, (std::vector<std::string>{ids[n2], ids[n1]}));

    // Appending nodes to a plan continues its numbering: first_index 4 plus position 2 gives
    // priority 6. The fields left out here take their defaults, so the tasks belong to no pool.
    const PlanTaskInputs later{.nodes = nodes, .first_index = 4, .task_ids = ids, .plan_id = plan};
    EXPECT_EQ(plan_nodes_to_tasks(later)[2].priority, 6);
    EXPECT_EQ(plan_nodes_to_tasks(later)[0].pool_id, std::nullopt);
}

TEST(CollaborationPlanTasks, APlanWideLimitIsSplitEvenlyFirstNodesFirst) {
    using Split = std::vector<std::optional<uint64_t>>;
    // The remainder goes out one unit at a time from the front: 10 over 3 is 4, 3, 3, and 2 over 3
    // is 1, 1, 0. A share of 0 is a real limit, unlike a missing one, which stays missing for each
    // node. No nodes give an empty list without dividing by zero, and the largest value must split
    // without overflow.
    const std::tuple<std::optional<uint64_t>, std::size_t, Split> cases[] = {
        {10, 3, {4, 3, 3}},      {1000, 3, {334, 333, 333}}, {2, 3, {1, 1, 0}}, {0, 2, {0, 0}},
        {9, 1, {9}},             {7, 0, {}},                 {std::nullopt, 2, {std::nullopt, std::nullopt}},
        {UINT64_MAX, 2, {UINT64_MAX / 2 + 1, UINT64_MAX / 2}},
    };
    for (const auto& [limit, count, want] : cases) EXPECT_EQ(split_plan_limit(limit, count), want) << count;
}

TEST(CollaborationPlanTasks, OnlyATaskIdCarryingAUuidNamesAPlan) {
    // The id must start with "task-plan-" followed by a 36-character UUID, so 46 characters is the
    // shortest that can match. What follows the UUID is not checked and may be absent. Upper case
    // is accepted and returned in lower case. One digit short, digits without dashes, long text
    // that is no UUID and a different prefix name no plan.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"task-plan-0190a000-0000-7000-8000-000000000001-0190a000-0000-7000-8000-0000000000b1",
         "0190a000-0000-7000-8000-000000000001"},
        {"task-plan-0190A000-0000-7000-8000-000000000001-x", "0190a000-0000-7000-8000-000000000001"},
        {"task-plan-0190a000-0000-7000-8000-000000000001", "0190a000-0000-7000-8000-000000000001"},
        {"task-plan-0190a000-0000-7000-8000-00000000000", std::nullopt},
        {"task-plan-not-a-uuid-at-all-but-long-enough-to-pass-46", std::nullopt},
        {"task-plan-0190a0000000700080000000000000010000", std::nullopt},
        {"other-0190a000-0000-7000-8000-000000000001-0190a000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [id, want] : cases) EXPECT_EQ(plan_id_of_task(id), want) << id;
}

// The worker runs the plan's tasks pass by pass; each settled run refreshes the plan, as the
// application's worker does.
class PlanSettlementTest : public team_test::TeamStoreFixture {
protected:
    void SetUp() override {
        // The base class comes first, since the store and team used below belong to it.
        TeamStoreFixture::SetUp();
        auto agent = db::insert_agent(store.pool(), "Worker", domain::AgentRole::Coder, std::nullopt, std::nullopt);
        ASSERT_TRUE(agent);
        agent_id = agent->id;
        TeamWorkerOptions options;
        // Runs with the id of each settled task. This is the only way a pass changes the plan's
        // row in these tests.
        options.after_settle = [this](const std::string& id) { refresh_collaboration_plan_status(store.pool(), id); };
        // Outcomes are told by letter, but a task knows only its id, so the executor searches
        // task_ids for the letter and then looks it up in failures. A task without an entry
        // succeeds with empty usage. The lock covers both maps, which the test changes between
        // steps.
        auto executor = [this](const AgentTask& task, const core::CancellationToken&) -> TeamTaskOutcome {
            std::lock_guard lock(mu);
            for (const auto& [name, id] : task_ids) {
                if (id == task.id && failures.contains(name)) return std::unexpected(failures.at(name));
            }
            return protocol::TaskUsage{};
        };
        worker = std::make_unique<DurableTeamWorker>(team, executor, [](TeamTaskEvent) {}, options);
    }
    // The worker goes first, while the store, the team and the maps used by its callbacks still
    // exist.
    void TearDown() override { worker.reset(); }

    // A running plan whose nodes are named by letter; `deps` names letters too.
    void make_plan(const std::vector<std::pair<std::string, std::vector<std::string>>>& shape) {
        plan_id = core::new_uuid_v7();
        std::vector<db::DurablePlanNode> nodes;
        std::map<std::string, std::string> node_of;
        // All node ids are made before any node is built, so a node may depend on a letter listed
        // after it. An unknown letter makes at() throw.
        for (const auto& [name, deps] : shape) node_of[name] = core::new_uuid_v7();
        for (const auto& [name, deps] : shape) {
            std::vector<std::string> depends_on;
            for (const auto& d : deps) depends_on.push_back(node_of.at(d));
            auto n = node(node_of.at(name), depends_on);
            // Replaces the fixed id from node() with the agent inserted during setup.
            n.target_agent_id = agent_id;
            nodes.push_back(n);
        }
        db::ExecutionPlan plan;
        plan.id = plan_id;
        plan.nodes = nodes;
        plan.merge_strategy = "ordered_dependencies";
        plan.status = "running";
        // The plan's row is stored before its tasks are added, so a refresh after a task ends
        // finds a plan to update.
        ASSERT_TRUE(db::insert_execution_plan(store.pool(), plan));
        std::unordered_map<std::string, std::string> ids;
        for (const auto& [name, node_id] : node_of) {
            ids[node_id] = plan_task_id(plan_id, node_id);
            // Overwrites the entry of an earlier plan with the same letter, so a letter refers to
            // the newest plan.
            task_ids[name] = ids[node_id];
        }
        const PlanTaskInputs in{.nodes = nodes,
                                .task_ids = ids,
                                .session_id = session.id,
                                .creator_thread_id = *session.root_thread_id,
                                .plan_id = plan_id};
        for (const auto& t : plan_nodes_to_tasks(in)) add(t);
    }
    std::string plan_state() {
        auto plan = db::get_execution_plan(store.pool(), plan_id);
        // A failed read and an absent row both give "missing", which no step expects.
        if (!plan || !*plan) return "missing";
        // Status and error are joined to compare in one string: "failed: model refused" with an
        // error, plain "failed" without one.
        return (*plan)->status + ((*plan)->error ? ": " + *(*plan)->error : "");
    }

    // Guards failures and task_ids, which the executor reads.
    std::mutex mu;
    std::map<std::string, std::string> failures;
    std::map<std::string, std::string> task_ids;
    std::string agent_id;
    std::string plan_id;
    std::unique_ptr<DurableTeamWorker> worker;
};

TEST_F(PlanSettlementTest, ThePlanFollowsItsTasksAsTheyEnd) {
    struct Step {
        std::string action;  // "pass", "fail <x>" (stored without an error), "pause <x>", "retry <x>",
                             // "resume <x>", "cancel plan"
        std::string want;
    };
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::vector<std::string>>> shape;
        std::map<std::string, std::string> failures;
        std::vector<Step> steps;
    };
    // The text stored when the status is worked out from paused tasks. A plan cancelled by the
    // user has no text, which tells the two apart below.
    const std::string cancelled = "cancelled: one or more collaboration tasks were cancelled";
    // A pass runs only tasks whose dependencies have completed, so the chain a, b, c needs three,
    // and a fourth changes nothing. While some task can still run, the plan stays running even
    // after a failure. Once the rest are blocked behind a failure it is failed at once, and
    // blocked behind a pause it is cancelled with the text above. Both can go back to running when
    // a retried or resumed task ends. A plan the user cancelled stays cancelled, though its tasks
    // still run and one even fails.
    const Case cases[] = {
        {"a pipeline completing", {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}}, {},
         {{"pass", "running"}, {"pass", "running"}, {"pass", "completed"}, {"pass", "completed"}}},
        {"parallel tasks, one failing", {{"a", {}}, {"b", {}}}, {{"b", "model refused"}},
         {{"pass", "failed: model refused"}}},
        {"a failure waits for the other task", {{"a", {}}, {"x", {}}, {"b", {"x"}}}, {},
         {{"fail a", "running"}, {"pass", "running"}, {"pass", "failed"}}},
        {"a pipeline blocked behind a failure, then retried", {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}},
         {{"a", "no answer"}},
         {{"pass", "failed: no answer"}, {"retry a", "failed: no answer"}, {"pass", "running"}, {"pass", "running"},
          {"pass", "completed"}}},
        {"a paused task", {{"a", {}}, {"b", {}}}, {}, {{"pause b", "running"}, {"pass", cancelled}}},
        {"a task waiting on a paused one, then resumed", {{"a", {}}, {"b", {"a"}}, {"c", {}}}, {},
         {{"pause a", "running"}, {"pass", cancelled}, {"resume a", cancelled}, {"pass", "running"},
          {"pass", "completed"}}},
        {"cancelled by the user", {{"a", {}}, {"b", {"a"}}}, {{"b", "late failure"}},
         {{"cancel plan", "cancelled"}, {"pass", "cancelled"}, {"pass", "cancelled"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The cases share one store, team and worker and reuse the same letters. Emptying the
            // maps keeps a failure told for one case from hitting a task of the next.
            std::lock_guard lock(mu);
            failures.clear();
            task_ids.clear();
        }
        make_plan(c.shape);
        {
            std::lock_guard lock(mu);
            failures = c.failures;
            // Each failure happens once: a retried task succeeds.
        }
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.action);
            // "retry a" splits into the verb "retry" and the target "a". Without a space find
            // gives npos, so the first substr takes the whole word and the target is empty.
            const auto space = step.action.find(' ');
            const std::string verb = step.action.substr(0, space);
            const std::string target = space == std::string::npos ? "" : step.action.substr(space + 1);
            if (verb == "pass") {
                worker->run_pass();
            } else if (verb == "cancel") {
                // Only the plan's row changes. The tasks stay pending, so the next passes run them
                // and try to refresh a cancelled plan.
                ASSERT_TRUE(db::update_execution_plan_status(store.pool(), plan_id, "cancelled", std::nullopt));
            } else if (verb == "fail") {
                const auto& id = task_ids.at(target);
                // Plays a task that ended outside a pass. The failure goes to the store and to the
                // team's copy in memory, which must agree, or the worker could still run the task.
                ASSERT_TRUE(db::finish_agent_task(store.pool(), id, "failed", std::nullopt, 5));
                {
                    std::lock_guard lock(team->mutex());
                    team->update_task(id, [](AgentTask& t) { t.status = AgentTaskStatus::Failed; });
                }
                // No worker settled this task, so the callback did not run and the refresh is made
                // by hand, after the team's lock is released.
                refresh_collaboration_plan_status(store.pool(), id);
            } else {
                // These controls are called with the team's mutex held. They do not refresh the
                // plan, so each such step expects the state from before it; the change shows only
                // after the next pass settles a task.
                std::lock_guard lock(team->mutex());
                const auto& id = task_ids.at(target);
                if (verb == "pause") {
                    ASSERT_TRUE(pause_team_task(*team, id));
                }
                if (verb == "resume") {
                    ASSERT_TRUE(resume_team_task(*team, id));
                }
                if (verb == "retry") {
                    // Taken while the team's mutex is held. Code added here that needs both locks
                    // should take them in this order, since the opposite order could deadlock.
                    std::lock_guard failures_lock(mu);
                    failures.erase(target);
                    ASSERT_TRUE(retry_team_task(*team, id));
                }
            }
            EXPECT_EQ(plan_state(), step.want);
        }
    }
}

// Two tasks of one plan ending at the same moment on two threads: whichever refresh runs last,
// the plan ends settled and is never reopened by a refresh that saw the other task still running.
TEST_F(PlanSettlementTest, TasksEndingAtOnceLeaveThePlanSettled) {
    // The overlap depends on thread timing, so one round could miss it; many rounds make a lost
    // update likely to show.
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(round);
        make_plan({{"a", {}}, {"b", {}}});
        // Releases both threads together. A latch cannot be used twice, so each round makes its
        // own.
        std::latch start(2);
        auto end_task = [&](const std::string& id, std::string_view status) {
            start.arrive_and_wait();
            // Each thread stores its task's end before it refreshes. Whichever refresh starts last
            // therefore finds both tasks ended, and an earlier one that saw the other still
            // running must not overwrite its result.
            ASSERT_TRUE(db::finish_agent_task(store.pool(), id, status, std::nullopt, 5));
            refresh_collaboration_plan_status(store.pool(), id);
        };
        std::thread a([&] { end_task(task_ids.at("a"), "completed"); });
        std::thread b([&] { end_task(task_ids.at("b"), "failed"); });
        a.join();
        b.join();
        // One completed and one failed task make a failed plan in either order, without text
        // because no error was stored. ASSERT stops at the first bad round, which the trace names.
        ASSERT_EQ(plan_state(), "failed");
    }
}

TEST_F(PlanSettlementTest, ATaskOfNoPlanOrOfAnUnknownPlanChangesNothing) {
    make_plan({{"a", {}}});
    worker->run_pass();
    ASSERT_EQ(plan_state(), "completed");
    // Set back by hand to a status that does not fit its completed task. A refresh that wrongly
    // touched this plan would turn it to completed and be noticed.
    ASSERT_TRUE(db::update_execution_plan_status(store.pool(), plan_id, "running", std::nullopt));
    // The ids are a long one without a UUID, one without the prefix, and a well-formed one whose
    // plan was never stored.
    for (const std::string& id : {"task-plan-" + std::string(46, 'z'), std::string("plain"),
                                 plan_task_id(core::new_uuid_v7(), "n")}) {
        refresh_collaboration_plan_status(store.pool(), id);
        EXPECT_EQ(plan_state(), "running") << id;
    }
    // A completed task whose id carries no UUID changes no plan either.
    add(task("task-plan-" + std::string(40, 'x') + "-done"));
    // The task exists and really completes, so only the missing UUID in its id keeps the refresh
    // from reaching a plan.
    ASSERT_TRUE(db::finish_agent_task(store.pool(), "task-plan-" + std::string(40, 'x') + "-done", "completed",
                                      std::nullopt, 5));
    refresh_collaboration_plan_status(store.pool(), "task-plan-" + std::string(40, 'x') + "-done");
    EXPECT_EQ(plan_state(), "running");
    // The plan's own task settles it again.
    refresh_collaboration_plan_status(store.pool(), task_ids.at("a"));
    // Shows that the checks above could have failed: the status is worked out again from the
    // stored tasks as soon as the refresh gets an id of this plan.
    EXPECT_EQ(plan_state(), "completed");
}

}  // namespace
}  // namespace kestrune::agent
