#include "zavo/netstack/timer_queue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zavo::netstack {
namespace {

using namespace std::chrono_literals;

TEST(TimerQueue, FiresDueTimersInDeadlineOrderAndAllowsRearmingAndDestruction) {
    TimerQueue queue;
    std::vector<int> fired;
    std::vector<Instant> wakeups;
    queue.setWakeup([&](Instant at) { wakeups.push_back(at); });
    TimerQueue::Timer a(queue, [&] { fired.push_back(1); });
    auto b = std::make_unique<TimerQueue::Timer>(queue, [&] { fired.push_back(2); });
    TimerQueue::Timer c(queue, [&] {
        fired.push_back(3);
        b.reset();  // an owner may go away from inside a callback
    });
    a.arm(30ms);
    b->arm(20ms);
    c.arm(10ms);
    EXPECT_EQ(wakeups, (std::vector<Instant>{30ms, 20ms, 10ms}));
    a.arm(5ms);  // moving earlier wakes the loop again
    EXPECT_EQ(wakeups.back(), 5ms);
    EXPECT_EQ(queue.nextDeadline(), 5ms);

    EXPECT_EQ(queue.fire(25ms), 2u);  // a, then c (which destroys b)
    EXPECT_EQ(fired, (std::vector<int>{1, 3}));
    EXPECT_FALSE(queue.nextDeadline().has_value());
    EXPECT_FALSE(a.armed());

    a.arm(40ms);
    a.cancel();
    EXPECT_EQ(queue.fire(100ms), 0u);
}

}  // namespace
}  // namespace zavo::netstack
