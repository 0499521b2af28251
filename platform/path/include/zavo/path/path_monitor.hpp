// Follows the physical network (rtnetlink link, address and route events) and
// delivers a Path on the caller's executor at start and after each change.
// The monitor reads the kernel on a thread of its own; the handler only ever
// runs through the executor, never after cancel() has returned.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zavo/path/path.hpp"

namespace zavo::path {

// Where updates run: the owner's serial queue (one thread or strand).
class PathExecutor {
public:
    virtual ~PathExecutor() = default;
    virtual void post(std::function<void()> work) = 0;
};

class PathMonitor {
public:
    using UpdateHandler = std::function<void(const Path&)>;
    virtual ~PathMonitor() = default;
    // Delivers the current path soon after, then every change. Once only.
    virtual std::optional<std::string> start(std::shared_ptr<PathExecutor> executor, UpdateHandler handler) = 0;
    // Stops the updates; none runs after this returns (if called on the
    // executor) or after the executor's queued work ran (from elsewhere).
    virtual void cancel() = 0;
};

struct SystemPathMonitorOptions {
    std::string sysfsNetRoot = "/sys/class/net";
};

// rtnetlink in the calling thread's network namespace.
std::unique_ptr<PathMonitor> makeSystemPathMonitor(SystemPathMonitorOptions options = {});

// Reads the current path once (the same reading the monitor does).
std::optional<Path> readCurrentPath(const SystemPathMonitorOptions& options, std::string& error);

}  // namespace zavo::path
