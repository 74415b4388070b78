// The in-memory dependency graph of durable team tasks: every task by id, and for every id the
// tasks that name it as a dependency (one entry per occurrence, in registration order). A
// dependency on a task the graph does not hold is allowed and never holds a task back.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/team/task_record.hpp"

namespace kestrune::agent {

struct TaskGraph {
    std::unordered_map<std::string, AgentTask> tasks;
    std::unordered_map<std::string, std::vector<std::string>> dependents;
};

// Registers a task: its id is appended to the dependents list of each of its dependencies, then
// the task replaces whatever the graph held under its id.
void add_task_dependents(TaskGraph& graph, const AgentTask& task);

// Takes a task out and undoes its registration in its dependencies' dependents lists (a list it
// leaves empty goes). The id's own dependents list stays: the tasks on it still name the id, and
// must be released when a task of that id comes (back). An id the graph does not hold: no change.
void remove_graph_task(TaskGraph& graph, std::string_view id);

// Breadth-first order in which every task follows the graph tasks it depends on (Kahn). Tasks on
// a cycle, and those depending on one, are left out.
std::vector<std::string> topological_task_order(const TaskGraph& graph);

// True when some task cannot be ordered. An empty graph has no cycle.
bool task_graph_has_cycle(const TaskGraph& graph);

// True when the task held under `id` lies on a cycle: following the tasks that depend on it leads
// back to it. Only the tasks downstream of it are visited, so placing a task nothing depends on
// yet costs nothing however large the graph is. In a graph that was free of cycles before the
// task came in (or changed its dependencies), this answers exactly what task_graph_has_cycle
// would. An id the graph does not hold lies on no cycle.
bool task_on_cycle(const TaskGraph& graph, std::string_view id);

}  // namespace kestrune::agent
