// One asio timer stands for the earliest deadline of a stack's TimerQueue.
// The queue tells us (setWakeup) when its earliest deadline moved earlier;
// after each fire we re-arm for whatever is next. Stack time (its Clock) is
// mapped to steady_clock by the distance from the stack's now.
#include <asio/post.hpp>

#include "zavo/netstack/asio/adapters.hpp"

namespace zavo::netstack {

class StackDriver::Impl : public std::enable_shared_from_this<Impl> {
public:
    Impl(asio::any_io_executor executor, Stack& stack) : stack_(stack), timer_(executor) {}

    void start() {
        std::weak_ptr<Impl> weak = weak_from_this();
        stack_.timers().setWakeup([weak](Instant deadline) {
            if (auto self = weak.lock()) self->armFor(deadline);
        });
        if (auto next = stack_.nextDeadline()) armFor(*next);
    }

    void stop() {
        if (stopped_) return;
        stopped_ = true;
        stack_.timers().setWakeup(nullptr);
        timer_.cancel();
    }

private:
    void armFor(Instant deadline) {
        if (stopped_) return;
        // A wait for an earlier (or equal) moment is already pending: it will
        // re-arm for this one after firing.
        if (armed_ && armedFor_ <= deadline) return;
        const auto delay = deadline - stack_.now();
        const auto at = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            delay.count() > 0 ? delay : Duration::zero());
        armed_ = true;
        armedFor_ = deadline;
        const uint64_t generation = ++generation_;
        timer_.expires_at(at);  // cancels the previous wait, whose handler then sees a stale generation
        timer_.async_wait([self = shared_from_this(), generation](std::error_code) {
            if (self->stopped_ || generation != self->generation_) return;
            self->armed_ = false;
            self->fire();
        });
    }

    void fire() {
        stack_.advance();
        if (auto next = stack_.nextDeadline()) armFor(*next);
    }

    Stack& stack_;
    asio::steady_timer timer_;
    bool stopped_ = false;
    bool armed_ = false;
    Instant armedFor_{};
    uint64_t generation_ = 0;
};

StackDriver::StackDriver(asio::any_io_executor executor, Stack& stack)
    : impl_(std::make_shared<Impl>(std::move(executor), stack)) {
    impl_->start();
}

StackDriver::~StackDriver() { stop(); }

void StackDriver::stop() {
    if (impl_) impl_->stop();
}

}  // namespace zavo::netstack
