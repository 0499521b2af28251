// Which DNS servers the routing core and the operating system use for a
// routing mode, and the routes and DNS settings that adds to the tunnel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zavo/netext/network_settings.hpp"
#include "zavo/routing/routing_settings.hpp"

namespace zavo {

struct RoutingDNSPlan {
    // Built-in public resolvers, used unless ZAVO_PUBLIC_RESOLVERS names others.
    static const std::vector<std::string>& defaultPublicResolvers();
    // The resolvers in effect: ZAVO_PUBLIC_RESOLVERS (comma-separated, read
    // once per process) when it names at least one, else the defaults. Test
    // networks set it so that nothing ever asks a real public resolver.
    static const std::vector<std::string>& publicResolvers();
    // What publicResolvers() yields for a value of the setting (null: unset).
    static std::vector<std::string> publicResolversFrom(const char* setting);

    static constexpr std::string_view syntheticResolver = "100.96.0.53";
    static constexpr std::string_view syntheticIPv4Network = "198.18.0.0";
    static constexpr std::string_view syntheticIPv4Mask = "255.254.0.0";
    static constexpr std::string_view syntheticIPv6Network = "fd7a:115c:a1e0::";
    static constexpr int syntheticIPv6PrefixLength = 48;

    std::vector<std::string> vpnServers;
    std::vector<std::string> directServers;
    std::vector<std::string> systemServers;
    RoutingMode mode = RoutingMode::full;

    // `profileServers`: the profile's DNS servers, in profile order.
    RoutingDNSPlan(RoutingMode mode, std::vector<std::string> profileServers);

    // Adds the synthetic ranges (smart, sites) or host routes to the VPN
    // servers (full) and replaces the DNS settings. Applying twice changes
    // nothing more.
    void apply(netext::TunnelNetworkSettings& settings) const;

    friend bool operator==(const RoutingDNSPlan&, const RoutingDNSPlan&) = default;
};

}  // namespace zavo
