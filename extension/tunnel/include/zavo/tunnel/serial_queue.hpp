// The routing adapter's serial queue: work runs one item at a time, in
// order, on one thread; delayed work can be cancelled until it runs. Time
// comes from the queue so tests can drive a manual clock instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace zavo {

class SerialQueue {
public:
    using Clock = std::chrono::steady_clock;

    class WorkItem {
    public:
        virtual ~WorkItem() = default;
        // The work will not run (if it has not started yet).
        virtual void cancel() = 0;
    };

    virtual ~SerialQueue() = default;
    virtual void post(std::function<void()> work) = 0;
    virtual std::shared_ptr<WorkItem> postAfter(Clock::duration delay, std::function<void()> work) = 0;
    virtual Clock::time_point now() const = 0;
    // Nothing runs after this returns; queued work is dropped. Must not be
    // called from the queue itself.
    virtual void shutdown() = 0;
};

// A queue with a thread of its own (named after `label`, shortened to what
// the kernel keeps).
std::shared_ptr<SerialQueue> makeThreadSerialQueue(const std::string& label);

}  // namespace zavo
