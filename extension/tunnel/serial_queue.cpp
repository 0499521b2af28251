// One asio io_context run by one thread; delayed work rides a steady_timer.
#include "zavo/tunnel/serial_queue.hpp"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace zavo {

namespace {

class TimerItem final : public SerialQueue::WorkItem {
public:
    explicit TimerItem(asio::io_context& io) : timer(io) {}
    // The flag is atomic and takes effect at once, even before the posted timer cancel gets its
    // turn on the queue.
    void cancel() override {
        cancelled = true;
        // The timer belongs to the queue's thread; cancel there. A fired
        // handler still checks the flag.
        asio::post(timer.get_executor(), [self = weak] {
            if (auto item = self.lock()) item->timer.cancel();
        });
    }
    asio::steady_timer timer;
    std::atomic<bool> cancelled{false};
    // Set by postAfter once the shared_ptr exists. Being weak, it lets a posted cancel find the
    // item without keeping a finished one alive.
    std::weak_ptr<TimerItem> weak;
};

class ThreadSerialQueue final : public SerialQueue {
public:
    // The work guard keeps run() from returning while the queue is idle.
    explicit ThreadSerialQueue(const std::string& label) : work_(asio::make_work_guard(io_)) {
        // Linux limits a thread name to 15 characters, so the label's tail is used: a label of 20
        // starts at index 5. The thread starts in the body, after all members are built.
        thread_ = std::thread([this, name = label.substr(label.size() > 15 ? label.size() - 15 : 0)] {
            ::pthread_setname_np(::pthread_self(), name.c_str());
            io_.run();
        });
    }
    ~ThreadSerialQueue() override { shutdown(); }

    void post(std::function<void()> work) override {
        if (stopped_) return;
        asio::post(io_, std::move(work));
    }

    std::shared_ptr<WorkItem> postAfter(Clock::duration delay, std::function<void()> work) override {
        auto item = std::make_shared<TimerItem>(io_);
        item->weak = item;
        if (stopped_) {
            item->cancelled = true;
            return item;
        }
        // The timer is armed on the queue's thread, so the delay counts from when this handler
        // runs, not from the call.
        asio::post(io_, [item, delay, work = std::move(work)]() mutable {
            if (item->cancelled) return;
            item->timer.expires_after(delay);
            item->timer.async_wait([item, work = std::move(work)](std::error_code ec) {
                if (!ec && !item->cancelled) work();
            });
        });
        return item;
    }

    Clock::time_point now() const override { return Clock::now(); }

    void shutdown() override {
        std::lock_guard guard(shutdownLock_);
        // Only the first call passes; the destructor's call after an explicit shutdown() returns
        // here.
        if (stopped_.exchange(true)) return;
        work_.reset();
        // Makes run() return without draining, so work still queued is not run.
        io_.stop();
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();
            else
                thread_.join();
        }
    }

private:
    // Declared before work_, which is built from it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::atomic<bool> stopped_{false};
    std::mutex shutdownLock_;
};

}  // namespace

std::shared_ptr<SerialQueue> makeThreadSerialQueue(const std::string& label) {
    return std::make_shared<ThreadSerialQueue>(label);
}

}  // namespace zavo
