/*
 * Checks how links are sorted into kinds and how a path is worked out from links, addresses and
 * default routes. The tests build those facts by hand as plain structs and pass them to
 * classifyLink and computePath, so the results don't depend on the network of the machine running
 * them. The sysfs test is the one that touches the disk, and it reads a small tree made under
 * /tmp. Each case table holds input and expected result side by side, and the row's label or link
 * name is printed on a mismatch.
 */
#include "zavo/path/path.hpp"

#include <gtest/gtest.h>
#include <linux/if_arp.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

namespace zavo::path {
namespace {

// Builds the facts of a link that is up. The index isn't set here, so tests that join links to
// routes or addresses must number the links afterwards.
LinkFacts link(const char* name, uint16_t type, const char* kind = "", const char* devType = "", bool wireless = false) {
    LinkFacts l;
    l.name = name;
    l.hardwareType = type;
    l.linkKind = kind;
    l.devType = devType;
    l.sysfsWireless = wireless;
    l.up = true;
    return l;
}

// The rows pin down which fact wins when several disagree. radio0 is Wi-Fi through the sysfs flag
// alone, while wl0 gets there by its name although its kind is veth. wl9 has a Wi-Fi style name
// too, but its tun kind must win and leave it without a kind. An expected nullopt means the link
// must not be classified at all.
TEST(ClassifyLink, KindsByTable) {
    const struct {
        LinkFacts link;
        std::optional<InterfaceKind> kind;
    } cases[] = {
        {link("wlp2s0", ARPHRD_ETHER, "", "wlan", true), InterfaceKind::wifi},
        {link("radio0", ARPHRD_ETHER, "", "", true), InterfaceKind::wifi},       // sysfs first
        {link("radio1", ARPHRD_ETHER, "", "wlan"), InterfaceKind::wifi},
        {link("wl0", ARPHRD_ETHER, "veth"), InterfaceKind::wifi},                // name as fallback
        {link("wwan0", ARPHRD_NONE, "", "wwan"), InterfaceKind::cellular},       // raw-IP modem
        {link("modem0", ARPHRD_ETHER, "", "wwan"), InterfaceKind::cellular},
        {link("ww0", ARPHRD_ETHER, "veth"), InterfaceKind::cellular},
        {link("enp3s0", ARPHRD_ETHER), InterfaceKind::wiredEthernet},
        {link("eth0", ARPHRD_ETHER, "veth"), InterfaceKind::wiredEthernet},
        {link("en0", ARPHRD_ETHER, "veth"), InterfaceKind::wiredEthernet},
        {link("br0", ARPHRD_ETHER, "bridge"), InterfaceKind::wiredEthernet},
        {link("ppp0", ARPHRD_PPP), InterfaceKind::other},
        {link("ib0", ARPHRD_INFINIBAND), InterfaceKind::other},
        {link("lo", ARPHRD_LOOPBACK), std::nullopt},
        {link("zavo0", ARPHRD_NONE, "tun"), std::nullopt},
        {link("wl9", ARPHRD_NONE, "tun"), std::nullopt},                         // a TUN is never Wi-Fi
        {link("ww9", ARPHRD_NONE, "tun"), std::nullopt},                         // nor cellular
        {link("tap0", ARPHRD_ETHER, "tap"), std::nullopt},
        {link("wg0", ARPHRD_NONE, "wireguard"), std::nullopt},
        {link("gre1", ARPHRD_IPGRE, "gre"), std::nullopt},
        {link("sit1", ARPHRD_SIT), std::nullopt},
        {link("tunl0", ARPHRD_TUNNEL), std::nullopt},
        {link("vx0", ARPHRD_ETHER, "vxlan"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(classifyLink(c.link), c.kind) << c.link.name;
    // Type and kind here are those of a wired port like enp3s0, so only the loopback flag can make
    // the result nullopt.
    LinkFacts loop = link("weird", ARPHRD_ETHER);
    loop.loopback = true;
    EXPECT_EQ(classifyLink(loop), std::nullopt);
}

TEST(ComputePath, AvailableInterfacesStatusAndIPv6) {
    // Order matters, because the position in this list becomes the interface index that the rows
    // below refer to.
    std::vector<LinkFacts> links = {link("lo", ARPHRD_LOOPBACK), link("en0", ARPHRD_ETHER),
                                    link("wl0", ARPHRD_ETHER), link("zavo0", ARPHRD_NONE, "tun"),
                                    link("en1", ARPHRD_ETHER), link("ppp0", ARPHRD_PPP)};
    // Indexes start at 1: lo is 1, en0 2, wl0 3, zavo0 4, en1 5 and ppp0 6. A route {3, AF_INET,
    // 50} therefore belongs to wl0.
    for (uint32_t i = 0; i < links.size(); ++i) links[i].index = i + 1;
    // Without this, the index 5 route in the second row would make en1 available and the path
    // satisfied.
    links[4].up = false;  // en1: has a default route but is down

    const struct {
        const char* what;
        std::vector<AddressFacts> addresses;
        // Each route is an interface index, a family and a metric. One link may have several: in
        // the "lower metric first" row wl0 has 600 and 50, and its 50 is what puts it ahead of en0
        // with 100.
        std::vector<DefaultRouteFacts> routes;
        // The order is part of the expectation, since the vectors are compared element by element.
        std::vector<std::pair<std::string, bool>> expected;  // name, IPv6
        // IPv6 support of the path as a whole. In the "IPv6 with both" row it is true although
        // only en0 supports it and wl0 doesn't.
        bool ipv6;
    } cases[] = {
        {"no default route", {}, {}, {}, false},
        {"only loopback, TUN and a down link have defaults",
         {},
         {{1, AF_INET, 0}, {4, AF_INET, 0}, {4, AF_INET6, 0}, {5, AF_INET, 0}},
         {},
         false},
        {"Ethernet", {}, {{2, AF_INET, 100}}, {{"en0", false}}, false},
        {"the lower metric first", {}, {{2, AF_INET, 100}, {3, AF_INET, 600}, {3, AF_INET, 50}},
         {{"wl0", false}, {"en0", false}}, false},
        {"IPv6 needs a global address", {{2, AF_INET6, false}}, {{2, AF_INET6, 0}}, {{"en0", false}}, false},
        {"IPv6 needs a default route", {{2, AF_INET6, true}}, {{2, AF_INET, 0}}, {{"en0", false}}, false},
        {"IPv6 with both", {{2, AF_INET6, true}, {3, AF_INET6, true}}, {{2, AF_INET, 0}, {2, AF_INET6, 0}, {3, AF_INET, 5}},
         {{"en0", true}, {"wl0", false}}, true},
        {"a global address on another link does not count", {{4, AF_INET6, true}}, {{2, AF_INET6, 0}},
         {{"en0", false}}, false},
        {"other kinds are listed", {}, {{6, AF_INET, 0}}, {{"ppp0", false}}, false},
    };
    for (const auto& c : cases) {
        const Path path = computePath(links, c.addresses, c.routes);
        // Reduces each interface to the two facts the rows state, so kind, index and use aren't
        // compared in this test.
        std::vector<std::pair<std::string, bool>> got;
        for (const auto& i : path.availableInterfaces) got.emplace_back(i.name, i.supportsIPv6);
        EXPECT_EQ(got, c.expected) << c.what;
        // The rows carry no status of their own: a path must be satisfied exactly when at least
        // one interface is expected.
        EXPECT_EQ(path.status, c.expected.empty() ? PathStatus::unsatisfied : PathStatus::satisfied) << c.what;
        EXPECT_EQ(path.supportsIPv6, c.ipv6) << c.what;
    }
}

// Used is what the kernel's default route takes, per family: Wi-Fi that
// stays associated while a preferred cable is plugged in is only available.
TEST(ComputePath, UsedInterfacesCarryTheDefaultRouteOfAFamily) {
    std::vector<LinkFacts> links = {link("en0", ARPHRD_ETHER), link("wl0", ARPHRD_ETHER), link("ww0", ARPHRD_NONE)};
    // Counting starts at 2 here, unlike the test above, so rows can't be copied between the two
    // tables without renumbering.
    for (uint32_t i = 0; i < links.size(); ++i) links[i].index = i + 2;  // en0 2, wl0 3, ww0 4
    const struct {
        const char* what;
        // No addresses are passed in this test, so use must follow from routes alone. In the mixed
        // row IPv4 goes to en0 (100 beats 600) and IPv6 to wl0, its only route, so both count as
        // used.
        std::vector<DefaultRouteFacts> routes;
        bool wifi, ethernet, cellular;
    } cases[] = {
        {"cable preferred", {{2, AF_INET, 100}, {3, AF_INET, 600}}, false, true, false},
        {"Wi-Fi preferred", {{2, AF_INET, 700}, {3, AF_INET, 600}}, true, false, false},
        {"IPv4 over the cable, IPv6 over Wi-Fi", {{2, AF_INET, 100}, {3, AF_INET, 600}, {3, AF_INET6, 50}}, true, true,
         false},
        {"equal metrics (a multipath route): both", {{3, AF_INET, 0}, {2, AF_INET, 0}}, true, true, false},
        {"only a modem", {{4, AF_INET, 0}}, false, false, true},
    };
    for (const auto& c : cases) {
        const Path path = computePath(links, {}, c.routes);
        EXPECT_EQ(path.usesInterfaceType(InterfaceKind::wifi), c.wifi) << c.what;
        EXPECT_EQ(path.usesInterfaceType(InterfaceKind::wiredEthernet), c.ethernet) << c.what;
        EXPECT_EQ(path.usesInterfaceType(InterfaceKind::cellular), c.cellular) << c.what;
    }
}

TEST(ReadSysfsFacts, WirelessAndDeviceType) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zavo-sysfs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    // The phy80211 directory is the only thing under radio0. The row for it shows that this is
    // enough for wireless, and that a missing uevent file leaves the device type empty.
    std::filesystem::create_directories(root / "radio0" / "phy80211");
    std::filesystem::create_directories(root / "modem0");
    std::ofstream(root / "modem0" / "uevent") << "INTERFACE=modem0\nIFINDEX=7\nDEVTYPE=wwan\n";
    std::filesystem::create_directories(root / "eth0");
    // This uevent has no DEVTYPE line, so eth0 must end with an empty device type even though the
    // file can be read.
    std::ofstream(root / "eth0" / "uevent") << "INTERFACE=eth0\nIFINDEX=2\n";

    const struct {
        const char* name;
        bool wireless;
        const char* devType;
    } cases[] = {{"radio0", true, ""}, {"modem0", false, "wwan"}, {"eth0", false, ""}, {"absent", false, ""},
                 {"../radio0", false, ""}};
    for (const auto& c : cases) {
        // A fresh object for each row keeps a value read for one name from leaking into the next.
        LinkFacts l;
        l.name = c.name;
        readSysfsFacts(root.string(), l);
        EXPECT_EQ(l.sysfsWireless, c.wireless) << c.name;
        EXPECT_EQ(l.devType, c.devType) << c.name;
    }
    // Failed EXPECT checks don't leave the test, so this still runs after a mismatch. The ASSERT
    // above returns before any directory exists.
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace zavo::path
