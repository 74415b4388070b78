/*
 * Exercises the checks that keep a team's tasks free of dependency cycles, on decomposition plans
 * and on the in-memory task graph. A graph is filled through add_task_dependents, which stores the
 * task and files its id under each dependency; ordering and cycle checks then run on that state,
 * and remove_graph_task undoes the filing. Plans are built by hand, decoded from JSON or derived
 * from a graph. Validation texts are compared word for word, so a changed message or check order
 * fails here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "agent/team/decomposition.hpp"
#include "agent/team/task_graph.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"

namespace kestrune::agent {
namespace {

using nlohmann::json;

// The fixed fields all pass validation, so a case fails only for what it changes or passes in.
TaskDecompositionNode plan_node(std::string id, std::vector<std::string> deps = {}) {
    return TaskDecompositionNode{std::move(id), "title", "desc", "agent", "text.generate", std::move(deps), {}};
}

// The envelope is valid (version 1, nothing blank), which leaves the nodes as the only cause of a
// refusal.
TaskDecompositionPlan plan_of(std::vector<TaskDecompositionNode> nodes) {
    return TaskDecompositionPlan{1, "plan", "session", "thread", "ordered_dependencies", std::move(nodes)};
}

AgentTask graph_task(std::string id, std::vector<std::string> deps = {}) {
    AgentTask t;
    t.id = std::move(id);
    t.dependencies = std::move(deps);
    // Built from t.id because id has been moved from; task "b" gets the title "T b", which the
    // plan test looks for.
    t.title = "T " + t.id;
    return t;
}

// Only one fault is reported, and several cases hold two or more to fix the order of the checks:
// version 2 with a blank plan_id still gives the version text.
TEST(TeamDecompositionPlan, ValidationTextsInOrder) {
    // Holds a self dependency as well as a title of only an ideographic space (U+3000) and a plain
    // one. The title text must win, so fields are checked before dependencies and Unicode spaces
    // count as blank.
    auto blank_title = plan_node("a", {"a"});
    blank_title.title = "\u3000 ";
    auto blank_capability = plan_node("a");
    blank_capability.required_capability = "";
    auto empty_id = plan_node("");

    struct Case {
        const char* name;
        TaskDecompositionPlan plan;
        std::string want;  // empty: valid
    };
    // With the dependencies {"zz", "a"} on task "a", the self dependency is reported although the
    // unknown "zz" comes first. A single walk that stops at the first bad entry would fail here.
    std::vector<Case> cases = {
        {"version first", TaskDecompositionPlan{2, " ", "", "", "", {}},
         "unsupported task decomposition schema version: 2"},
        {"blank plan_id", TaskDecompositionPlan{1, "   ", "s", "t", "m", {plan_node("a")}},
         "task decomposition plan_id must not be empty"},
        {"plan_id named before session_id", TaskDecompositionPlan{1, "", "\t", "t", "m", {plan_node("a")}},
         "task decomposition plan_id must not be empty"},
        {"blank merge", TaskDecompositionPlan{1, "p", "s", "t", " \n", {plan_node("a")}},
         "task decomposition merge_strategy must not be empty"},
        {"no tasks", plan_of({}), "task decomposition must contain at least one task"},
        {"duplicate before blank title", plan_of({plan_node("a"), blank_title, plan_node("b")}),
         "task decomposition contains duplicate task_id"},
        {"field before self dependency", plan_of({blank_title}), "task a title must not be empty"},
        {"blank capability", plan_of({blank_capability}), "task a required_capability must not be empty"},
        {"self then unknown", plan_of({plan_node("a", {"a", "zz"})}), "task a cannot depend on itself"},
        {"unknown then self", plan_of({plan_node("a", {"zz", "a"})}), "task a cannot depend on itself"},
        {"unknown names the task", plan_of({plan_node("a"), plan_node("b", {"zz"})}),
         "task b has an unknown dependency"},
        {"two-task cycle", plan_of({plan_node("a", {"b"}), plan_node("b", {"a"})}),
         "task decomposition contains a dependency cycle"},
        {"listed twice is valid", plan_of({plan_node("a"), plan_node("b", {"a", "a"})}), ""},
        {"empty task id is valid", plan_of({empty_id}), ""},
        {"chain is valid", plan_of({plan_node("c", {"b"}), plan_node("b", {"a"}), plan_node("a")}), ""},
    };
    for (const auto& c : cases) {
        auto st = validate_task_decomposition(c.plan);
        if (c.want.empty()) {
            EXPECT_TRUE(st) << c.name << ": " << st.error().full_text();
        } else {
            ASSERT_FALSE(st) << c.name;
            EXPECT_EQ(st.error().full_text(), c.want) << c.name;
        }
    }
}

TEST(TeamDecompositionPlan, DecodingNeedsEveryKey) {
    // The key "other" is not a field and must be ignored. An empty "budget" object gives the
    // default budget, but leaving the key out is refused.
    const json node = json::parse(R"({"task_id":"a","title":"t","description":"d","assignee_agent_id":"x",
        "required_capability":"text.generate","dependencies":[],"budget":{},"other":1})");
    auto decoded = core::json::from_value<TaskDecompositionNode>(node);
    ASSERT_TRUE(decoded) << decoded.error().full_text();
    EXPECT_EQ(decoded->budget, protocol::TaskBudget{});

    json no_budget = node;
    no_budget.erase("budget");
    auto refused = core::json::from_value<TaskDecompositionNode>(no_budget);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "missing field `budget`");

    // These must be refused, not converted: 4294967296 is 2^32, which cut to 32 bits would become
    // 0. The node decoded above is reused, so only the version can be at fault.
    for (const json& version : {json(-1), json(1.5), json(4294967296LL)}) {
        json plan = {{"schema_version", version}, {"plan_id", "p"},        {"session_id", "s"},
                     {"creator_thread_id", "t"},  {"merge_strategy", "m"}, {"tasks", json::array({node})}};
        EXPECT_FALSE(core::json::from_value<TaskDecompositionPlan>(plan)) << version.dump();
    }
}

// Tasks go in as x2, x10, b, a, x1. Sorting by bytes puts "x10" before "x2", since '1' is less
// than '2', where a numeric order would put it after.
TEST(TeamDecompositionPlan, BuiltFromGraphSortedByIdBytes) {
    TaskGraph graph;
    auto b = graph_task("b", {"a"});
    b.budget.max_tokens = 7;
    b.assignee_agent_id = "agent-b";
    for (const auto& t : {graph_task("x2"), graph_task("x10"), b, graph_task("a"), graph_task("x1")})
        add_task_dependents(graph, t);
    core::SequentialIds ids(0, 42);
    auto plan = build_decomposition_plan(graph, "sess", "thr", ids);
    EXPECT_EQ(plan.schema_version, 1u);
    EXPECT_EQ(plan.session_id, "sess");
    EXPECT_EQ(plan.creator_thread_id, "thr");
    EXPECT_EQ(plan.merge_strategy, "ordered_dependencies");
    EXPECT_TRUE(core::parse_uuid(plan.plan_id));
    std::vector<std::string> order;
    for (const auto& n : plan.tasks) order.push_back(n.task_id);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "x1", "x10", "x2"}));
    EXPECT_EQ(plan.tasks[1].dependencies, (std::vector<std::string>{"a"}));
    EXPECT_EQ(plan.tasks[1].budget.max_tokens, std::optional<uint64_t>(7));
    EXPECT_EQ(plan.tasks[1].assignee_agent_id, "agent-b");
    EXPECT_EQ(plan.tasks[1].title, "T b");
}

TEST(TeamTaskGraph, DependentsAndRemoval) {
    TaskGraph graph;
    add_task_dependents(graph, graph_task("a"));
    add_task_dependents(graph, graph_task("b", {"a", "a", "outside"}));
    add_task_dependents(graph, graph_task("c", {"a"}));
    // Every listing adds an entry, so "b", which lists "a" twice, appears twice.
    EXPECT_EQ(graph.dependents.at("a"), (std::vector<std::string>{"b", "b", "c"}));
    // A dependency the graph does not hold still gets a dependents list, so a task can wait for
    // one that arrives later.
    EXPECT_EQ(graph.dependents.at("outside"), (std::vector<std::string>{"b"}));
    EXPECT_FALSE(graph.tasks.contains("outside"));

    remove_graph_task(graph, "b");
    EXPECT_FALSE(graph.tasks.contains("b"));
    // Both "b" entries go in one removal, one for each time "b" listed "a".
    EXPECT_EQ(graph.dependents.at("a"), (std::vector<std::string>{"c"}));
    // A list the removal leaves empty goes, as it was before "b" came in.
    EXPECT_FALSE(graph.dependents.contains("outside"));

    // Removing a task keeps its own dependents list: "c" still names "a", and a task "a" added
    // again must release it.
    remove_graph_task(graph, "a");
    EXPECT_FALSE(graph.tasks.contains("a"));
    EXPECT_EQ(graph.dependents.at("a"), (std::vector<std::string>{"c"}));
    EXPECT_EQ(graph.tasks.at("c").dependencies, (std::vector<std::string>{"a"}));
    add_task_dependents(graph, graph_task("a"));
    EXPECT_EQ(topological_task_order(graph), (std::vector<std::string>{"a", "c"}));
    // An id the graph does not hold changes nothing.
    const auto before = graph.dependents;
    remove_graph_task(graph, "outside");
    EXPECT_EQ(graph.dependents, before);
    EXPECT_EQ(graph.tasks.size(), 2u);

    // A task registered twice under one id (a replaced copy) loses only its latest entries.
    TaskGraph twice;
    add_task_dependents(twice, graph_task("d", {"e"}));
    add_task_dependents(twice, graph_task("f", {"e"}));
    add_task_dependents(twice, graph_task("d", {"e"}));
    remove_graph_task(twice, "d");
    // The list was d, f, d, as each registration of "d" added an entry. Removal takes the last
    // one, so a caller replacing a task must remove the old copy before adding the new one.
    EXPECT_EQ(twice.dependents.at("e"), (std::vector<std::string>{"d", "f"}));
}

// The order can hold fewer tasks than the graph, because those on a cycle or waiting behind one
// are left out. In "behind a cycle" a and b wait for each other and c waits for a, so the result
// is empty.
TEST(TeamTaskGraph, TopologicalOrderAndCycles) {
    struct Case {
        const char* name;
        std::vector<AgentTask> tasks;
        std::vector<std::string> want;  // exact order, or the set when `any_order`
        bool any_order;
        bool cycle;
    };
    const Case cases[] = {
        {"empty", {}, {}, false, false},
        {"chain", {graph_task("c", {"b"}), graph_task("b", {"a"}), graph_task("a")}, {"a", "b", "c"}, false, false},
        {"outside dependency is not counted",
         {graph_task("x", {"gone"}), graph_task("y", {"x"})},
         {"x", "y"},
         false,
         false},
        {"two-cycle drops both",
         {graph_task("a", {"b"}), graph_task("b", {"a"}), graph_task("free")},
         {"free"},
         false,
         true},
        {"self dependency", {graph_task("s", {"s"})}, {}, false, true},
        {"behind a cycle", {graph_task("a", {"b"}), graph_task("b", {"a"}), graph_task("c", {"a"})}, {}, false, true},
        {"diamond",
         {graph_task("a"), graph_task("b", {"a"}), graph_task("c", {"a"}), graph_task("d", {"b", "c"})},
         {"a", "b", "c", "d"},
         false,
         false},
    };
    for (const auto& c : cases) {
        TaskGraph graph;
        for (const auto& t : c.tasks) add_task_dependents(graph, t);
        auto order = topological_task_order(graph);
        // A dependency without a task in the graph holds nothing back: "x" comes first although
        // "gone" never arrives.
        EXPECT_EQ(order, c.want) << c.name;
        EXPECT_EQ(task_graph_has_cycle(graph), c.cycle) << c.name;
    }
}

// Tasks arrive one by one (a later entry under an id replaces the held task, as a reload of a
// changed row does); after each, the check that looks only downstream of the newcomer must agree
// with a whole check of the graph, and a newcomer that closes a cycle is refused (taken out again)
// the way the runtime refuses it.
TEST(TeamTaskGraph, PlacingATaskFindsExactlyTheCyclesAWholeCheckFinds) {
    struct Step {
        AgentTask task;
        bool closes_cycle;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // In the last case q is replaced by a copy that also waits for s. Then q waits for s, s for r
    // and r for q, so the new q is refused and the old one goes back.
    const Case cases[] = {
        {"chain", {{graph_task("a"), false}, {graph_task("b", {"a"}), false}, {graph_task("c", {"b"}), false}}},
        {"self dependency", {{graph_task("a"), false}, {graph_task("s", {"s"}), true}}},
        {"a waiting task's dependency arrives depending on it",
         {{graph_task("b", {"a"}), false}, {graph_task("a", {"b"}), true}, {graph_task("a"), false}}},
        {"long way round",
         {{graph_task("d", {"a"}), false},
          {graph_task("c", {"d"}), false},
          {graph_task("b", {"c"}), false},
          {graph_task("a", {"b"}), true}}},
        {"diamond closing on its top",
         {{graph_task("b", {"a"}), false},
          {graph_task("c", {"a"}), false},
          {graph_task("d", {"b", "c"}), false},
          {graph_task("a", {"x", "d"}), true},
          {graph_task("a", {"x"}), false}}},
        {"replaced task's old edge is gone",
         {{graph_task("a", {"b"}), false},
          {graph_task("a"), false},  // "b" still lists "a" as a dependent, but a no longer waits
          {graph_task("b", {"a"}), false}}},
        {"duplicated dependency", {{graph_task("a"), false}, {graph_task("b", {"a", "a"}), false}}},
        {"unrelated cycle-free rest",
         {{graph_task("p"), false},
          {graph_task("q", {"p"}), false},
          {graph_task("r", {"q"}), false},
          {graph_task("s", {"r", "p"}), false},
          {graph_task("q", {"p", "s"}), true}}},
    };
    for (const auto& c : cases) {
        TaskGraph graph;
        for (const auto& step : c.steps) {
            // Copied before the removal takes the task out of the graph, so that a refused
            // replacement can be undone.
            std::optional<AgentTask> held;
            if (auto it = graph.tasks.find(step.task.id); it != graph.tasks.end()) {
                held = it->second;
                // Adding over the held copy would leave its old entries in the dependents lists
                // beside the new ones.
                remove_graph_task(graph, step.task.id);
            }
            add_task_dependents(graph, step.task);
            // The graph held no cycle before this step, so a new one must pass through the task
            // just added. That is why a check from that task alone can agree with the whole check.
            EXPECT_EQ(task_on_cycle(graph, step.task.id), step.closes_cycle) << c.name << ": " << step.task.id;
            EXPECT_EQ(task_graph_has_cycle(graph), step.closes_cycle) << c.name << ": " << step.task.id;
            if (task_on_cycle(graph, step.task.id)) {
                remove_graph_task(graph, step.task.id);
                if (held) add_task_dependents(graph, *held);
            }
            // Must hold after each step, accepted or refused, because the next step's narrow check
            // relies on it.
            EXPECT_FALSE(task_graph_has_cycle(graph)) << c.name << ": " << step.task.id;
        }
    }
    TaskGraph empty;
    EXPECT_FALSE(task_on_cycle(empty, "nothing"));
}

}  // namespace
}  // namespace kestrune::agent
