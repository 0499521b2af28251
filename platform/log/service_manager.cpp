/*
 * Hands one state line to sd_notify and turns its result into a bool.
 */
#include "zavo/log/service_manager.hpp"

#include <systemd/sd-daemon.h>

#include <string>

namespace zavo::log {

bool notifyServiceManager(std::string_view state) {
    // sd_notify needs a terminating NUL, which a string_view does not promise.
    const std::string line(state);
    return ::sd_notify(0, line.c_str()) > 0;
}

}  // namespace zavo::log
