#include "agent/team/task_graph.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <unordered_set>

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

bool task_on_cycle(const TaskGraph& graph, std::string_view id) {
    const std::string start(id);
    if (!graph.tasks.contains(start)) return false;
    std::unordered_set<std::string_view> seen;
    std::vector<std::string_view> pending{start};
    while (!pending.empty()) {
        const std::string_view at = pending.back();
        pending.pop_back();
        auto list = graph.dependents.find(std::string(at));
        if (list == graph.dependents.end()) continue;
        for (const auto& dependent : list->second) {
            // A dependents entry left by a replaced task is no edge: only a held task that still
            // names `at` among its dependencies is one.
            auto task = graph.tasks.find(dependent);
            if (task == graph.tasks.end() ||
                std::ranges::find(task->second.dependencies, at) == task->second.dependencies.end())
                continue;
            if (dependent == start) return true;
            if (seen.insert(dependent).second) pending.push_back(dependent);
        }
    }
    return false;
}

}  // namespace kestrune::agent
