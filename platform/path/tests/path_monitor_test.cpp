/*
 * Checks the system monitor against the live kernel tables, and the fake monitor and asio executor
 * with hand-made paths. The tests drive the executor themselves, through runOne() or the
 * io_context, which fixes the moment at which a queued update runs. That makes it possible to
 * cancel between queueing and running. start() returns an error text, so a false result means
 * success.
 */
#include "zavo/path/path_monitor.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "serial_executor.hpp"
#include "zavo/path/asio_executor.hpp"
#include "zavo/path/fake_path_monitor.hpp"

namespace zavo::path {
namespace {

using namespace std::chrono_literals;

// Reading the kernel's tables needs no privileges, so this runs anywhere.
TEST(SystemPathMonitor, FirstUpdateRunsOnTheExecutorOnly) {
    auto executor = std::make_shared<testing::SerialExecutor>();
    auto monitor = makeSystemPathMonitor();
    std::vector<std::thread::id> ranOn;
    std::optional<Path> seen;
    ASSERT_FALSE(monitor->start(executor, [&](const Path& p) {
        ranOn.push_back(std::this_thread::get_id());
        seen = p;
    }));
    EXPECT_TRUE(monitor->start(executor, [](const Path&) {})) << "a second start is refused";
    ASSERT_TRUE(executor->runOne(30s)) << "no first update";
    ASSERT_EQ(ranOn.size(), 1u);
    EXPECT_EQ(ranOn[0], std::this_thread::get_id());
    ASSERT_TRUE(seen);
    std::string error;
    auto direct = readCurrentPath({}, error);
    ASSERT_TRUE(direct) << error;
    // Holds as long as the network does not change between the two readings.
    EXPECT_EQ(*seen, *direct);
    for (const auto& i : seen->availableInterfaces) EXPECT_NE(i.name, "lo");
}

TEST(SystemPathMonitor, NothingRunsAfterCancel) {
    auto executor = std::make_shared<testing::SerialExecutor>();
    auto monitor = makeSystemPathMonitor();
    int calls = 0;
    ASSERT_FALSE(monitor->start(executor, [&](const Path&) { ++calls; }));
    // Wait for the first update to be queued, then cancel before it runs.
    for (int i = 0; i < 3000 && executor->pending() == 0; ++i) std::this_thread::sleep_for(10ms);
    // The loop above waits up to 3000 times 10 ms, 30 seconds, for the monitor's thread to queue
    // its first update.
    ASSERT_GT(executor->pending(), 0u);
    monitor->cancel();
    // The update is still in the queue and gets run here; the cancelled flag keeps it from the
    // handler.
    while (executor->runOne(0ms)) {
    }
    EXPECT_EQ(calls, 0);
    monitor->cancel();  // twice is harmless
}

TEST(FakePathMonitor, DeliversThroughTheExecutorUntilCancelled) {
    auto executor = std::make_shared<testing::SerialExecutor>();
    FakePathMonitor monitor;
    std::vector<PathStatus> seen;
    monitor.start(executor, [&](const Path& p) { seen.push_back(p.status); });
    Path satisfied;
    satisfied.status = PathStatus::satisfied;
    monitor.deliver(satisfied);
    EXPECT_TRUE(seen.empty());
    ASSERT_TRUE(executor->runOne(0ms));
    // Queued but not yet run at cancel(), which drops the handler, so the weak pointer in the
    // update can no longer be locked and one status is seen.
    monitor.deliver(Path{});
    monitor.cancel();
    while (executor->runOne(0ms)) {
    }
    EXPECT_EQ(seen, std::vector<PathStatus>{PathStatus::satisfied});
}

}  // namespace
}  // namespace zavo::path

namespace zavo::path {
namespace {

TEST(AsioPathExecutor, UpdatesRunInsideTheLoop) {
    asio::io_context loop;
    auto strand = asio::make_strand(loop);
    FakePathMonitor monitor;
    int calls = 0;
    bool inside = false;
    monitor.start(makeAsioPathExecutor(strand), [&](const Path&) {
        ++calls;
        inside = strand.running_in_this_thread();
    });
    monitor.deliver(Path{});
    // asio::post has queued the update but no thread runs the loop yet; run() returns once no work
    // is left.
    EXPECT_EQ(calls, 0);
    loop.run();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(inside);
}

}  // namespace
}  // namespace zavo::path
