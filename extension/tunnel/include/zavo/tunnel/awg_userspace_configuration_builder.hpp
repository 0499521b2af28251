// The tunnel device's configuration text (userspace "set" lines: key=value,
// interface keys first, then one block per peer), built from a parsed
// profile when a tunnel starts, plus the smaller pieces the routing adapter
// needs around it. Pure functions of their arguments except endpoint
// resolution, which asks the system's resolver (replaceable for tests).
//
// Keys are base64 in the profile and lower-case hex on the device. The
// peer's allowed IPs are the compiled split-tunnel routes plus a host route
// per profile DNS server, not the profile's AllowedIPs: the routing core
// decides which flows use the tunnel, so the device must accept whatever the
// core sends it.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zavo/profile_import/awg_quick_configuration.hpp"
#include "zavo/split_tunnel/split_tunnel_policy.hpp"
#include "zavo/tunnel/native_routing_error.hpp"

namespace zavo {

struct InterfaceAddress {
    std::string address;  // as written in the profile
    int prefix = 0;
    bool isIPv6 = false;
    friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

struct BuiltConfiguration {
    std::string text;
    std::string resolvedEndpoint;  // "a.b.c.d:port" or "[v6]:port"
    friend bool operator==(const BuiltConfiguration&, const BuiltConfiguration&) = default;
};

namespace AWGUserspaceConfigurationBuilder {

// One answer of a name lookup, in the resolver's order.
struct ResolvedAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};
// Looks `host` up for `port` (UDP); IPv4 only when `allowIPv6` is false.
// Nothing on a lookup error.
using Resolver =
    std::function<std::optional<std::vector<ResolvedAddress>>(const std::string& host, const std::string& port,
                                                              bool allowIPv6)>;
// getaddrinfo with the hints above.
Resolver systemResolver();

// Profile key (lower case) → device key, in output order.
const std::vector<std::pair<std::string, std::string>>& interfaceUAPIKeys();

BuiltConfiguration build(const AWGQuickConfiguration& parsed, bool allowIPv6Endpoint, const SplitTunnelPolicy& splitPolicy,
                         const Resolver& resolver = systemResolver());
std::string endpointTemplate(const AWGQuickConfiguration& parsed);
std::vector<InterfaceAddress> interfaceAddresses(const AWGQuickConfiguration& parsed);
std::vector<std::string> dnsAddresses(const AWGQuickConfiguration& parsed);

// The steps above, open for tests.
std::string hexKey(std::string_view base64Text);
std::string resolveEndpoint(const std::string& endpoint, bool allowIPv6, const Resolver& resolver = systemResolver());
bool isNumericAddress(const std::string& text);
std::vector<std::string> split(const std::optional<std::string>& value);
std::string uapiBoolean(const std::string& value);

}  // namespace AWGUserspaceConfigurationBuilder

}  // namespace zavo
