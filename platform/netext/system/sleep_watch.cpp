#include "zavo/netext/system/sleep_watch.hpp"

#include <systemd/sd-bus.h>

namespace zavo::netext::system {

std::unique_ptr<SleepWatch> SleepWatch::start(std::function<void(bool)> changed, std::string busAddress) {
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
    watch->thread_ = std::thread([self = watch.get()] {
        while (!self->stop_) {
            const int r = sd_bus_process(self->bus_, nullptr);
            if (r < 0) break;
            if (r == 0) sd_bus_wait(self->bus_, 200 * 1000);  // the stop flag is looked at this often
        }
    });
    return watch;
}

int SleepWatch::onSignal(sd_bus_message* message, void* self, sd_bus_error*) {
    int sleeping = 0;
    if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
    static_cast<SleepWatch*>(self)->changed_(sleeping != 0);
    return 0;
}

SleepWatch::~SleepWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (slot_) sd_bus_slot_unref(slot_);
    if (bus_) sd_bus_flush_close_unref(bus_);
}

}  // namespace zavo::netext::system
