// Deadlines of one stack. Protocol code arms timers; the owner's loop asks
// for the earliest deadline and calls fire() when it has passed. A timer is
// owned by the object it serves and disarms itself when destroyed.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>

#include "zavo/netstack/base.hpp"

namespace zavo::netstack {

class TimerQueue {
public:
    class Timer {
    public:
        Timer(TimerQueue& queue, std::function<void()> callback);
        ~Timer();
        Timer(const Timer&) = delete;
        Timer& operator=(const Timer&) = delete;

        // Re-arming moves the deadline; an armed timer fires once.
        void arm(Instant deadline);
        void cancel();
        bool armed() const { return armed_; }
        Instant deadline() const { return deadline_; }

    private:
        friend class TimerQueue;
        TimerQueue& queue_;
        std::function<void()> callback_;
        bool armed_ = false;
        Instant deadline_{};
        std::multimap<Instant, Timer*>::iterator position_;
    };

    TimerQueue() = default;
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    std::optional<Instant> nextDeadline() const;
    // Runs the callbacks of every timer due at `now`, earliest first; a
    // callback may arm timers again (those due now run in the same call).
    std::size_t fire(Instant now);
    std::size_t size() const { return timers_.size(); }

    // Told whenever the earliest deadline becomes earlier than before, so a
    // loop that sleeps until the old one can wake sooner.
    void setWakeup(std::function<void(Instant)> wakeup) { wakeup_ = std::move(wakeup); }

private:
    std::multimap<Instant, Timer*> timers_;
    std::function<void(Instant)> wakeup_;
};

}  // namespace zavo::netstack
