// zavo-packet-tunnel: the tunnel service (runs as root, see the unit file).
#include <cstdio>

#include "service.hpp"
#include "zavo/tunnel/packet_tunnel_system.hpp"

int main(int argc, char** argv) {
    std::string error;
    const auto options = zavo::service::parseServiceOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr,
                     "zavo-packet-tunnel: %s\nusage: zavo-packet-tunnel [--runtime-dir DIR] [--state-dir DIR] "
                     "[--start-group GROUP] [--sleep-bus ADDRESS] [--undo]\n",
                     error.c_str());
        return 2;
    }
    if (options->undoOnly) return zavo::service::undoLeftSettings(*options);
    zavo::netext::ProviderRegistry providers;
    // The routing provider, under zavo::extensionBundleIdentifier. The core's
    // own sockets carry the bypass mark from here on.
    zavo::prepareRoutingCore();
    // The server's last addresses are kept beside the other state.
    zavo::registerPacketTunnelProvider(providers, options->stateDirectory);
    return zavo::service::runService(*options, std::move(providers));
}
