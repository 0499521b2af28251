/*
 * Builds the text of a routing error once, at construction, from its case and payload.
 */
#include "zavo/tunnel/native_routing_error.hpp"

namespace zavo {

NativeRoutingError::NativeRoutingError(Case kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {
    // The cases read payload_, because the payload argument has already been moved from by now.
    switch (kind_) {
    case Case::invalidAddress: description_ = "Некорректный адрес VPN: " + payload_; break;
    case Case::invalidMTU: description_ = "Некорректный MTU: " + payload_; break;
    case Case::invalidEndpoint: description_ = "Некорректный endpoint: " + payload_; break;
    case Case::native: description_ = "Native routing core: " + payload_; break;
    // From here on the text leaves payload_ out, so a bad key's value does not show up in it.
    case Case::invalidKey: description_ = "Некорректный ключ AmneziaWG."; break;
    case Case::missingTunnelDescriptor: description_ = "macOS не предоставила дескриптор Packet Tunnel."; break;
    // U+2011 (non-breaking hyphen) in "Wi‑Fi".
    case Case::noPhysicalNetwork: description_ = "Нет доступной физической сети Wi\u2011Fi или Ethernet."; break;
    case Case::stopped: description_ = "Native routing core остановлен."; break;
    }
}

}  // namespace zavo
