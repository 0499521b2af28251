/*
 * Keeps armed timers sorted by deadline, each remembering its own entry so that it can be moved or
 * cancelled alone, and runs the due callbacks when fire() is given the time.
 */
#include "zavo/netstack/timer_queue.hpp"

namespace zavo::netstack {

TimerQueue::Timer::Timer(TimerQueue& queue, std::function<void()> callback)
    : queue_(queue), callback_(std::move(callback)) {}

TimerQueue::Timer::~Timer() { cancel(); }

void TimerQueue::Timer::arm(Instant deadline) {
    if (armed_) {
        if (deadline == deadline_) return;
        queue_.timers_.erase(position_);
    }
    // Judged after the old entry is gone, so a lone timer moved from 10 ms to 30 ms also triggers
    // the wakeup.
    const bool earliest = queue_.timers_.empty() || deadline < queue_.timers_.begin()->first;
    deadline_ = deadline;
    position_ = queue_.timers_.emplace(deadline, this);
    armed_ = true;
    if (earliest && queue_.wakeup_) queue_.wakeup_(deadline);
}

void TimerQueue::Timer::cancel() {
    if (!armed_) return;
    queue_.timers_.erase(position_);
    armed_ = false;
}

std::optional<Instant> TimerQueue::nextDeadline() const {
    if (timers_.empty()) return std::nullopt;
    return timers_.begin()->first;
}

std::size_t TimerQueue::fire(Instant now) {
    std::size_t fired = 0;
    while (!timers_.empty() && timers_.begin()->first <= now) {
        Timer* timer = timers_.begin()->second;
        // Unlinked before the callback runs, so the callback may arm this timer again; a deadline
        // not after now fires in this same call.
        timers_.erase(timers_.begin());
        timer->armed_ = false;
        ++fired;
        // The callback may destroy the timer's owner; nothing touches it after.
        auto callback = timer->callback_;
        callback();
    }
    return fired;
}

}  // namespace zavo::netstack
