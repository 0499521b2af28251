// Telling the service manager how the service is doing (sd_notify): systemd
// waits for "READY=1" before a start counts as done, so a program that
// started the unit finds its sockets listening. Without a service manager
// (NOTIFY_SOCKET unset: run by hand, in a lab) nothing is sent.
#pragma once

#include <string_view>

namespace zavo::log {

// Sends one state line ("READY=1", "STOPPING=1", "STATUS=..."); true when a
// service manager took it.
bool notifyServiceManager(std::string_view state);

}  // namespace zavo::log
