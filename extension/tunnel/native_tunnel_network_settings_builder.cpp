/*
 * Turns a parsed profile, the routing settings, the split policy and an already resolved endpoint
 * into the network settings for the tunnel. make() validates first, compiles the policy into
 * included and excluded routes, sorts addresses and routes into an IPv4 and an IPv6 half, and lets
 * the DNS plan work on the result last. Bad input leaves as an exception, so a caller never gets
 * half-built settings.
 */
#include "zavo/tunnel/native_tunnel_network_settings_builder.hpp"

#include <algorithm>

#include "zavo/profile_import/mac_profile_validator.hpp"
#include "zavo/routing/dns_plan.hpp"
#include "zavo/routing/tunnel_remote_address.hpp"
#include "zavo/tunnel/awg_userspace_configuration_builder.hpp"
#include "zavo/tunnel/native_routing_error.hpp"

namespace zavo::NativeTunnelNetworkSettingsBuilder {

namespace {

bool isIPv6(const std::string& address) { return address.find(':') != std::string::npos; }

// A missing mtu key gives defaultMTU, but a value that does not parse throws with its raw text
// instead of falling back.
int mtuOf(const AWGQuickConfiguration& parsed) {
    const auto it = parsed.interface.find("mtu");
    if (it == parsed.interface.end()) return defaultMTU;
    const auto value = MacProfileValidator::mtu(it->second);
    if (!value) throw NativeRoutingError::invalidMTU(it->second);
    return *value;
}

}  // namespace

// Works octet by octet. For /20, two octets take 8 bits each, the third has 4 left and gives 256 -
// 16 = 240, so the result is 255.255.240.0. Lengths outside 0 to 32 are clamped to the nearest
// bound.
std::string subnetMask(int prefixLength) {
    int remaining = std::clamp(prefixLength, 0, 32);
    std::string out;
    for (int octet = 0; octet < 4; ++octet) {
        int value = 0;
        if (remaining >= 8) {
            value = 255;
            remaining -= 8;
        } else if (remaining > 0) {
            value = 256 - (1 << (8 - remaining));
            remaining = 0;
        }
        if (octet) out += '.';
        out += std::to_string(value);
    }
    return out;
}

netext::TunnelNetworkSettings make(const AWGQuickConfiguration& parsed, const RoutingSettings& routing,
                                   std::string_view resolvedEndpoint, const SplitTunnelPolicy& splitPolicy) {
    MacProfileValidator::validate(parsed);
    const auto policy = splitPolicy.validated();

    // Selected routes count only in full routing mode; in other modes they are dropped here, after
    // the whole policy has been validated.
    SplitTunnelPolicy effective = policy;
    if (routing.mode != RoutingMode::full) {
        effective.mode = SplitTunnelMode::fullVPN;
        effective.selectedRoutes.clear();
    }
    const auto compiled = SplitTunnelCompiler::compile(effective);

    auto settings = TunnelRemoteAddress::networkSettings(resolvedEndpoint);
    const auto addresses = AWGUserspaceConfigurationBuilder::interfaceAddresses(parsed);
    const auto dns = AWGUserspaceConfigurationBuilder::dnsAddresses(parsed);
    const auto isProfileDNSHost = [&](const CIDRRoute& route) {
        const int host = isIPv6(route.address) ? 128 : 32;
        return route.prefixLength == host && std::find(dns.begin(), dns.end(), route.address) != dns.end();
    };

    netext::IPv4Settings v4;
    netext::IPv6Settings v6;
    for (const auto& entry : addresses) {
        if (entry.isIPv6) {
            v6.addresses.push_back(entry.address);
            v6.networkPrefixLengths.push_back(entry.prefix);
        } else {
            v4.addresses.push_back(entry.address);
            v4.subnetMasks.push_back(subnetMask(entry.prefix));
        }
    }
    // Routes of a family may exist even if the profile has no address for it, so an empty half
    // gets a single-host fallback.
    if (v4.addresses.empty()) {
        v4.addresses.emplace_back(fallbackIPv4Address);
        v4.subnetMasks.emplace_back("255.255.255.255");
    }
    if (v6.addresses.empty()) {
        v6.addresses.emplace_back(fallbackIPv6Address);
        v6.networkPrefixLengths.push_back(128);
    }
    for (const auto& route : compiled.includedRoutes) {
        if (isIPv6(route.address))
            v6.includedRoutes.push_back({route.address, route.prefixLength});
        else
            v4.includedRoutes.push_back({route.address, subnetMask(route.prefixLength)});
    }
    for (const auto& route : compiled.excludedRoutes) {
        if (isProfileDNSHost(route)) continue;  // the profile's resolvers stay inside the tunnel
        if (isIPv6(route.address))
            v6.excludedRoutes.push_back({route.address, route.prefixLength});
        else
            v4.excludedRoutes.push_back({route.address, subnetMask(route.prefixLength)});
    }
    settings.ipv4Settings = std::move(v4);
    settings.ipv6Settings = std::move(v6);
    settings.mtu = mtuOf(parsed);

    RoutingDNSPlan(routing.mode, dns).apply(settings);
    return settings;
}

}  // namespace zavo::NativeTunnelNetworkSettingsBuilder
