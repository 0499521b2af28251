// What a tunnel's network settings become on this system, worked out before
// anything is touched so that bad input changes nothing:
// - the TUN gets the addresses (IPv4 masks turned into prefix lengths) and MTU;
// - included routes go into our own routing table through the TUN, excluded
//   routes become "throw" routes there (the lookup falls through to the main
//   table), an excluded route wins over an included one of the same prefix;
// - a rule per family sends every packet WITHOUT the bypass mark to our
//   table; the routing core's own sockets carry the mark and never see it;
// - a rule of higher priority keeps the tunnel remote address on the main
//   table, whatever the included routes say;
// - DNS servers for every domain (no match domains, or an empty one) or for
//   the listed domains only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zavo/netext/network_settings.hpp"
#include "zavo/netext/system/applied_record.hpp"
#include "zavo/netext/system/resolved.hpp"

namespace zavo::netext::system {

struct DNSPlan {
    std::vector<IPAddress> servers;
    bool everyDomain = true;
    std::vector<std::string> domains;  // when not every domain
    friend bool operator==(const DNSPlan&, const DNSPlan&) = default;
};

struct SettingsPlan {
    uint32_t mtu = 0;  // 0: left as the kernel made it
    std::vector<RecordedAddress> addresses;
    std::vector<RecordedRoute> routes;
    std::vector<RecordedRule> rules;
    std::optional<DNSPlan> dns;
};

// What the TUN can do with IPv6.
//   carried      the TUN takes IPv6: everything as the settings say;
//   blocked      the system's IPv6 works but the TUN could not be given it:
//                what the settings send into the tunnel hits unreachable
//                routes in our table instead of going around the tunnel;
//                exceptions still leave directly;
//   unsupported  the kernel has no IPv6 at all: nothing of IPv6 is set.
enum class IPv6OnTun : uint8_t { carried, blocked, unsupported };

// Fails with a text naming the first value it cannot use. IPv6 values are
// validated whatever `ipv6` says.
std::optional<SettingsPlan> planSettings(const TunnelNetworkSettings& settings, int tunIndex, std::string& error,
                                         IPv6OnTun ipv6 = IPv6OnTun::carried);

// "255.255.240.0" -> 20; a mask with a hole in it gives nothing.
std::optional<int> prefixLengthOfMask(const std::string& mask);

// The domains handed to systemd-resolved for a DNS plan: "." (routing only)
// for every domain, else each match domain as a routing domain.
std::vector<LinkDomain> resolvedDomains(const DNSPlan& dns);

}  // namespace zavo::netext::system
