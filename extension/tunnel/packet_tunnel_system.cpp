/*
 * Wires the tunnel provider to the profile vault and the routing core, and registers a factory for
 * it under the extension's bundle identifier.
 */
#include "zavo/tunnel/packet_tunnel_system.hpp"

#include "zavo/bundle/bundle_info.hpp"
#include "zavo/engine/physical.hpp"
#include "zavo/netext/system/applied_record.hpp"
#include "zavo/tunnel/endpoint_memory.hpp"
#include "zavo/tunnel/packet_tunnel_provider.hpp"
#include "zavo/tunnel/routing_core.hpp"
#include "zavo/vault/system_profile_vault.hpp"

namespace zavo {

// Gives the engine the mark constant that netext's system layer defines, so both use one value.
void prepareRoutingCore() { engine::setBypassMark(netext::system::kBypassMark); }

std::unique_ptr<netext::TunnelProvider> makeSystemPacketTunnelProvider(const std::filesystem::path& stateDirectory) {
    PacketTunnelProvider::Dependencies deps;
    deps.loadProfile = [](const std::string& account) { return SystemProfileVault::load(account); };
    // Runs at the provider's first adapter() call, not here, so the path is captured by copy.
    deps.makeAdapter = [stateDirectory](std::weak_ptr<RoutingAdapterHost> host) {
        NativeRoutingAdapter::Dependencies adapterDeps;
        adapterDeps.core = makeZavoRoutingCore();
        // With an empty path the resolver stays as Dependencies sets it by default.
        if (!stateDirectory.empty()) {
            adapterDeps.resolver =
                rememberingResolver(AWGUserspaceConfigurationBuilder::systemResolver(), stateDirectory);
        }
        return std::make_unique<NativeRoutingAdapter>(std::move(host), std::move(adapterDeps));
    };
    return std::make_unique<PacketTunnelProvider>(std::move(deps));
}

void registerPacketTunnelProvider(netext::ProviderRegistry& registry, const std::filesystem::path& stateDirectory) {
    registry.add(std::string(extensionBundleIdentifier),
                 [stateDirectory] { return makeSystemPacketTunnelProvider(stateDirectory); });
}

}  // namespace zavo
