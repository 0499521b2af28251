// A serial queue run by whoever calls runOne(), like the owner's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "zavo/path/path_monitor.hpp"

namespace zavo::path::testing {

class SerialExecutor final : public PathExecutor {
public:
    void post(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        ready_.notify_all();
    }
    // Runs the next item; false when none came within `limit`.
    bool runOne(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, limit, [&] { return !queue_.empty(); })) return false;
        auto work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        return true;
    }
    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace zavo::path::testing
