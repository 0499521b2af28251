// A registry of the core's running tasks (threads and long-lived loops), for
// a readable diagnostic dump. Each task names itself and says what it is
// doing; nothing here is on a hot path.
#pragma once

#include <cstdint>
#include <string>

namespace zavo::engine {

class TaskRegistry {
public:
    // Registers a task; the returned id is passed to the other calls.
    static uint64_t add(std::string name, std::string state);
    static void setState(uint64_t id, std::string state);
    static void remove(uint64_t id);
    // A dump in the shape "task N [state]:" followed by one line per frame
    // ("name(arguments)") and its position (a tab-indented line).
    static std::string dump();
};

// Registers for the lifetime of the object.
class ScopedTask {
public:
    ScopedTask(std::string name, std::string state) : id_(TaskRegistry::add(std::move(name), std::move(state))) {}
    ~ScopedTask() { TaskRegistry::remove(id_); }
    ScopedTask(const ScopedTask&) = delete;
    ScopedTask& operator=(const ScopedTask&) = delete;
    void setState(std::string state) { TaskRegistry::setState(id_, std::move(state)); }

private:
    uint64_t id_;
};

}  // namespace zavo::engine
