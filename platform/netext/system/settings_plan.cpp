/*
 * Turns tunnel settings given as text into a checked plan of addresses, routes, policy rules and
 * DNS, without touching the system. Parsing comes first, then merging of routes, then adaptation
 * to what the TUN can do with IPv6, and last the rules, which depend on the routes that were asked
 * for. The first invalid value ends the work with a message in `error` and no plan. The applier
 * uses this to reject bad settings before it changes anything, then plans again once the real
 * interface index is known.
 */
#include "zavo/netext/system/settings_plan.hpp"

#include <algorithm>

namespace zavo::netext::system {

std::optional<int> prefixLengthOfMask(const std::string& mask) {
    auto address = IPAddress::parse(mask);
    if (!address || address->family != AF_INET) return std::nullopt;
    const auto* raw = reinterpret_cast<const unsigned char*>(&address->bytes);
    // Assembled byte by byte from network order, so the result does not depend on the host's
    // endianness.
    uint32_t bits = (uint32_t{raw[0]} << 24) | (uint32_t{raw[1]} << 16) | (uint32_t{raw[2]} << 8) | raw[3];
    int length = 0;
    while (length < 32 && (bits & 0x80000000u) != 0) {
        bits <<= 1;
        ++length;
    }
    if (bits != 0) return std::nullopt;  // ones after a zero
    return length;
}

std::vector<LinkDomain> resolvedDomains(const DNSPlan& dns) {
    // The root domain covers every name, so listing single domains beside it would add nothing.
    if (dns.everyDomain) return {LinkDomain{".", true}};
    std::vector<LinkDomain> out;
    for (const auto& domain : dns.domains) out.push_back(LinkDomain{domain, true});
    return out;
}

namespace {

// Parsing alone would accept either family; this keeps an IPv6 address out of the IPv4 settings
// and the reverse.
std::optional<IPAddress> parseFamily(const std::string& text, int family) {
    auto address = IPAddress::parse(text);
    if (!address || address->family != family) return std::nullopt;
    return address;
}

// A DNS name as resolved takes it: labels of letters, digits, '-' and '_',
// at most 253 characters; a trailing dot is dropped.
std::optional<std::string> domainName(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (text.empty() || text.size() > 253) return std::nullopt;
    // Length of the label being read. It is 0 at a dot only when the label is empty, so ".a" and
    // "a..b" are refused.
    std::size_t label = 0;
    for (char c : text) {
        if (c == '.') {
            if (label == 0) return std::nullopt;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > 63) return std::nullopt;
    }
    // Only one trailing dot was dropped, so "a.." still ends in an empty label here and is
    // refused.
    return label == 0 ? std::nullopt : std::optional<std::string>(text);
}

void addRoute(std::vector<RecordedRoute>& routes, const RecordedRoute& route) {
    for (auto& existing : routes) {
        if (existing.destination.network() == route.destination.network()) {
            // One route per prefix in a table: the exception wins.
            if (route.type == RouteType::throwRoute) existing = route;
            return;
        }
    }
    routes.push_back(route);
}

}  // namespace

std::optional<SettingsPlan> planSettings(const TunnelNetworkSettings& settings, int tunIndex, std::string& error,
                                         IPv6OnTun ipv6) {
    SettingsPlan plan;
    if (settings.mtu) {
        if (*settings.mtu < 576 || *settings.mtu > 65535) {
            error = "unusable MTU " + std::to_string(*settings.mtu);
            return std::nullopt;
        }
        plan.mtu = static_cast<uint32_t>(*settings.mtu);
    }
    bool included4 = false;
    bool included6 = false;
    std::vector<RecordedRoute> included;
    std::vector<RecordedRoute> excluded;
    if (const auto& v4 = settings.ipv4Settings) {
        // The two lists are paired by position, so a difference in length would leave an address
        // without a mask.
        if (v4->addresses.size() != v4->subnetMasks.size()) {
            error = "IPv4 addresses and subnet masks differ in number";
            return std::nullopt;
        }
        for (std::size_t i = 0; i < v4->addresses.size(); ++i) {
            auto address = parseFamily(v4->addresses[i], AF_INET);
            auto length = prefixLengthOfMask(v4->subnetMasks[i]);
            if (!address || !length) {
                error = "invalid IPv4 address " + v4->addresses[i] + " with mask " + v4->subnetMasks[i];
                return std::nullopt;
            }
            // The address is stored with its host bits, as it is the interface's own; only routes
            // are reduced to their network.
            plan.addresses.push_back({tunIndex, Prefix{*address, *length}});
        }
        for (const auto* list : {&v4->includedRoutes, &v4->excludedRoutes}) {
            const bool isIncluded = list == &v4->includedRoutes;
            for (const auto& route : *list) {
                auto address = parseFamily(route.destinationAddress, AF_INET);
                auto length = prefixLengthOfMask(route.destinationSubnetMask);
                if (!address || !length) {
                    error = "invalid IPv4 route " + route.destinationAddress + " mask " + route.destinationSubnetMask;
                    return std::nullopt;
                }
                // An excluded route becomes a throw route: the lookup leaves this table and goes
                // on with the next policy rule, so the traffic takes the system's usual way. It
                // has no device, hence index 0.
                RecordedRoute r{Prefix{*address, *length}.network(),
                                isIncluded ? RouteType::unicast : RouteType::throwRoute, isIncluded ? tunIndex : 0};
                (isIncluded ? included : excluded).push_back(r);
                // Excluded routes alone do not set this, because with nothing routed into the
                // tunnel no rule needs to lead to its table.
                included4 = included4 || isIncluded;
            }
        }
    }
    if (const auto& v6 = settings.ipv6Settings) {
        if (v6->addresses.size() != v6->networkPrefixLengths.size()) {
            error = "IPv6 addresses and prefix lengths differ in number";
            return std::nullopt;
        }
        for (std::size_t i = 0; i < v6->addresses.size(); ++i) {
            auto address = parseFamily(v6->addresses[i], AF_INET6);
            const int length = v6->networkPrefixLengths[i];
            // Unlike a mask, the length arrives as a plain number, so its range has to be checked
            // here before it is narrowed to 8 bits in a netlink message.
            if (!address || length < 0 || length > 128) {
                error = "invalid IPv6 address " + v6->addresses[i] + "/" + std::to_string(length);
                return std::nullopt;
            }
            plan.addresses.push_back({tunIndex, Prefix{*address, length}});
        }
        for (const auto* list : {&v6->includedRoutes, &v6->excludedRoutes}) {
            const bool isIncluded = list == &v6->includedRoutes;
            for (const auto& route : *list) {
                auto address = parseFamily(route.destinationAddress, AF_INET6);
                const int length = route.destinationNetworkPrefixLength;
                if (!address || length < 0 || length > 128) {
                    error = "invalid IPv6 route " + route.destinationAddress + "/" + std::to_string(length);
                    return std::nullopt;
                }
                RecordedRoute r{Prefix{*address, length}.network(),
                                isIncluded ? RouteType::unicast : RouteType::throwRoute, isIncluded ? tunIndex : 0};
                (isIncluded ? included : excluded).push_back(r);
                included6 = included6 || isIncluded;
            }
        }
    }
    for (const auto& r : included) addRoute(plan.routes, r);
    for (const auto& r : excluded) addRoute(plan.routes, r);
    // Both a blocked and an unsupported IPv6 lose their addresses; they differ in what happens to
    // the routes.
    if (ipv6 != IPv6OnTun::carried) {
        plan.addresses.erase(std::remove_if(plan.addresses.begin(), plan.addresses.end(),
                                            [](const RecordedAddress& a) { return a.address.address.family == AF_INET6; }),
                             plan.addresses.end());
    }
    if (ipv6 == IPv6OnTun::unsupported) {
        auto isIPv6 = [](const auto& item) { return item.destination.address.family == AF_INET6; };
        plan.routes.erase(std::remove_if(plan.routes.begin(), plan.routes.end(), isIPv6), plan.routes.end());
        // Without IPv6 routes, a rule leading to the table would have nothing to find there.
        included6 = false;
    } else if (ipv6 == IPv6OnTun::blocked) {
        // The included IPv6 routes stay but refuse their traffic, and included6 stays set so that
        // the rule still leads here. Dropping them instead would let that traffic leave outside
        // the tunnel. Throw routes are untouched, so exceptions still get out.
        for (auto& route : plan.routes) {
            if (route.destination.address.family == AF_INET6 && route.type == RouteType::unicast) {
                route.type = RouteType::unreachable;
                route.interfaceIndex = 0;
            }
        }
    }

    if (!settings.tunnelRemoteAddress.empty()) {
        // The address is checked even when its rule is then left out for want of IPv6.
        auto remote = IPAddress::parse(settings.tunnelRemoteAddress);
        if (!remote) {
            error = "the tunnel remote address " + settings.tunnelRemoteAddress + " is not an IP address";
            return std::nullopt;
        }
        RecordedRule rule;
        rule.kind = RecordedRule::Kind::remoteDirect;
        rule.family = remote->family;
        rule.remote = remote;
        if (ipv6 != IPv6OnTun::unsupported || remote->family == AF_INET) plan.rules.push_back(rule);
    }
    if (included4) plan.rules.push_back(RecordedRule{RecordedRule::Kind::tunnelTable, AF_INET, std::nullopt});
    if (included6) plan.rules.push_back(RecordedRule{RecordedRule::Kind::tunnelTable, AF_INET6, std::nullopt});

    // Without servers the plan has no DNS part, and match domains are not even looked at. The
    // applier takes an absent part as a reason to remove DNS settings from an earlier call.
    if (const auto& dns = settings.dnsSettings; dns && !dns->servers.empty()) {
        DNSPlan d;
        for (const auto& server : dns->servers) {
            auto address = IPAddress::parse(server);
            if (!address) {
                error = "invalid DNS server " + server;
                return std::nullopt;
            }
            // Compares parsed addresses, so "::1" and "0:0:0:0:0:0:0:1" count as one server. The
            // given order is kept.
            if (std::find(d.servers.begin(), d.servers.end(), *address) == d.servers.end()) d.servers.push_back(*address);
        }
        if (dns->matchDomains) {
            const auto& domains = *dns->matchDomains;
            // An empty string in the list stands for every domain and overrides the others. For
            // {"", "corp.example"} the flag is set, `domains` stays empty and the second name is
            // not checked.
            d.everyDomain = std::find(domains.begin(), domains.end(), std::string()) != domains.end();
            if (!d.everyDomain) {
                for (const auto& domain : domains) {
                    auto name = domainName(domain);
                    if (!name) {
                        error = "invalid match domain " + domain;
                        return std::nullopt;
                    }
                    d.domains.push_back(*name);
                }
            }
        }
        plan.dns = d;
    }
    return plan;
}

}  // namespace zavo::netext::system
