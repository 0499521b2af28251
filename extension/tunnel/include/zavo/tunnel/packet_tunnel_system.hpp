// The packet tunnel provider wired to the real routing core, the profile
// vault and the system path monitor, as the service program registers it.
#pragma once

#include <filesystem>
#include <memory>

#include "zavo/netext/tunnel_provider.hpp"

namespace zavo {

// Once at service start, before any tunnel: the core's outside sockets carry
// the service's bypass mark, so the tunnel's policy rules leave them alone.
void prepareRoutingCore();

// `stateDirectory`: where the server's last addresses are remembered (empty:
// nowhere).
std::unique_ptr<netext::TunnelProvider> makeSystemPacketTunnelProvider(const std::filesystem::path& stateDirectory = {});

// Registers the provider under the extension's bundle identifier.
void registerPacketTunnelProvider(netext::ProviderRegistry& registry, const std::filesystem::path& stateDirectory = {});

}  // namespace zavo
