// The system going to sleep and waking up, as logind announces it
// (PrepareForSleep on the system bus), told to the service on a thread of
// the watch's own: the service connects its user's tunnel after resume and
// honours a configuration's "disconnect on sleep".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <systemd/sd-bus.h>


namespace zavo::netext::system {

class SleepWatch {
public:
    // `changed(true)` before the system sleeps, `changed(false)` after it
    // woke; called on the watch's thread. `busAddress` empty: the system
    // bus. Nothing when the bus cannot be reached (no logind: no sleep).
    static std::unique_ptr<SleepWatch> start(std::function<void(bool sleeping)> changed, std::string busAddress = {});
    ~SleepWatch();
    SleepWatch(const SleepWatch&) = delete;
    SleepWatch& operator=(const SleepWatch&) = delete;

private:
    SleepWatch() = default;
    static int onSignal(sd_bus_message* message, void* self, sd_bus_error* error);

    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    std::function<void(bool)> changed_;
    std::atomic<bool> stop_{false};
    int wake_ = -1;  // written once to end the thread's wait
    std::thread thread_;
};

}  // namespace zavo::netext::system
