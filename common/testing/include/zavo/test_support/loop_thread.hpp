// An asio event loop on a thread of its own, for tests of code that lives on
// a loop: `run` executes a function there and waits for its result.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <future>
#include <thread>

namespace zavo::test_support {

class LoopThread {
public:
    LoopThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~LoopThread() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    asio::io_context& io() { return io_; }

    template <typename F>
    auto run(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        return result.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace zavo::test_support
