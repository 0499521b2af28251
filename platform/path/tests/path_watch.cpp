// Lab helper: prints every path update as one line until SIGTERM/SIGINT:
//   satisfied ipv6=1 en0:5:ethernet:v6 wl0:6:wifi
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "../tests/serial_executor.hpp"
#include "zavo/path/path_monitor.hpp"

namespace {
// A signal handler may portably write only a few kinds of object, and volatile sig_atomic_t is
// one. The main loop polls it.
volatile std::sig_atomic_t stop = 0;
void onSignal(int) { stop = 1; }
}  // namespace

// Work posted to the executor runs on this thread inside runOne. Each wait there ends after 100 ms
// at the latest, so a signal is noticed soon even when no update arrives.
int main() {
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    auto executor = std::make_shared<zavo::path::testing::SerialExecutor>();
    auto monitor = zavo::path::makeSystemPathMonitor();
    // A returned value is the error text, so an empty result means the monitor has started.
    if (auto failed = monitor->start(executor, [](const zavo::path::Path& path) {
            std::string line = path.status == zavo::path::PathStatus::satisfied ? "satisfied" : "unsatisfied";
            line += path.supportsIPv6 ? " ipv6=1" : " ipv6=0";
            for (const auto& i : path.availableInterfaces) {
                line += " " + i.name + ":" + std::to_string(i.index) + ":" + zavo::path::kindName(i.kind) +
                        (i.supportsIPv6 ? ":v6" : "") + (i.used ? ":used" : "");
            }
            std::printf("%s\n", line.c_str());
            // Output to a pipe or file is block buffered, so without the flush a script reading it
            // would see updates late.
            std::fflush(stdout);
        })) {
        std::fprintf(stderr, "%s\n", failed->c_str());
        return 1;
    }
    while (stop == 0) executor->runOne(std::chrono::milliseconds(100));
    monitor->cancel();
    return 0;
}
