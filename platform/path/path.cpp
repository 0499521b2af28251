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
                       [&](const PathInterface& i) { return i.kind == kind; });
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

std::optional<InterfaceKind> classifyLink(const LinkFacts& link) {
    if (link.loopback || link.hardwareType == ARPHRD_LOOPBACK) return std::nullopt;
    if (isTunnelKind(link.linkKind)) return std::nullopt;
    // A mobile broadband link may be raw IP (no Ethernet framing).
    if (link.devType == "wwan" || startsWith(link.name, "ww")) return InterfaceKind::cellular;
    if (isTunnelHardware(link.hardwareType)) return std::nullopt;
    if (link.sysfsWireless || link.devType == "wlan") return InterfaceKind::wifi;
    if (link.hardwareType == ARPHRD_ETHER) {
        return startsWith(link.name, "wl") ? InterfaceKind::wifi : InterfaceKind::wiredEthernet;
    }
    return InterfaceKind::other;
}

Path computePath(const std::vector<LinkFacts>& links, const std::vector<AddressFacts>& addresses,
                 const std::vector<DefaultRouteFacts>& defaultRoutes) {
    struct Candidate {
        PathInterface interface;
        uint32_t metric;
    };
    std::vector<Candidate> candidates;
    for (const auto& link : links) {
        if (!link.up || link.index == 0) continue;
        const auto kind = classifyLink(link);
        if (!kind) continue;
        bool hasDefault = false;
        bool hasDefault6 = false;
        uint32_t metric = UINT32_MAX;
        for (const auto& route : defaultRoutes) {
            if (route.index != link.index) continue;
            hasDefault = true;
            hasDefault6 = hasDefault6 || route.family == AF_INET6;
            metric = std::min(metric, route.metric);
        }
        if (!hasDefault) continue;
        const bool global6 = std::any_of(addresses.begin(), addresses.end(), [&](const AddressFacts& a) {
            return a.index == link.index && a.family == AF_INET6 && a.global;
        });
        candidates.push_back({PathInterface{link.name, link.index, *kind, hasDefault6 && global6}, metric});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.metric != b.metric ? a.metric < b.metric : a.interface.index < b.interface.index;
    });
    Path path;
    for (const auto& c : candidates) {
        path.availableInterfaces.push_back(c.interface);
        path.supportsIPv6 = path.supportsIPv6 || c.interface.supportsIPv6;
    }
    path.status = path.availableInterfaces.empty() ? PathStatus::unsatisfied : PathStatus::satisfied;
    return path;
}

void readSysfsFacts(const std::string& sysfsNetRoot, LinkFacts& link) {
    if (link.name.empty() || link.name.find('/') != std::string::npos || link.name == "." || link.name == "..") return;
    const std::string base = sysfsNetRoot + "/" + link.name;
    struct stat st {};
    link.sysfsWireless = ::stat((base + "/wireless").c_str(), &st) == 0 || ::stat((base + "/phy80211").c_str(), &st) == 0;
    std::ifstream uevent(base + "/uevent");
    std::string line;
    for (int lines = 0; lines < 64 && std::getline(uevent, line); ++lines) {
        if (startsWith(line, "DEVTYPE=")) link.devType = line.substr(8, 32);
    }
}

}  // namespace zavo::path
