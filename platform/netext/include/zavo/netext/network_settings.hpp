// Value types for the network settings of a packet tunnel: what the service
// process applies to the TUN device (addresses, routes, DNS, MTU).
// Addresses and masks are kept as text, exactly as the builders produce them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zavo::netext {

struct IPv4Route {
    std::string destinationAddress;
    std::string destinationSubnetMask;

    friend bool operator==(const IPv4Route&, const IPv4Route&) = default;
};

struct IPv6Route {
    std::string destinationAddress;
    int destinationNetworkPrefixLength = 0;

    friend bool operator==(const IPv6Route&, const IPv6Route&) = default;
};

struct IPv4Settings {
    std::vector<std::string> addresses;
    std::vector<std::string> subnetMasks;  // one per address
    std::vector<IPv4Route> includedRoutes;
    std::vector<IPv4Route> excludedRoutes;

    friend bool operator==(const IPv4Settings&, const IPv4Settings&) = default;
};

struct IPv6Settings {
    std::vector<std::string> addresses;
    std::vector<int> networkPrefixLengths;  // one per address
    std::vector<IPv6Route> includedRoutes;
    std::vector<IPv6Route> excludedRoutes;

    friend bool operator==(const IPv6Settings&, const IPv6Settings&) = default;
};

struct DNSSettings {
    std::vector<std::string> servers;
    // Absent: the servers are the system's default resolvers. An empty string
    // entry makes them answer for every domain.
    std::optional<std::vector<std::string>> matchDomains;

    friend bool operator==(const DNSSettings&, const DNSSettings&) = default;
};

struct TunnelNetworkSettings {
    std::string tunnelRemoteAddress;
    std::optional<IPv4Settings> ipv4Settings;
    std::optional<IPv6Settings> ipv6Settings;
    std::optional<DNSSettings> dnsSettings;
    std::optional<int> mtu;

    explicit TunnelNetworkSettings(std::string remoteAddress = {}) : tunnelRemoteAddress(std::move(remoteAddress)) {}

    friend bool operator==(const TunnelNetworkSettings&, const TunnelNetworkSettings&) = default;
};

}  // namespace zavo::netext
