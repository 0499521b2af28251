/*
 * Keeps a process-wide table of named tasks and prints it as text. Adding a task returns the id
 * that later state changes and the removal must pass; one mutex guards the table and the id
 * counter. The dump lists tasks by ascending id, so in the order they were added.
 */
#include "zavo/engine/task_registry.hpp"

#include <map>
#include <mutex>

namespace zavo::engine {

namespace {

struct Task {
    std::string name;
    std::string state;
};

std::mutex& registryMutex() {
    static std::mutex mu;
    return mu;
}

std::map<uint64_t, Task>& tasks() {
    static std::map<uint64_t, Task> all;
    return all;
}

// Ids are not reused after a removal, so a late setState with an old id finds nothing and is
// ignored.
uint64_t g_nextId = 1;

}  // namespace

uint64_t TaskRegistry::add(std::string name, std::string state) {
    std::lock_guard lock(registryMutex());
    const uint64_t id = g_nextId++;
    tasks().emplace(id, Task{std::move(name), std::move(state)});
    return id;
}

void TaskRegistry::setState(uint64_t id, std::string state) {
    std::lock_guard lock(registryMutex());
    if (auto it = tasks().find(id); it != tasks().end()) it->second.state = std::move(state);
}

void TaskRegistry::remove(uint64_t id) {
    std::lock_guard lock(registryMutex());
    tasks().erase(id);
}

std::string TaskRegistry::dump() {
    std::lock_guard lock(registryMutex());
    std::string out;
    for (const auto& [id, task] : tasks()) {
        out += "task " + std::to_string(id) + " [" + task.state + "]:\n";
        out += "zavo." + task.name + "(0x" + std::to_string(id) + ")\n";
        out += "\tcore/engine/" + task.name + "\n";
        out += "\n";
    }
    return out;
}

}  // namespace zavo::engine
