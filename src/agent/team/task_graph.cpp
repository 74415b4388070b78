#include "agent/team/task_graph.hpp"

#include <algorithm>
#include <deque>
#include <iterator>

namespace kestrune::agent {

void add_task_dependents(TaskGraph& graph, const AgentTask& task) {
    for (const auto& dependency : task.dependencies) graph.dependents[dependency].push_back(task.id);
    graph.tasks.insert_or_assign(task.id, task);
}

void remove_graph_task(TaskGraph& graph, std::string_view id) {
    const std::string key(id);
    auto it = graph.tasks.find(key);
    if (it == graph.tasks.end()) return;
    // Exactly the entries the task's registration appended go, the last occurrence per listed
    // dependency, so every list reads as it did before the task came in.
    for (const auto& dependency : it->second.dependencies) {
        auto list = graph.dependents.find(dependency);
        if (list == graph.dependents.end()) continue;
        auto& ids = list->second;
        if (auto last = std::find(ids.rbegin(), ids.rend(), key); last != ids.rend()) ids.erase(std::next(last).base());
        if (ids.empty()) graph.dependents.erase(list);
    }
    graph.tasks.erase(it);
}

std::vector<std::string> topological_task_order(const TaskGraph& graph) {
    std::unordered_map<std::string, std::size_t> in_degree;
    in_degree.reserve(graph.tasks.size());
    for (const auto& [id, task] : graph.tasks) in_degree.emplace(id, 0);
    for (const auto& [id, task] : graph.tasks) {
        for (const auto& dependency : task.dependencies) {
            if (graph.tasks.contains(dependency)) ++in_degree[id];
        }
    }
    std::deque<std::string> ready;
    for (const auto& [id, degree] : in_degree) {
        if (degree == 0) ready.push_back(id);
    }
    std::vector<std::string> order;
    order.reserve(graph.tasks.size());
    while (!ready.empty()) {
        std::string id = std::move(ready.front());
        ready.pop_front();
        if (auto list = graph.dependents.find(id); list != graph.dependents.end()) {
            for (const auto& dependent : list->second) {
                auto degree = in_degree.find(dependent);
                if (degree == in_degree.end()) continue;
                // A stale dependents entry (left by a replaced task) must not drive a count below 0.
                if (degree->second == 0) continue;
                if (--degree->second == 0) ready.push_back(dependent);
            }
        }
        order.push_back(std::move(id));
    }
    return order;
}

bool task_graph_has_cycle(const TaskGraph& graph) {
    return topological_task_order(graph).size() < graph.tasks.size();
}

}  // namespace kestrune::agent
