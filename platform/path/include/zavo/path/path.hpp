// The physical network as the tunnel sees it: whether there is a usable path
// and over which interfaces. An interface is available when it is up and
// carries a default route of the main table; loopback and tunnel links
// (our own TUN included) never are. The kind comes from sysfs first and the
// interface name second, so labs can name veth links wl*/ww*/en*.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zavo::path {

enum class InterfaceKind : uint8_t { wifi, cellular, wiredEthernet, other };

// "wifi", "cellular", "ethernet", "other".
const char* kindName(InterfaceKind kind);

enum class PathStatus : uint8_t { unsatisfied, satisfied };

struct PathInterface {
    std::string name;
    uint32_t index = 0;
    InterfaceKind kind = InterfaceKind::other;
    bool supportsIPv6 = false;  // a global IPv6 address and an IPv6 default route
    // The system's traffic takes it: it has the default route the kernel
    // picks for IPv4 or for IPv6 (the lowest metric of the family).
    bool used = false;
    friend bool operator==(const PathInterface&, const PathInterface&) = default;
};

struct Path {
    PathStatus status = PathStatus::unsatisfied;
    // Preferred first: lowest default-route metric, then lowest index.
    std::vector<PathInterface> availableInterfaces;
    // Some available interface supports IPv6.
    bool supportsIPv6 = false;

    // Some interface of this kind is used; merely available ones (Wi-Fi
    // still associated while a cable is plugged in) do not count.
    bool usesInterfaceType(InterfaceKind kind) const;
    friend bool operator==(const Path&, const Path&) = default;
};

// What the kernel and sysfs say about one link.
struct LinkFacts {
    std::string name;
    uint32_t index = 0;
    uint16_t hardwareType = 0;    // ARPHRD_*
    bool up = false;              // administratively up and running
    bool loopback = false;
    std::string linkKind;         // rtnetlink IFLA_INFO_KIND: "veth", "tun", "wireguard", ...
    bool sysfsWireless = false;   // /sys/class/net/<if>/wireless or phy80211
    std::string devType;          // DEVTYPE= of /sys/class/net/<if>/uevent
};

struct AddressFacts {
    uint32_t index = 0;
    int family = 0;
    bool global = false;          // scope universe, usable (not tentative or failed)
};

struct DefaultRouteFacts {
    uint32_t index = 0;
    int family = 0;
    uint32_t metric = 0;
};

// The kind of a link; nothing for links that never count (loopback, tunnels).
std::optional<InterfaceKind> classifyLink(const LinkFacts& link);

Path computePath(const std::vector<LinkFacts>& links, const std::vector<AddressFacts>& addresses,
                 const std::vector<DefaultRouteFacts>& defaultRoutes);

// Reads the sysfs facts of `name` under `sysfsNetRoot` (normally /sys/class/net).
void readSysfsFacts(const std::string& sysfsNetRoot, LinkFacts& link);

}  // namespace zavo::path
