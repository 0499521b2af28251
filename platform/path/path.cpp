/*
 * Turns raw facts about links, addresses and default routes into a Path. readSysfsFacts() has to
 * fill in its part of a LinkFacts first, since classifyLink() relies on it to tell Wi-Fi and
 * cellular from cable. computePath() then drops links that are down, of no counted kind or without
 * a default route, sorts the rest by preference and marks those that carry the system's traffic.
 */
#include "zavo/path/path.hpp"

#include <algorithm>
#include <fstream>
#include <linux/if_arp.h>
#include <map>
#include <sys/socket.h>
#include <sys/stat.h>

namespace zavo::path {

const char* kindName(InterfaceKind kind) {
    switch (kind) {
    case InterfaceKind::wifi: return "wifi";
    case InterfaceKind::cellular: return "cellular";
    case InterfaceKind::wiredEthernet: return "ethernet";
    case InterfaceKind::other: return "other";
    }
    return "other";
}

bool Path::usesInterfaceType(InterfaceKind kind) const {
    return std::any_of(availableInterfaces.begin(), availableInterfaces.end(),
                       [&](const PathInterface& i) { return i.kind == kind && i.used; });
}

namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool isTunnelKind(const std::string& kind) {
    static const char* const kinds[] = {"tun",   "tap",    "wireguard", "ipip",      "gre",  "gretap", "ip6gre",
                                        "ip6gretap", "ip6tnl", "sit",   "vti",       "vti6", "xfrm",   "geneve",
                                        "vxlan", "bareudp", "amt"};
    return std::find(std::begin(kinds), std::end(kinds), kind) != std::end(kinds);
}

bool isTunnelHardware(uint16_t type) {
    switch (type) {
    case ARPHRD_NONE:  // TUN and most layer-3 tunnels
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE: return true;
    default: return false;
    }
}

}  // namespace

// The order of the tests matters. A raw IP modem with hardware type ARPHRD_NONE and devType "wwan"
// must be seen as cellular before the hardware test would drop it, while a tun link named "ww0" is
// already out by its link kind.
std::optional<InterfaceKind> classifyLink(const LinkFacts& link) {
    if (link.loopback || link.hardwareType == ARPHRD_LOOPBACK) return std::nullopt;
    if (isTunnelKind(link.linkKind)) return std::nullopt;
    // A mobile broadband link may be raw IP (no Ethernet framing).
    if (link.devType == "wwan" || startsWith(link.name, "ww")) return InterfaceKind::cellular;
    if (isTunnelHardware(link.hardwareType)) return std::nullopt;
    // Wi-Fi links also report ARPHRD_ETHER, so they are picked out first; the name prefix below
    // serves when sysfs gave no hint.
    if (link.sysfsWireless || link.devType == "wlan") return InterfaceKind::wifi;
    if (link.hardwareType == ARPHRD_ETHER) {
        return startsWith(link.name, "wl") ? InterfaceKind::wifi : InterfaceKind::wiredEthernet;
    }
    return InterfaceKind::other;
}

// For example, eth0 (index 2) with an IPv4 metric of 100 and wlan0 (index 3) with 600 for IPv4 and
// 1024 for IPv6 come out as eth0, wlan0. Both are used: eth0 has the best IPv4 metric, wlan0 the
// one IPv6 route.
Path computePath(const std::vector<LinkFacts>& links, const std::vector<AddressFacts>& addresses,
                 const std::vector<DefaultRouteFacts>& defaultRoutes) {
    struct Candidate {
        PathInterface interface;
        uint32_t metric;                  // the lowest of either family
        std::optional<uint32_t> family4;  // the lowest metric per family
        std::optional<uint32_t> family6;
    };
    std::vector<Candidate> candidates;
    for (const auto& link : links) {
        if (!link.up || link.index == 0) continue;
        const auto kind = classifyLink(link);
        if (!kind) continue;
        std::optional<uint32_t> metric4;
        std::optional<uint32_t> metric6;
        for (const auto& route : defaultRoutes) {
            if (route.index != link.index) continue;
            auto& metric = route.family == AF_INET6 ? metric6 : metric4;
            // Several default routes on one link count by their best metric: 600 and then 100
            // leave 100.
            metric = std::min(metric.value_or(UINT32_MAX), route.metric);
        }
        if (!metric4 && !metric6) continue;
        const bool global6 = std::any_of(addresses.begin(), addresses.end(), [&](const AddressFacts& a) {
            return a.index == link.index && a.family == AF_INET6 && a.global;
        });
        // The used flag starts false and is set below, once all candidates are known. A missing
        // family counts as UINT32_MAX, so the other family's metric decides.
        candidates.push_back({PathInterface{link.name, link.index, *kind, metric6 && global6},
                              std::min(metric4.value_or(UINT32_MAX), metric6.value_or(UINT32_MAX)), metric4, metric6});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.metric != b.metric ? a.metric < b.metric : a.interface.index < b.interface.index;
    });
    // Per family the kernel takes the default route of the lowest metric. A
    // tie is a multipath route (each link carries part of the traffic) or two
    // routes the kernel chose between by age, which it does not tell: all count.
    for (std::optional<uint32_t> Candidate::*family : {&Candidate::family4, &Candidate::family6}) {
        std::optional<uint32_t> best;
        for (const auto& c : candidates)
            if (c.*family) best = std::min(best.value_or(UINT32_MAX), *(c.*family));
        // Without the check on best, a family that has no default route would match every
        // candidate, as two empty optionals compare equal.
        for (auto& c : candidates)
            if (best && c.*family == best) c.interface.used = true;
    }
    Path path;
    for (const auto& c : candidates) {
        path.availableInterfaces.push_back(c.interface);
        path.supportsIPv6 = path.supportsIPv6 || c.interface.supportsIPv6;
    }
    path.status = path.availableInterfaces.empty() ? PathStatus::unsatisfied : PathStatus::satisfied;
    return path;
}

void readSysfsFacts(const std::string& sysfsNetRoot, LinkFacts& link) {
    // The name becomes one path component, so a name that would lead out of its directory is left
    // without sysfs facts.
    if (link.name.empty() || link.name.find('/') != std::string::npos || link.name == "." || link.name == "..") return;
    const std::string base = sysfsNetRoot + "/" + link.name;
    struct stat st {};
    link.sysfsWireless = ::stat((base + "/wireless").c_str(), &st) == 0 || ::stat((base + "/phy80211").c_str(), &st) == 0;
    std::ifstream uevent(base + "/uevent");
    std::string line;
    // A missing file yields no lines and leaves devType as it was. "DEVTYPE=wwan" gives "wwan":
    // the prefix is 8 characters long, and at most 32 after it are kept.
    for (int lines = 0; lines < 64 && std::getline(uevent, line); ++lines) {
        if (startsWith(line, "DEVTYPE=")) link.devType = line.substr(8, 32);
    }
}

}  // namespace zavo::path
