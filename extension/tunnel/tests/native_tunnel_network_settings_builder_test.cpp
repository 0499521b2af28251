/*
 * Checks how a profile, a routing mode, an endpoint and a split policy become the network settings
 * of the tunnel. Most tests change one field of the base profile or the policy, call make and
 * compare the finished addresses, masks, MTU or routes. The profile is validated inside make, so
 * some bad values surface as the validator's error and not as a routing error. No state is shared
 * between the tests.
 */
#include "zavo/tunnel/native_tunnel_network_settings_builder.hpp"

#include <gtest/gtest.h>

#include "profiles.hpp"
#include "zavo/profile_import/mac_profile_validator.hpp"
#include "zavo/routing/dns_plan.hpp"
#include "zavo/tunnel/native_routing_error.hpp"

namespace zavo {
namespace {

namespace N = NativeTunnelNetworkSettingsBuilder;
using testing::baseProfile;

// Default settings with only the mode changed, so a difference between two results comes from the
// mode.
RoutingSettings mode(RoutingMode m) {
    auto s = RoutingSettings::defaultSettings();
    s.mode = m;
    return s;
}

// Routes are parsed in the given order, and IPv4 and IPv6 may be mixed; make sorts them by family.
SplitTunnelPolicy policy(SplitTunnelMode m, std::vector<std::string> routes, bool bypass) {
    SplitTunnelPolicy p;
    p.mode = m;
    for (const auto& r : routes) p.selectedRoutes.push_back(CIDRRoute::parse(r));
    p.bypassLocalNetworks = bypass;
    return p;
}

// A prefix of 20 fills two bytes and leaves four bits for the third, 11110000 or 240, hence
// 255.255.240.0. Prefix 0 is the edge case: a mask made by shifting 32 bits by 32 would be
// undefined in C++.
TEST(NativeTunnelNetworkSettingsBuilder, SubnetMasks) {
    const std::pair<int, const char*> cases[] = {{0, "0.0.0.0"},          {1, "128.0.0.0"},
                                                 {7, "254.0.0.0"},        {8, "255.0.0.0"},
                                                 {20, "255.255.240.0"},   {24, "255.255.255.0"},
                                                 {25, "255.255.255.128"}, {31, "255.255.255.254"},
                                                 {32, "255.255.255.255"}, {15, "255.254.0.0"}};
    for (const auto& [prefix, mask] : cases) EXPECT_EQ(N::subnetMask(prefix), mask) << prefix;
}

TEST(NativeTunnelNetworkSettingsBuilder, InterfaceAddresses) {
    const struct {
        std::string address;
        std::vector<std::string> v4, masks, v6;
        std::vector<int> prefixes;
    } cases[] = {
        {"192.0.2.2/24", {"192.0.2.2"}, {"255.255.255.0"}, {"fd42:7a61:766f::1"}, {128}},
        {"192.0.2.2/20", {"192.0.2.2"}, {"255.255.240.0"}, {"fd42:7a61:766f::1"}, {128}},
        {"192.0.2.2/0", {"192.0.2.2"}, {"0.0.0.0"}, {"fd42:7a61:766f::1"}, {128}},
        {"2001:db8::2/64, 192.0.2.2/32, 192.0.2.3/31",
         {"192.0.2.2", "192.0.2.3"},
         {"255.255.255.255", "255.255.255.254"},
         {"2001:db8::2"},
         {64}},
    };
    for (const auto& c : cases) {
        auto p = baseProfile();
        p.interface["address"] = c.address;
        const auto s = N::make(p, mode(RoutingMode::full), "203.0.113.1:51820", SplitTunnelPolicy::defaultPolicy());
        // Both must be present before the checks below read through them.
        ASSERT_TRUE(s.ipv4Settings && s.ipv6Settings) << c.address;
        EXPECT_EQ(s.ipv4Settings->addresses, c.v4) << c.address;
        EXPECT_EQ(s.ipv4Settings->subnetMasks, c.masks) << c.address;
        EXPECT_EQ(s.ipv6Settings->addresses, c.v6) << c.address;
        EXPECT_EQ(s.ipv6Settings->networkPrefixLengths, c.prefixes) << c.address;
    }
}

// With no mtu set by the test the result is 1280. The ends of the range, 1280 and 9000, are
// accepted, and so is a leading plus sign.
TEST(NativeTunnelNetworkSettingsBuilder, MTU) {
    const struct {
        std::optional<std::string> mtu;
        std::optional<int> expected;  // nothing: invalidMTU(value)
    } cases[] = {
        {std::nullopt, 1280}, {"1280", 1280}, {"1420", 1420}, {"+1420", 1420}, {"9000", 9000},
    };
    for (const auto& c : cases) {
        auto p = baseProfile();
        if (c.mtu) p.interface["mtu"] = *c.mtu;
        if (c.expected) {
            const auto s = N::make(p, mode(RoutingMode::full), "203.0.113.1:51820", SplitTunnelPolicy::defaultPolicy());
            EXPECT_EQ(s.mtu, c.expected);
        } else {
            try {
                N::make(p, mode(RoutingMode::full), "203.0.113.1:51820", SplitTunnelPolicy::defaultPolicy());
                ADD_FAILURE() << *c.mtu;
            } catch (const NativeRoutingError& e) {
                EXPECT_EQ(e.errorDescription(), "Некорректный MTU: " + *c.mtu);
            }
        }
    }
    // Outside the range the profile check refuses it before the MTU rule
    // runs: a profile that imports never fails at start on its MTU.
    for (const char* text : {"1279", "9001", "65535"}) {
        // 1279 and 9001 lie one step outside each end. The expected type matters: the error must
        // come from the validator and not be a NativeRoutingError.
        auto out = baseProfile();
        out.interface["mtu"] = text;
        EXPECT_THROW(N::make(out, mode(RoutingMode::full), "203.0.113.1:51820", SplitTunnelPolicy::defaultPolicy()),
                     MacProfileError)
            << text;
    }
}

// The same include-only policy is built in two modes. In full it decides the routes; in smart the
// tunnel takes the default route whatever was selected.
TEST(NativeTunnelNetworkSettingsBuilder, RoutesFollowThePolicyOnlyInModeFull) {
    const auto include = policy(SplitTunnelMode::includeOnly, {"198.51.100.0/24", "2001:db8:1::/48"}, true);
    auto p = baseProfile();
    const auto full = N::make(p, mode(RoutingMode::full), "203.0.113.1:51820", include);
    EXPECT_EQ(full.ipv4Settings->includedRoutes,
              (std::vector<netext::IPv4Route>{{"198.51.100.0", "255.255.255.0"}, {"192.0.2.1", "255.255.255.255"}}));
    EXPECT_EQ(full.ipv6Settings->includedRoutes, (std::vector<netext::IPv6Route>{{"2001:db8:1::", 48}}));

    const auto smart = N::make(p, mode(RoutingMode::smart), "203.0.113.1:51820", include);
    // front() and back() are undefined on an empty list, so the test must end here if there are no
    // routes.
    ASSERT_FALSE(smart.ipv4Settings->includedRoutes.empty());
    EXPECT_EQ(smart.ipv4Settings->includedRoutes.front(), (netext::IPv4Route{"0.0.0.0", "0.0.0.0"}));
    EXPECT_EQ(smart.ipv4Settings->includedRoutes.back(),
              (netext::IPv4Route{std::string(RoutingDNSPlan::syntheticIPv4Network),
                                 std::string(RoutingDNSPlan::syntheticIPv4Mask)}));
    // The local-network bypass applies in every mode.
    EXPECT_FALSE(smart.ipv4Settings->excludedRoutes.empty());
    // The same mode with the bypass off: no excluded routes remain, so those seen above came from
    // the bypass alone.
    const auto noBypass = N::make(p, mode(RoutingMode::smart), "203.0.113.1:51820",
                                  policy(SplitTunnelMode::includeOnly, {"198.51.100.0/24"}, false));
    EXPECT_TRUE(noBypass.ipv4Settings->excludedRoutes.empty());
    EXPECT_EQ(full.tunnelRemoteAddress, "203.0.113.1");
    ASSERT_TRUE(full.dnsSettings);
}

TEST(NativeTunnelNetworkSettingsBuilder, ExcludedProfileDNSHostsAreDropped) {
    auto p = baseProfile();
    p.interface["dns"] = "198.51.100.53, 2001:db8::53";
    const auto exclude =
        policy(SplitTunnelMode::excludeSelected,
               {"198.51.100.53/32", "198.51.100.0/24", "203.0.113.7/32", "2001:db8::53/128", "2001:db8::/32"}, false);
    const auto s = N::make(p, mode(RoutingMode::full), "203.0.113.1:51820", exclude);
    EXPECT_EQ(s.ipv4Settings->excludedRoutes,
              (std::vector<netext::IPv4Route>{{"198.51.100.0", "255.255.255.0"}, {"203.0.113.7", "255.255.255.255"}}));
    EXPECT_EQ(s.ipv6Settings->excludedRoutes, (std::vector<netext::IPv6Route>{{"2001:db8::", 32}}));
}

// A host name is refused, because the remote address has to be a literal one. For an IPv6 endpoint
// both the brackets and the port are removed.
TEST(NativeTunnelNetworkSettingsBuilder, RemoteAddressErrorsPassOn) {
    EXPECT_ANY_THROW(N::make(baseProfile(), mode(RoutingMode::full), "vpn.example:51820", SplitTunnelPolicy::defaultPolicy()));
    EXPECT_EQ(N::make(baseProfile(), mode(RoutingMode::full), "[2001:db8::1]:51820", SplitTunnelPolicy::defaultPolicy())
                  .tunnelRemoteAddress,
              "2001:db8::1");
}

}  // namespace
}  // namespace zavo
