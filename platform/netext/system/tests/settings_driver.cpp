// Lab driver for the settings applier:
//   netext-settings-driver apply STATE_DIR SETTINGS_JSON
//     applies the settings (JSON form of TunnelNetworkSettings), prints
//     "applied <tun>", keeps the TUN open until SIGTERM/SIGINT, then reverts
//     and prints "reverted"; on SIGUSR1 it prints the first IPv4 packet read
//     from the TUN as "packet <hex>": the packet information header, the
//     virtio header and the IPv4 header;
//   netext-settings-driver undo STATE_DIR
//     undoes what a killed driver left, as a service start does.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "zavo/netext/serialization.hpp"
#include "zavo/netext/settings_applier.hpp"

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "undo" && argc == 3) {
        auto failed = zavo::netext::undoRecordedSettings(argv[2]);
        std::printf("%s\n", failed ? failed->c_str() : "undone");
        return failed ? 1 : 0;
    }
    if (command != "apply" || argc != 4) {
        std::fprintf(stderr, "usage: %s apply STATE_DIR SETTINGS_JSON | undo STATE_DIR\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[3]);
    std::stringstream text;
    text << in.rdbuf();
    auto settings = zavo::netext::decodeTunnelNetworkSettingsJSON(text.str());
    if (!settings) {
        std::fprintf(stderr, "cannot read the settings in %s\n", argv[3]);
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    sigprocmask(SIG_BLOCK, &signals, nullptr);

    auto applier = zavo::netext::makeSystemSettingsApplier(argv[2]);
    if (auto failed = applier->apply(*settings)) {
        std::fprintf(stderr, "apply failed: %s\n", failed->c_str());
        return 1;
    }
    std::printf("applied %s\n", applier->interfaceName().c_str());
    std::fflush(stdout);
    int received = 0;
    while (sigwait(&signals, &received) == 0 && received == SIGUSR1) {
        // Skip whatever else the kernel sent (IPv6 router solicitations).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        unsigned char packet[2048];
        std::string hex;
        while (hex.empty() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{applier->tunDescriptor(), POLLIN, 0};
            if (::poll(&p, 1, 200) != 1) continue;
            const ssize_t n = ::read(applier->tunDescriptor(), packet, sizeof packet);
            if (n < 34 || packet[2] != 0x08 || packet[3] != 0x00) continue;
            for (ssize_t i = 0; i < 34; ++i) {
                char b[3];
                std::snprintf(b, sizeof b, "%02x", packet[i]);
                hex += b;
            }
        }
        std::printf("packet %s\n", hex.empty() ? "none" : hex.c_str());
        std::fflush(stdout);
    }
    applier->revert();
    std::printf("reverted\n");
    return 0;
}
