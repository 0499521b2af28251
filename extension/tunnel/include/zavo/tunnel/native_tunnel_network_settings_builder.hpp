// The network settings a started tunnel installs: interface addresses, the
// routes the split-tunnel policy compiles to, MTU and the DNS plan.
#pragma once

#include <string>
#include <string_view>

#include "zavo/netext/network_settings.hpp"
#include "zavo/profile_import/awg_quick_configuration.hpp"
#include "zavo/routing/routing_settings.hpp"
#include "zavo/split_tunnel/split_tunnel_policy.hpp"

namespace zavo::NativeTunnelNetworkSettingsBuilder {

inline constexpr std::string_view fallbackIPv4Address = "198.18.0.1";
inline constexpr std::string_view fallbackIPv6Address = "fd42:7a61:766f::1";
inline constexpr int defaultMTU = 1280;

// Throws the profile's, the policy's, the remote address's errors, or
// NativeRoutingError (invalidAddress, invalidMTU).
netext::TunnelNetworkSettings make(const AWGQuickConfiguration& parsed, const RoutingSettings& routing,
                                   std::string_view resolvedEndpoint, const SplitTunnelPolicy& splitPolicy);

// "255.255.240.0" for 20; prefixes above 32 count as 32, below 0 as 0.
std::string subnetMask(int prefixLength);

}  // namespace zavo::NativeTunnelNetworkSettingsBuilder
