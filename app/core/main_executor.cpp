/*
 * Runs work and timers on an asio context in two ways: one on real time, the other on a clock that
 * moves only when its owner advances it. In both, the returned timer object owns the wait, and
 * dropping it cancels the timer. The manual executor keeps timers in a map ordered by due time and
 * runs them, along with posted work, inside advance.
 */
#include "zavo/app/main_executor.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace zavo::app {

namespace {

class AsioTimer : public MainExecutor::Timer {
public:
    explicit AsioTimer(asio::io_context& io) : timer(io) {}
    ~AsioTimer() override { timer.cancel(); }
    asio::steady_timer timer;
};

}  // namespace

void AsioMainExecutor::post(std::function<void()> work) { asio::post(io_, std::move(work)); }

std::unique_ptr<MainExecutor::Timer> AsioMainExecutor::schedule(Clock::duration delay, std::function<void()> work) {
    auto timer = std::make_unique<AsioTimer>(io_);
    timer->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
    timer->timer.async_wait([work = std::move(work)](const std::error_code& error) {
        // Cancelling, which the timer's destructor does, completes the wait with an error, and the
        // work is then skipped.
        if (!error) work();
    });
    return timer;
}

class ManualExecutor::ManualTimer : public MainExecutor::Timer {
public:
    // The weak pointer lets a timer outlive its executor: the destructor then finds no map and
    // does nothing.
    ManualTimer(std::weak_ptr<TimerMap> timers, std::uint64_t id) : timers_(std::move(timers)), id_(id) {}
    ~ManualTimer() override {
        auto timers = timers_.lock();
        if (!timers) return;
        for (auto it = timers->begin(); it != timers->end(); ++it) {
            // The map is keyed by due time, which several timers can share, so the entry is found
            // by its id.
            if (it->second.first == id_) {
                timers->erase(it);
                return;
            }
        }
    }

private:
    std::weak_ptr<TimerMap> timers_;
    std::uint64_t id_;
};

ManualExecutor::ManualExecutor(TimePoint start) : now_(start) {}

void ManualExecutor::post(std::function<void()> work) { asio::post(io_, std::move(work)); }

std::unique_ptr<MainExecutor::Timer> ManualExecutor::schedule(Clock::duration delay, std::function<void()> work) {
    const std::uint64_t id = nextID_++;
    timers_->emplace(now_ + delay, std::make_pair(id, std::move(work)));
    return std::make_unique<ManualTimer>(timers_, id);
}

void ManualExecutor::runUntilIdle() {
    // The cap ends the loop even if work keeps posting more work. A context that ran out of work
    // stays stopped, hence the restart before each poll.
    for (int round = 0; round < 10'000; ++round) {
        io_.restart();
        if (io_.poll() == 0) return;
    }
}

void ManualExecutor::advance(Clock::duration by) {
    const TimePoint end = now_ + by;
    // Work already posted runs before the clock moves, so timers it starts count from the old
    // time.
    runUntilIdle();
    // The first entry is looked up again each round because work can add or cancel timers. From
    // time 0, advancing by 5 seconds with work that reschedules itself every 2 seconds fires at 2
    // and 4 and leaves the clock at 5.
    while (!timers_->empty() && timers_->begin()->first <= end) {
        auto it = timers_->begin();
        // A timer that is already overdue must not turn the clock back.
        now_ = std::max(now_, it->first);
        auto work = std::move(it->second.second);
        // The entry goes before its work runs, so the work may destroy its own timer, whose
        // destructor then finds nothing to erase.
        timers_->erase(it);
        work();
        runUntilIdle();
    }
    now_ = end;
    runUntilIdle();
}

}  // namespace zavo::app
