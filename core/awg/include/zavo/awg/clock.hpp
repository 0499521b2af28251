// Time as the device sees it: a monotonic instant for timers and the wall
// clock for handshake timestamps and the "last handshake" statistic.
// Injectable, so timer sequences are tested without sleeping.
#pragma once

#include <chrono>
#include <cstdint>

namespace zavo::awg {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::nanoseconds;  // since an arbitrary monotonic origin

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    virtual int64_t unixNanos() const = 0;
};

class SystemClock final : public Clock {
public:
    Instant now() const override {
        return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now().time_since_epoch());
    }
    int64_t unixNanos() const override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    static SystemClock& shared() {
        static SystemClock clock;
        return clock;
    }
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(int64_t unixSeconds = 1700000000) : unixOrigin_(unixSeconds * 1'000'000'000) {}
    Instant now() const override { return now_; }
    int64_t unixNanos() const override { return unixOrigin_ + now_.count(); }
    void advance(Duration d) { now_ += d; }
    void set(Instant t) { now_ = t; }

private:
    Instant now_{std::chrono::hours(1)};  // well away from zero, so "never" stays distinguishable
    int64_t unixOrigin_;
};

}  // namespace zavo::awg
