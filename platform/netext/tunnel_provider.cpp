/*
 * Passes a tunnel provider's requests on to its host, set through attach(), and builds providers
 * from factories registered by bundle identifier.
 */
#include "zavo/netext/tunnel_provider.hpp"

#include "zavo/netext/control_protocol.hpp"

namespace zavo::netext {

void TunnelProvider::attach(uid_t owner, TunnelProviderProtocol protocol, std::shared_ptr<Host> host) {
    owner_ = owner;
    protocol_ = std::move(protocol);
    host_ = std::move(host);
}

void TunnelProvider::setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                              SettingsCompletion completion) {
    // Without a host the caller still gets an answer: notRunning through the completion, if it
    // gave one.
    if (!host_) {
        if (completion) completion(control::makeError(control::ErrorCode::notRunning));
        return;
    }
    host_->setTunnelNetworkSettings(std::move(settings), std::move(completion));
}

void TunnelProvider::setReasserting(bool reasserting) {
    // exchange() returns the previous value, so repeating the current state stops here and the
    // host hears of changes alone.
    if (reasserting_.exchange(reasserting) == reasserting) return;
    if (host_) host_->reassertingChanged(reasserting);
}

void TunnelProvider::cancelTunnelWithError(std::optional<PlatformError> error) {
    if (host_) host_->cancelTunnel(std::move(error));
}

void ProviderRegistry::add(std::string providerBundleIdentifier, Factory factory) {
    factories_[std::move(providerBundleIdentifier)] = std::move(factory);
}

std::unique_ptr<TunnelProvider> ProviderRegistry::make(std::string_view providerBundleIdentifier) const {
    const auto it = factories_.find(providerBundleIdentifier);
    // An unknown identifier and an empty factory both give null; calling an empty std::function
    // would throw.
    if (it == factories_.end() || !it->second) return nullptr;
    return it->second();
}

}  // namespace zavo::netext
