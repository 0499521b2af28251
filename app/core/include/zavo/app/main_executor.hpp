// The one thread that owns all app state. The desktop app and the command
// line each provide one; tests use ManualExecutor, whose clock only moves
// when the test says so.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include <asio/io_context.hpp>

namespace zavo::app {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
// Earlier than every real time: "no request outstanding", "never received".
inline constexpr TimePoint distantPast = TimePoint::min();

class MainExecutor {
public:
    // Cancels a scheduled call when destroyed or reset.
    class Timer {
    public:
        virtual ~Timer() = default;
    };

    virtual ~MainExecutor() = default;
    // Runs `work` later on the main thread; callable from any thread.
    virtual void post(std::function<void()> work) = 0;
    // Runs `work` on the main thread after `delay`, unless the returned
    // timer is destroyed first. Main thread only.
    virtual std::unique_ptr<Timer> schedule(Clock::duration delay, std::function<void()> work) = 0;
    virtual TimePoint now() const = 0;
    // The loop that platform clients deliver their completions on.
    virtual asio::io_context& context() = 0;
};

// The command line's executor: an io_context run by the caller, wall time.
class AsioMainExecutor : public MainExecutor {
public:
    AsioMainExecutor() = default;
    void post(std::function<void()> work) override;
    std::unique_ptr<Timer> schedule(Clock::duration delay, std::function<void()> work) override;
    TimePoint now() const override { return Clock::now(); }
    asio::io_context& context() override { return io_; }

private:
    asio::io_context io_;
};

// For tests: posted work runs in runUntilIdle(); scheduled work runs when
// advance() moves the clock past its time.
class ManualExecutor : public MainExecutor {
public:
    explicit ManualExecutor(TimePoint start = TimePoint(std::chrono::seconds(1'800'000'000)));
    void post(std::function<void()> work) override;
    std::unique_ptr<Timer> schedule(Clock::duration delay, std::function<void()> work) override;
    TimePoint now() const override { return now_; }
    asio::io_context& context() override { return io_; }

    void runUntilIdle();
    void advance(Clock::duration by);
    std::size_t pendingTimers() const { return timers_->size(); }

private:
    using TimerMap = std::multimap<TimePoint, std::pair<std::uint64_t, std::function<void()>>>;
    class ManualTimer;
    asio::io_context io_;
    TimePoint now_;
    std::uint64_t nextID_ = 1;
    std::shared_ptr<TimerMap> timers_ = std::make_shared<TimerMap>();
};

}  // namespace zavo::app
