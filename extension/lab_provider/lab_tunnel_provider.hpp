// A small tunnel provider for lab tests of the service: no routing core, no
// traffic. Its configuration says what to do:
//   "labNetworkSettings" (data)  network settings (their JSON form) applied at start
//   "labFailStart" (boolean)     the start fails with the tunnel-start error
// App messages: 0x02 sets reasserting, 0x03 clears it; anything else is
// answered with its bytes reversed, and the empty message with no data.
// Only the lab build of the service registers it: it lets whoever saves a
// configuration choose the system's network settings.
#pragma once

#include <string_view>

#include "zavo/netext/tunnel_provider.hpp"

namespace zavo::service {

inline constexpr std::string_view labProviderBundleIdentifier = "com.zavovpn.ZavoMac.LabTunnel";

class LabTunnelProvider : public netext::TunnelProvider {
public:
    void startTunnel(std::optional<netext::ProviderDictionary> options, StartCompletion completion) override;
    void stopTunnel(netext::StopReason reason, StopCompletion completion) override;
    void handleAppMessage(netext::Bytes data, MessageCompletion completion) override;
};

}  // namespace zavo::service
