/*
 * Chooses the DNS servers for a routing mode and writes them, with the routes they need, into the
 * tunnel's network settings. The constructor settles the three server lists once, and apply only
 * reads them. In full mode the system asks the VPN servers directly; in the other modes it asks
 * the synthetic resolver. The route helpers skip entries that already exist, which is what makes a
 * second apply harmless.
 */
#include "zavo/routing/dns_plan.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "zavo/common/text.hpp"

namespace zavo {

namespace {

bool parsesAs(int family, const std::string& text) {
    // inet_pton stops at the first NUL, so without this check an address followed by a NUL and
    // other text would pass.
    if (text.find('\0') != std::string::npos) return false;
    // Sixteen bytes hold an IPv6 address, the larger of the two families.
    unsigned char buffer[16];
    return inet_pton(family, text.c_str(), buffer) == 1;
}

// Compares text, not parsed addresses, so two spellings of one address would count as two routes.
void addIPv4Route(netext::IPv4Settings& ipv4, std::string_view address, std::string_view mask) {
    const bool present = std::any_of(ipv4.includedRoutes.begin(), ipv4.includedRoutes.end(), [&](const auto& r) {
        return r.destinationAddress == address && r.destinationSubnetMask == mask;
    });
    if (!present) ipv4.includedRoutes.push_back({std::string(address), std::string(mask)});
}

void addIPv6Route(netext::IPv6Settings& ipv6, std::string_view address, int prefixLength) {
    const bool present = std::any_of(ipv6.includedRoutes.begin(), ipv6.includedRoutes.end(), [&](const auto& r) {
        return r.destinationAddress == address && r.destinationNetworkPrefixLength == prefixLength;
    });
    if (!present) ipv6.includedRoutes.push_back({std::string(address), prefixLength});
}

}  // namespace

const std::vector<std::string>& RoutingDNSPlan::defaultPublicResolvers() {
    static const std::vector<std::string> resolvers{"1.1.1.1", "8.8.8.8"};
    return resolvers;
}

// Trims the pieces and drops empty ones: "a, ,b" yields "a" and "b", and "," falls back to the
// defaults. Pieces are not checked for being addresses.
std::vector<std::string> RoutingDNSPlan::publicResolversFrom(const char* setting) {
    std::vector<std::string> servers;
    if (setting != nullptr) {
        for (const auto piece : text::split(setting, ',')) {
            const auto trimmed = text::trimWhitespace(piece);
            if (!trimmed.empty()) servers.emplace_back(trimmed);
        }
    }
    if (servers.empty()) return defaultPublicResolvers();
    return servers;
}

const std::vector<std::string>& RoutingDNSPlan::publicResolvers() {
    // Read once: every plan of the process must agree on its direct servers.
    static const std::vector<std::string> resolvers = publicResolversFrom(std::getenv("ZAVO_PUBLIC_RESOLVERS"));
    return resolvers;
}

RoutingDNSPlan::RoutingDNSPlan(RoutingMode planMode, std::vector<std::string> profileServers)
    : vpnServers(profileServers.empty() ? publicResolvers() : std::move(profileServers)),
      directServers(publicResolvers()),
      mode(planMode) {
    // The public resolvers may already stand in for an empty profile list here, so the system list
    // is not empty in full mode either.
    if (mode == RoutingMode::full) {
        systemServers = vpnServers;
    } else {
        systemServers = {std::string(syntheticResolver)};
    }
}

void RoutingDNSPlan::apply(netext::TunnelNetworkSettings& settings) const {
    if (mode == RoutingMode::smart || mode == RoutingMode::sites) {
        // Connections to synthetic addresses must enter the tunnel, where the
        // routing core knows which name each one stands for.
        if (settings.ipv4Settings) addIPv4Route(*settings.ipv4Settings, syntheticIPv4Network, syntheticIPv4Mask);
        // Routes are added just for address families the tunnel already has; a missing family is
        // not created.
        if (settings.ipv6Settings) {
            addIPv6Route(*settings.ipv6Settings, syntheticIPv6Network, syntheticIPv6PrefixLength);
        }
    } else {
        // The profile's own resolvers are reached through the tunnel whatever
        // the split-tunnel routes leave out.
        for (const auto& server : vpnServers) {
            // A server that is no literal address of either family gets no route but stays in the
            // DNS list.
            if (parsesAs(AF_INET, server)) {
                if (settings.ipv4Settings) addIPv4Route(*settings.ipv4Settings, server, "255.255.255.255");
            } else if (parsesAs(AF_INET6, server)) {
                if (settings.ipv6Settings) addIPv6Route(*settings.ipv6Settings, server, 128);
            }
        }
    }
    // Starts from a fresh object, so DNS settings already present are replaced and not merged.
    netext::DNSSettings dns;
    dns.servers = systemServers;
    dns.matchDomains = std::vector<std::string>{""};
    settings.dnsSettings = std::move(dns);
}

}  // namespace zavo
