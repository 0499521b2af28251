// zavo-packet-tunnel-lab: the tunnel service with the lab provider added, for
// lab tests only (never installed).
#include <cstdio>

#include "../main/service.hpp"
#include "lab_tunnel_provider.hpp"

// Parses the service options, exits with 2 if that fails, and otherwise either undoes left
// settings or runs the service with the lab provider registered under its bundle identifier.
int main(int argc, char** argv) {
    std::string error;
    const auto options = zavo::service::parseServiceOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "zavo-packet-tunnel-lab: %s\n", error.c_str());
        return 2;
    }
    // Undoing needs no provider, so this returns before the registry exists.
    if (options->undoOnly) return zavo::service::undoLeftSettings(*options);
    zavo::netext::ProviderRegistry providers;
    providers.add(std::string(zavo::service::labProviderBundleIdentifier),
                  [] { return std::make_unique<zavo::service::LabTunnelProvider>(); });
    return zavo::service::runService(*options, std::move(providers));
}
