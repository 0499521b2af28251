/*
 * Listens on the system bus, or on the address given, for logind's sleep signal and passes its
 * flag to a callback. start() does the setup on the caller's thread, then hands the bus to a
 * background thread that alternates between processing messages and waiting in poll. The
 * destructor ends that loop through a flag and an eventfd.
 */
#include "zavo/netext/system/sleep_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace zavo::netext::system {

std::unique_ptr<SleepWatch> SleepWatch::start(std::function<void(bool)> changed, std::string busAddress) {
    // Owned from the first step, so each early return runs the destructor, which copes with a
    // half-built watch.
    std::unique_ptr<SleepWatch> watch(new SleepWatch);
    watch->changed_ = std::move(changed);
    int rc = 0;
    if (busAddress.empty()) {
        rc = sd_bus_open_system(&watch->bus_);
    } else {
        rc = sd_bus_new(&watch->bus_);
        if (rc >= 0) rc = sd_bus_set_address(watch->bus_, busAddress.c_str());
        if (rc >= 0) rc = sd_bus_set_bus_client(watch->bus_, 1);
        if (rc >= 0) rc = sd_bus_start(watch->bus_);
    }
    if (rc < 0) return nullptr;
    // Only logind's own signal: anyone may send a signal of that name.
    rc = sd_bus_match_signal(watch->bus_, &watch->slot_, "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "PrepareForSleep", &SleepWatch::onSignal, watch.get());
    if (rc < 0) return nullptr;
    watch->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (watch->wake_ < 0) return nullptr;
    // Sleeps until the bus has something or the watch is stopped: a
    // service that runs for weeks wakes for nothing else.
    watch->thread_ = std::thread([self = watch.get()] {
        while (!self->stop_) {
            const int r = sd_bus_process(self->bus_, nullptr);
            if (r < 0) break;
            if (r > 0) continue;
            uint64_t usec = UINT64_MAX;
            sd_bus_get_timeout(self->bus_, &usec);
            int timeout = -1;
            if (usec != UINT64_MAX) {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                const uint64_t at = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
                // The deadline is absolute, in microseconds. Rounding up turns 1500 left into 2
                // ms; rounding down would wake early and spin. A past deadline gives 0, a distant
                // one at most a minute.
                timeout = usec > at ? int(std::min<uint64_t>((usec - at + 999) / 1000, 60000)) : 0;
            }
            pollfd fds[2] = {{sd_bus_get_fd(self->bus_), short(sd_bus_get_events(self->bus_)), 0},
                             {self->wake_, POLLIN, 0}};
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
        }
    });
    return watch;
}

int SleepWatch::onSignal(sd_bus_message* message, void* self, sd_bus_error*) {
    int sleeping = 0;
    if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
    // Runs on the watch's thread, so the callback must not destroy the watch: the destructor would
    // join its own thread.
    static_cast<SleepWatch*>(self)->changed_(sleeping != 0);
    return 0;
}

SleepWatch::~SleepWatch() {
    // Set before the write, so the woken thread finds it. The descriptor and the bus are released
    // only after the join, as the loop uses both.
    stop_ = true;
    if (wake_ >= 0) {
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
    if (slot_) sd_bus_slot_unref(slot_);
    if (bus_) sd_bus_flush_close_unref(bus_);
}

}  // namespace zavo::netext::system
