// Planning a collaboration on a real store (node shapes by mode, the worker and merger choice,
// the policy's bounds, the order of the checks) and running a stored plan as team work with the
// durable worker: the tasks it adds and their budgets, the take-back of a failed execution, the
// run of a failed plan again, and cancelling a plan.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "agent/team/collaboration_plan.hpp"
#include "agent/team/collaboration_planning.hpp"
#include "agent/team/task_control.hpp"
#include "core/uuid.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/collaboration.hpp"
#include "db/repository/planner.hpp"
#include "team_fixture.hpp"

namespace kestrune::agent {
namespace {

using Mode = domain::CollaborationMode;
using Role = db::PoolMemberRole;

// Every pool, member and plan is created in the fixture's store through the same repository calls
// the planner reads from. The helpers name agents by short words, and the agents map ties those
// words to the stored ids.
class CollaborationTest : public team_test::TeamStoreFixture {
protected:
    std::string agent(const std::string& name) {
        auto made = db::insert_agent(store.pool(), name, domain::AgentRole::Coder, std::nullopt, std::nullopt);
        EXPECT_TRUE(made) << made.error().full_text();
        agents[name] = made->id;
        return made->id;
    }
    std::string pool_of(Mode mode) {
        auto made = db::insert_collaboration_pool(store.pool(), "pool " + core::new_uuid_v7(), std::nullopt, mode);
        EXPECT_TRUE(made) << made.error().full_text();
        return made->id;
    }
    // An agent that already exists under this name is reused, so "wa" in four pools is one agent
    // with four memberships. The ASSERT inside returns from this helper only; the calling test
    // goes on.
    void member(const std::string& pool, const std::string& name, Role role, std::optional<std::string> capability,
                int32_t priority = 0, bool enabled = true) {
        if (!agents.contains(name)) agent(name);
        db::PoolMember m{pool, agents.at(name), role, std::move(capability), priority, 1.0f, enabled};
        ASSERT_TRUE(db::upsert_pool_member(store.pool(), m));
    }
    // Sets just these two bounds and leaves the other fields at their defaults. It is an upsert,
    // so a second call for the same pool replaces the bounds of the first, which the tests use to
    // tighten and loosen one pool.
    void policy(const std::string& pool, uint32_t parallel, uint32_t depth) {
        db::CollaborationPolicy p;
        p.pool_id = pool;
        p.max_parallel_tasks = parallel;
        p.max_depth = depth;
        ASSERT_TRUE(db::upsert_collaboration_policy(store.pool(), p));
    }
    // The plan's nodes as "agent name/role/capability<deps by node index>".
    std::vector<std::string> shape(const db::ExecutionPlan& plan) {
        // The agents map runs from name to id, so it is inverted here to print a node's agent by
        // name.
        std::map<std::string, std::string> name_of;
        for (const auto& [name, id] : agents) name_of[id] = name;
        std::map<std::string, std::size_t> index_of;
        std::vector<std::string> out;
        for (const auto& node : plan.nodes) {
            std::string deps;
            for (const auto& d : node.depends_on) deps += (deps.empty() ? "" : ",") + std::to_string(index_of.at(d));
            // A node's index is recorded only after its own dependencies were looked up with at().
            // A dependency on itself or on a later node therefore throws, so the text can only be
            // built for a plan that lists each node after the ones it waits for.
            index_of[node.node_id] = out.size();
            out.push_back(name_of[node.target_agent_id] + "/" + std::string(db::as_str(node.role)) + "/" +
                          node.capability + (deps.empty() ? "" : "<" + deps));
        }
        return out;
    }
    // Counts the whole table, so callers compare it with a count taken just before. A failed query
    // or an empty result gives -1.
    int64_t stored_plans() {
        auto n = store.pool().with([](db::Conn& c) { return c.query_int64("SELECT COUNT(*) FROM execution_plans"); });
        return n && *n ? **n : -1;
    }

    // Agent name to stored id, filled by agent() and kept for the whole test, across pools.
    std::map<std::string, std::string> agents;
};

// Each case gets a fresh pool with the same ten members, so only the mode and the required
// capabilities differ. Five of the ten would win or join in if their enabled flag, role or
// capability were ignored or their rank misread.
TEST_F(CollaborationTest, NodesFollowTheModeAndTheBestRankedMembers) {
    struct Case {
        std::string name;
        Mode mode;
        std::vector<std::string> required;
        std::vector<std::string> want;
    };
    // The part after "<" lists the positions of the nodes waited for. For {"a", "b", "a"} the
    // pipeline gives node 1 "<0" and node 2 "<1", while the parallel nodes carry no dependency,
    // and a repeated capability yields a second node for the same agent.
    const Case cases[] = {
        {"single", Mode::Single, {"a"}, {"fast/worker/a"}},
        {"parallel keeps input order and repeats", Mode::Parallel, {"b", "a", "a"},
         {"bee/worker/b", "fast/worker/a", "fast/worker/a"}},
        {"pipeline chains each node to the one before", Mode::Pipeline, {"a", "b", "a"},
         {"fast/worker/a", "bee/worker/b<0", "fast/worker/a<1"}},
        {"debate: every worker in member order, the best merger last", Mode::Debate, {"a"},
         {"fast/worker/a", "slow/worker/a", "tie/worker/a", "merge0/merger/merge.evidence<0,1,2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pool = pool_of(c.mode);
        // Members read by priority, then role: the priority-1 "fast" comes before "slow" (5) and
        // "tie" (5, listed after "slow" by the store's order).
        member(pool, "slow", Role::Worker, "a", 5);
        member(pool, "tie", Role::Worker, "a", 5);
        member(pool, "fast", Role::Worker, "a", 1);
        // These three have the best priority of all, -9, yet none may be chosen: one is disabled,
        // one has no capability to match, and one is a reviewer although it lists "a".
        member(pool, "off", Role::Worker, "a", -9, false);
        member(pool, "bare", Role::Worker, std::nullopt, -9);
        member(pool, "critic", Role::Reviewer, "a", -9);
        member(pool, "bee", Role::Worker, "b", 3);
        // A merger's own capability plays no part in the choice: merge0 has none and still beats
        // merge2 by priority 0 against 2. The merger node gets "merge.evidence" whichever merger
        // is picked. The disabled one at -1 would otherwise rank first.
        member(pool, "merge2", Role::Merger, "x", 2);
        member(pool, "merge0", Role::Merger, std::nullopt, 0);
        member(pool, "merge-off", Role::Merger, std::nullopt, -1, false);
        auto planned = plan_collaboration(store.pool(), pool, c.required);
        ASSERT_TRUE(planned) << planned.error().full_text();
        EXPECT_EQ(shape(planned->plan), c.want);
        // Stored as returned, "planned" and bound to nothing.
        auto back = db::get_execution_plan(store.pool(), planned->plan.id);
        ASSERT_TRUE(back && *back);
        EXPECT_EQ(**back, planned->plan);
        EXPECT_EQ((*back)->status, "planned");
        // A plan gets its session and creator thread when it is executed, so both are empty after
        // planning.
        EXPECT_FALSE((*back)->session_id || (*back)->creator_thread_id);
        EXPECT_EQ((*back)->created_at_ms, (*back)->updated_at_ms);
        EXPECT_EQ((*back)->merge_strategy, c.mode == Mode::Debate ? "review_threshold_and_evidence" : "ordered_evidence");
        EXPECT_EQ((*back)->required_capabilities, c.required);
        // No policy was stored for this pool, so planning runs without bounds and reports none.
        EXPECT_FALSE(planned->policy);
    }
}

// The pool holds just these two workers, so element 0 of the member list is itself a candidate. A
// choice that replaced its pick on an equal priority, rather than on a strictly better one, would
// end at element 1 and fail here.
TEST_F(CollaborationTest, TiesKeepTheEarlierMember) {
    const auto pool = pool_of(Mode::Single);
    member(pool, "first", Role::Worker, "a", 2);
    member(pool, "second", Role::Worker, "a", 2);
    auto planned = plan_collaboration(store.pool(), pool, {"a"});
    ASSERT_TRUE(planned);
    // The store lists equal priorities and roles in an order of its own; the earlier one wins.
    auto members = db::list_pool_members(store.pool(), pool);
    ASSERT_TRUE(members);
    EXPECT_EQ(planned->plan.nodes.at(0).target_agent_id, members->at(0).agent_id);
}

TEST_F(CollaborationTest, RefusalsComeInTheOrderOfTheChecksAndStoreNothing) {
    const auto parallel = pool_of(Mode::Parallel);
    member(parallel, "wa", Role::Worker, "a");
    member(parallel, "wb", Role::Worker, "b");
    const auto single = pool_of(Mode::Single);
    member(single, "wa", Role::Worker, "a");
    // One worker and no merger: two rules are broken at once, and the table expects the complaint
    // about the workers, so their count is checked before the merger is looked for.
    const auto debate = pool_of(Mode::Debate);
    member(debate, "wa", Role::Worker, "a");
    // Two workers for "a" satisfy the worker count, which leaves the absent merger as the only
    // reason to refuse.
    const auto debate2 = pool_of(Mode::Debate);
    member(debate2, "wa", Role::Worker, "a");
    member(debate2, "wb", Role::Worker, "a");
    const auto pipeline = pool_of(Mode::Pipeline);
    member(pipeline, "wa", Role::Worker, "a");
    member(pipeline, "wb", Role::Worker, "b");

    struct Case {
        std::string pool;
        std::vector<std::string> required;
        std::string want;
    };
    // Several rows break two rules to pin which check speaks first. An unknown pool with an empty
    // list reports the pool; single mode with {"zzz", "a"} reports the count, not the unknown
    // "zzz". The row with "c" shows that one unmatched capability refuses the whole plan, and "A"
    // shows that matching is case-sensitive.
    const Case cases[] = {
        {"not-a-uuid", {"a"}, "invalid"},
        {core::new_uuid_v7(), {}, "collaboration pool not found"},
        {parallel, {}, "required_capabilities cannot be empty"},
        {parallel, {"a", "c", "b"}, "no enabled worker for capability c"},
        {parallel, {"A"}, "no enabled worker for capability A"},
        {single, {"a", "a"}, "single mode requires exactly one capability"},
        {single, {"zzz", "a"}, "single mode requires exactly one capability"},
        {debate, {"a", "b"}, "debate mode currently requires one debated capability"},
        {debate, {"a"}, "debate mode requires at least two enabled workers"},
        {debate2, {"a"}, "debate mode requires an enabled merger"},
    };
    for (const auto& c : cases) {
        auto planned = plan_collaboration(store.pool(), c.pool, c.required);
        ASSERT_FALSE(planned) << c.want;
        // A substring match, because the row for a malformed id pins only the word "invalid" and
        // not the full message.
        EXPECT_NE(planned.error().full_text().find(c.want), std::string::npos) << planned.error().full_text();
    }

    // The policy's bounds, checked once every node is built.
    struct Limit {
        std::string pool;
        uint32_t parallel, depth;
        std::vector<std::string> required;
        std::string want;  // empty: planned
    };
    // A bound is inclusive: two parallel nodes pass at max_parallel_tasks 2 and fail at 1, and a
    // chain of three passes at max_depth 3 and fails at 2. A zero differs by kind: no parallel
    // task passes at 0, but a one-node pipeline still passes at depth 0. In the last row the
    // unmatched capability wins over the parallel bound, which would also refuse.
    const Limit limits[] = {
        {parallel, 1, 3, {"a", "b"}, "collaboration plan exceeds max_parallel_tasks"},
        {parallel, 2, 3, {"a", "b"}, ""},
        {parallel, 0, 3, {"a"}, "collaboration plan exceeds max_parallel_tasks"},
        {pipeline, 4, 2, {"a", "b", "a"}, "collaboration plan exceeds max_depth"},
        {pipeline, 4, 3, {"a", "b", "a"}, ""},
        {pipeline, 4, 0, {"a"}, ""},
        {pipeline, 4, 0, {"a", "b"}, "collaboration plan exceeds max_depth"},
        {parallel, 0, 3, {"c"}, "no enabled worker for capability c"},
    };
    for (const auto& l : limits) {
        SCOPED_TRACE(l.want);
        // Replaces the bounds left by the row before, since rows share the pools made above.
        policy(l.pool, l.parallel, l.depth);
        // Taken per row because the accepted rows add a plan; a refused row must leave the number
        // as it was.
        const auto before = stored_plans();
        auto planned = plan_collaboration(store.pool(), l.pool, l.required);
        if (l.want.empty()) {
            ASSERT_TRUE(planned) << planned.error().full_text();
            ASSERT_TRUE(planned->policy);
            EXPECT_EQ(planned->policy->max_parallel_tasks, l.parallel);
            EXPECT_EQ(stored_plans(), before + 1);
        } else {
            ASSERT_FALSE(planned);
            EXPECT_EQ(planned.error().full_text(), l.want);
            EXPECT_EQ(stored_plans(), before);
        }
    }
}

// Three workers and a merger make four nodes, but only the three workers start without
// dependencies. A limit of 2 refuses them and a limit of 3 accepts the plan, so the merger is not
// counted as parallel.
TEST_F(CollaborationTest, ADebateUnderAPolicyCountsItsWorkersAsRoots) {
    const auto pool = pool_of(Mode::Debate);
    for (const auto* name : {"w1", "w2", "w3"}) member(pool, name, Role::Worker, "a");
    member(pool, "m", Role::Merger, std::nullopt);
    policy(pool, 2, 3);
    auto refused = plan_collaboration(store.pool(), pool, {"a"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "collaboration plan exceeds max_parallel_tasks");
    // Depth 2 is just enough for a debate: the workers form the first level and the merger the
    // second.
    policy(pool, 3, 2);
    auto planned = plan_collaboration(store.pool(), pool, {"a"});
    ASSERT_TRUE(planned) << planned.error().full_text();
    const auto json = collaboration_planning_json(*planned);
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    // This is insertion order, not alphabetical order, which would put "plan" first. The JSON type
    // returned has to keep the order in which keys were added; one that sorts its keys would fail
    // here.
    EXPECT_EQ(keys, (std::vector<std::string>{"pool_id", "plan", "policy", "valid"}));
    EXPECT_EQ(json["pool_id"], pool);
    EXPECT_EQ(json["policy"]["max_parallel_tasks"], 3);
    EXPECT_EQ(json["plan"]["nodes"].size(), 4u);
    EXPECT_EQ(json["valid"], true);
}

// ---- running a plan

class PlanExecutionTest : public CollaborationTest {
protected:
    // Wires a real worker to a fake executor. Tests drive it by hand through run_passes, so they
    // can look at the store between passes.
    void SetUp() override {
        CollaborationTest::SetUp();
        TeamWorkerOptions options;
        // Refreshes the plan's stored status whenever a task settles. The tests that read
        // "completed" or "failed" from the plan after some passes depend on this hook.
        options.after_settle = [this](const std::string& id) { refresh_collaboration_plan_status(store.pool(), id); };
        // Logs the task id before deciding the outcome, so failed runs count in ran too. The lock
        // covers both ran and failing, which the test body also touches.
        auto executor = [this](const AgentTask& task, const core::CancellationToken&) -> TeamTaskOutcome {
            std::lock_guard lock(mu);
            ran.push_back(task.id);
            if (failing.contains(task.required_capability)) {
                // A capability fails once and is then removed, so the same task succeeds when it
                // is run again.
                failing.erase(task.required_capability);
                return std::unexpected(std::string("no answer for ") + task.required_capability);
            }
            return protocol::TaskUsage{};
        };
        worker = std::make_unique<DurableTeamWorker>(team, executor, [](TeamTaskEvent) {}, options);
    }
    // The worker's callbacks reach the store, mu, failing and ran through this fixture, so the
    // worker is destroyed before any of them goes away.
    void TearDown() override { worker.reset(); }

    // Makes one worker per capability, named "w-" plus the capability. The plan's nodes follow the
    // order of caps, so nodes[i] serves caps[i] and the tests can address tasks by index.
    db::ExecutionPlan planned_pipeline(std::vector<std::string> caps) {
        const auto pool = pool_of(Mode::Pipeline);
        for (const auto& c : caps) member(pool, "w-" + c, Role::Worker, c);
        auto planned = plan_collaboration(store.pool(), pool, caps);
        EXPECT_TRUE(planned) << planned.error().full_text();
        return planned->plan;
    }
    // Runs the plan for the fixture's own session with its root thread as the creator.
    core::Result<std::vector<AgentTask>> execute(const std::string& plan_id) {
        return execute_collaboration_plan(*team, store.pool(), plan_id, session.id, *session.root_thread_id);
    }
    db::ExecutionPlan stored(const std::string& id) {
        auto plan = db::get_execution_plan(store.pool(), id);
        EXPECT_TRUE(plan && *plan);
        return **plan;
    }
    // In a pipeline one pass finishes no more than the task whose dependencies are done, as the
    // cancelling test shows: after one pass two of three tasks are still open. Passes beyond the
    // needed number find nothing to run.
    void run_passes(int n) {
        for (int i = 0; i < n; ++i) worker->run_pass();
    }

    std::mutex mu;
    // Capabilities whose next execution should fail; guarded by mu.
    std::set<std::string> failing;
    // Task ids in the order they were executed, with one entry per attempt; guarded by mu.
    std::vector<std::string> ran;
    std::unique_ptr<DurableTeamWorker> worker;
};

// The policy's limits are for the whole plan, so they are split over its tasks, whereas the
// timeout is given to each task undivided.
TEST_F(PlanExecutionTest, APipelineBecomesOrderedTasksWithSharedBudgets) {
    const auto pool = pool_of(Mode::Pipeline);
    for (const auto* c : {"a", "b", "c"}) member(pool, std::string("w-") + c, Role::Worker, c);
    struct Case {
        std::optional<uint32_t> input, output;
        std::optional<int64_t> cost, timeout;
        std::vector<std::optional<uint64_t>> tokens, costs;
    };
    // Input and output limits are added before the split: 1000 + 500 over three tasks is 500 each.
    // A remainder goes one unit at a time to the earliest tasks, so 500 tokens become 167, 167,
    // 166 and a cost of 10 becomes 4, 3, 3. A cost of 2 leaves the last task with 0, which is a
    // real limit and not the same as unset. One unset token limit counts as nothing; with both
    // unset the tasks have no token limit.
    const Case cases[] = {
        {1000, 500, 10, 60000, {500, 500, 500}, {4, 3, 3}},
        {std::nullopt, 500, std::nullopt, std::nullopt, {167, 167, 166}, {std::nullopt, std::nullopt, std::nullopt}},
        {std::nullopt, std::nullopt, 2, 5, {std::nullopt, std::nullopt, std::nullopt}, {1, 1, 0}},
    };
    for (const auto& c : cases) {
        db::CollaborationPolicy p;
        p.pool_id = pool;
        p.max_input_tokens = c.input;
        p.max_output_tokens = c.output;
        p.max_cost_micros = c.cost;
        p.timeout_ms = c.timeout;
        ASSERT_TRUE(db::upsert_collaboration_policy(store.pool(), p));
        // A new plan per case gives new task ids, so the tasks of earlier cases, still queued in
        // the same team, do not collide with these.
        auto planned = plan_collaboration(store.pool(), pool, {"a", "b", "c"});
        ASSERT_TRUE(planned);
        const auto& plan = planned->plan;
        // Upper-case ids from the caller: tasks and the bound plan hold the canonical form.
        auto upper = [](std::string text) {
            // The cast to unsigned char is needed because toupper is undefined for negative values
            // other than EOF.
            for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return text;
        };
        auto tasks = execute_collaboration_plan(*team, store.pool(), upper(plan.id), upper(session.id),
                                                upper(*session.root_thread_id));
        ASSERT_TRUE(tasks) << tasks.error().full_text();
        ASSERT_EQ(tasks->size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& t = (*tasks)[i];
            // The task id is derived from the plan id and node id alone. That lets tests, and a
            // repeated execution, find a node's task without a stored mapping.
            EXPECT_EQ(t.id, plan_task_id(plan.id, plan.nodes[i].node_id));
            // Tasks come back in node order, and the priority is the node's position in the plan.
            EXPECT_EQ(t.priority, static_cast<int32_t>(i));
            EXPECT_EQ(t.status, AgentTaskStatus::Pending);
            EXPECT_EQ(t.pool_id, std::optional<std::string>(pool));
            EXPECT_EQ(t.session_id, session.id);
            EXPECT_EQ(t.creator_thread_id, *session.root_thread_id);
            EXPECT_EQ(t.budget.max_tokens, c.tokens[i]);
            EXPECT_EQ(t.budget.max_cost_micros, c.costs[i]);
            EXPECT_EQ(t.budget.timeout_ms, c.timeout ? std::optional<uint64_t>(*c.timeout) : std::nullopt);
            // Node dependencies are translated into task ids: each task waits for the one right
            // before it, and the first waits for none.
            EXPECT_EQ(t.dependencies, i == 0 ? std::vector<std::string>{} : std::vector<std::string>{(*tasks)[i - 1].id});
            EXPECT_EQ(stored_status(t.id), "queued");  // a pending task is stored as queued
        }
        const auto bound = stored(plan.id);
        EXPECT_EQ(bound.status, "running");
        EXPECT_EQ(bound.session_id, std::optional<std::string>(session.id));
        EXPECT_EQ(bound.creator_thread_id, session.root_thread_id);
    }
}

TEST_F(PlanExecutionTest, ExecutionChecksComeFirstAndRefuseEveryOtherStatus) {
    auto plan = planned_pipeline({"a"});
    const auto thread = *session.root_thread_id;
    struct Case {
        std::string plan, session, thread, want;
    };
    // The fourth row has both an unknown session and an unknown plan and must name the session, so
    // the session is looked up before the plan. Malformed ids are refused as invalid.
    const Case cases[] = {
        {"bad", session.id, thread, "invalid"},
        {plan.id, "bad", thread, "invalid"},
        {plan.id, core::new_uuid_v7(), thread, "session not found"},
        {core::new_uuid_v7(), core::new_uuid_v7(), thread, "session not found"},
        {plan.id, session.id, core::new_uuid_v7(), "creator thread not found"},
        {core::new_uuid_v7(), session.id, thread, "execution plan not found"},
    };
    for (const auto& c : cases) {
        auto got = execute_collaboration_plan(*team, store.pool(), c.plan, c.session, c.thread);
        ASSERT_FALSE(got) << c.want;
        EXPECT_NE(got.error().full_text().find(c.want), std::string::npos) << got.error().full_text();
    }
    // The status is written straight to the store, so no task has to run to reach it. "planned"
    // and "failed" are absent from the list because a plan can be executed from either.
    for (const auto* status : {"running", "completed", "cancelled"}) {
        ASSERT_TRUE(db::update_execution_plan_status(store.pool(), plan.id, status, std::nullopt));
        auto got = execute(plan.id);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().full_text(), std::string("execution plan is not executable in status ") + status);
    }
    // The in-memory team is read under its own mutex. It must be empty: none of the refused calls
    // may have added a task.
    std::lock_guard lock(team->mutex());
    EXPECT_TRUE(team->team_snapshot_builder().empty());
}

// The clash is put on the last node on purpose, so two tasks have already been added when the call
// fails and there is something to take back.
TEST_F(PlanExecutionTest, AFailedAddTakesBackWhatTheCallAddedAndLeavesThePlan) {
    auto plan = planned_pipeline({"a", "b", "c"});
    // The third node's task id is taken already, by a task of the user's own.
    add(task(plan_task_id(plan.id, plan.nodes[2].node_id)));
    auto got = execute(plan.id);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().full_text().find("already exists"), std::string::npos) << got.error().full_text();
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(stored_status(plan_task_id(plan.id, plan.nodes[i].node_id)), "missing");
    // The take-back covers only tasks this call added. The user's task has the id of the third
    // node but was there before, so it must survive.
    EXPECT_EQ(stored_status(plan_task_id(plan.id, plan.nodes[2].node_id)), "queued");
    const auto after = stored(plan.id);
    // The plan keeps its status and stays unbound, so it can still be executed later.
    EXPECT_EQ(after.status, "planned");
    EXPECT_FALSE(after.session_id);
}

TEST_F(PlanExecutionTest, AStoredLoopIsRefusedBeforeAnythingIsAdded) {
    auto plan = planned_pipeline({"a", "b"});
    // A new id lets the altered copy be stored beside the plan it was made from.
    plan.id = core::new_uuid_v7();
    // The pipeline already makes node 1 wait for node 0; this adds the opposite edge and closes
    // the loop. The insert below accepts it, so the cycle is caught at execution.
    plan.nodes[0].depends_on = {plan.nodes[1].node_id};
    ASSERT_TRUE(db::insert_execution_plan(store.pool(), plan));
    auto got = execute(plan.id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full_text(), "execution plan contains a dependency cycle");
    std::lock_guard lock(team->mutex());
    EXPECT_TRUE(team->team_snapshot_builder().empty());
}

// The first execution ends with a completed, b failed and c still waiting. The second must reuse
// that state: keep a, queue b again and let c follow.
TEST_F(PlanExecutionTest, AFailedPipelineRunsAgainFromItsFailedTask) {
    auto plan = planned_pipeline({"a", "b", "c"});
    {
        std::lock_guard lock(mu);
        failing = {"b"};
    }
    ASSERT_TRUE(execute(plan.id));
    // More passes than the plan can use, which also shows that the failed task is not tried again
    // by itself: b has run twice in total only after the second execution.
    run_passes(4);
    EXPECT_EQ(stored(plan.id).status, "failed");
    EXPECT_EQ(stored(plan.id).error, std::optional<std::string>("no answer for b"));
    const auto first = plan_task_id(plan.id, plan.nodes[0].node_id);
    const auto second = plan_task_id(plan.id, plan.nodes[1].node_id);
    const auto third = plan_task_id(plan.id, plan.nodes[2].node_id);
    EXPECT_EQ(stored_status(third), "queued");  // blocked behind the failure

    auto again = execute(plan.id);
    ASSERT_TRUE(again) << again.error().full_text();
    // The result holds the plan's three tasks, including the completed one that will not run
    // again.
    EXPECT_EQ(again->size(), 3u);
    EXPECT_EQ(stored(plan.id).status, "running");
    EXPECT_EQ(stored_status(first), "completed");
    EXPECT_EQ(stored_status(second), "queued");
    run_passes(4);
    EXPECT_EQ(stored(plan.id).status, "completed");
    std::lock_guard lock(mu);
    // The completed first task ran once; the failed one twice; the last once.
    EXPECT_EQ(std::count(ran.begin(), ran.end(), first), 1);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), second), 2);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), third), 1);
}

TEST_F(PlanExecutionTest, CancellingKeepsFinishedTasksAndCancelsTheRest) {
    auto plan = planned_pipeline({"a", "b", "c"});
    ASSERT_TRUE(execute(plan.id));
    run_passes(1);
    const auto first = plan_task_id(plan.id, plan.nodes[0].node_id);
    ASSERT_EQ(stored_status(first), "completed");
    auto cancelled = cancel_collaboration_plan(*team, store.pool(), plan.id);
    ASSERT_TRUE(cancelled) << cancelled.error().full_text();
    // Counts the tasks this call cancelled, b and c; the finished one is left out.
    EXPECT_EQ(*cancelled, 2u);
    EXPECT_EQ(stored_status(first), "completed");
    for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(stored_status(plan_task_id(plan.id, plan.nodes[i].node_id)), "cancelled");
    // Further passes must neither run the cancelled tasks nor let a status refresh move the plan
    // away from "cancelled".
    run_passes(2);
    EXPECT_EQ(stored(plan.id).status, "cancelled");
    EXPECT_EQ(stored(plan.id).error, std::nullopt);

    // A plan never executed, or an unknown one.
    auto idle = planned_pipeline({"x"});
    auto none = cancel_collaboration_plan(*team, store.pool(), idle.id);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(stored(idle.id).status, "cancelled");
    auto unknown = cancel_collaboration_plan(*team, store.pool(), core::new_uuid_v7());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().full_text(), "execution plan not found");
}

TEST_F(PlanExecutionTest, ADebateMergerRunsAfterEveryWorker) {
    const auto pool = pool_of(Mode::Debate);
    member(pool, "w1", Role::Worker, "a");
    member(pool, "w2", Role::Worker, "a");
    // The merger listed second here has the better priority, 1 against 4, so a choice by insertion
    // order would pick the wrong agent.
    member(pool, "m1", Role::Merger, std::nullopt, 4);
    member(pool, "m2", Role::Merger, std::nullopt, 1);
    auto planned = plan_collaboration(store.pool(), pool, {"a"});
    ASSERT_TRUE(planned);
    auto tasks = execute(planned->plan.id);
    ASSERT_TRUE(tasks);
    ASSERT_EQ(tasks->size(), 3u);
    // The merger is the last node of a debate plan, and tasks keep the node order, so it is the
    // last task.
    const auto merger = tasks->back();
    EXPECT_EQ(merger.assignee_agent_id, agents.at("m2"));
    EXPECT_EQ(merger.required_capability, "merge.evidence");
    run_passes(3);
    EXPECT_EQ(stored(planned->plan.id).status, "completed");
    std::lock_guard lock(mu);
    ASSERT_EQ(ran.size(), 3u);
    // Only the merger's place is checked, because the two workers do not depend on each other and
    // may run in either order.
    EXPECT_EQ(ran.back(), merger.id);
}

}  // namespace
}  // namespace kestrune::agent
