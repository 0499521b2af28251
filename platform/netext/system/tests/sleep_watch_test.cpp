// The sleep watch on a private bus: logind's PrepareForSleep reaches the
// service both ways; the same signal from anyone else is not taken.
#include "zavo/netext/system/sleep_watch.hpp"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "private_bus.hpp"

namespace zavo::netext::system {
namespace {

class SleepWatchTest : public testing::PrivateBus {
protected:
    sd_bus* connect(const char* name) {
        sd_bus* bus = nullptr;
        EXPECT_GE(sd_bus_new(&bus), 0);
        EXPECT_GE(sd_bus_set_address(bus, address_.c_str()), 0);
        EXPECT_GE(sd_bus_set_bus_client(bus, 1), 0);
        EXPECT_GE(sd_bus_start(bus), 0);
        if (name) {
            EXPECT_GE(sd_bus_request_name(bus, name, 0), 0);
        }
        return bus;
    }
    static void announce(sd_bus* bus, bool sleeping) {
        ASSERT_GE(sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     "PrepareForSleep", "b", int(sleeping)),
                  0);
        sd_bus_flush(bus);
    }
};

TEST_F(SleepWatchTest, OnlyLogindsAnnouncementsAreTaken) {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<bool> seen;
    auto watch = SleepWatch::start(
        [&](bool sleeping) {
            std::lock_guard lock(mutex);
            seen.push_back(sleeping);
            arrived.notify_all();
        },
        address_);
    ASSERT_TRUE(watch);
    sd_bus* logind = connect("org.freedesktop.login1");
    sd_bus* impostor = connect(nullptr);
    // The match is in place once the watch's bus has processed its reply;
    // a short settle keeps the first announcement from racing it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    announce(impostor, true);
    announce(logind, true);
    announce(impostor, false);
    announce(logind, false);
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= 2; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a wrong third one
    lock.lock();
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    lock.unlock();
    watch.reset();  // stops within its wait
    sd_bus_flush_close_unref(logind);
    sd_bus_flush_close_unref(impostor);
}

}  // namespace
}  // namespace zavo::netext::system
