/*
 * Checks how a DNS plan, built from a routing mode and the profile's own resolvers, chooses its
 * server lists and then edits tunnel network settings in place. The constructor settles which
 * servers answer for VPN names, for direct names and for the system; apply then writes the system
 * list into the DNS settings and adds routes to the address families that are present. Full mode
 * routes the profile's servers, while smart and sites hand the system one synthetic resolver and
 * route the synthetic ranges. Applying a plan again must change nothing.
 */
#include "zavo/routing/dns_plan.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zavo {
namespace {

using netext::IPv4Route;
using netext::IPv6Route;

// Both families start with their default route, so the expected lists below begin with it and
// whatever apply adds comes after it.
netext::TunnelNetworkSettings bothFamilies() {
    netext::TunnelNetworkSettings settings("203.0.113.10");
    settings.ipv4Settings = netext::IPv4Settings{{"10.8.0.2"}, {"255.255.255.255"}, {{"0.0.0.0", "0.0.0.0"}}, {}};
    settings.ipv6Settings = netext::IPv6Settings{{"fd00::2"}, {128}, {{"::", 0}}, {}};
    return settings;
}

TEST(RoutingDNSPlanTest, Constants) {
    EXPECT_EQ(RoutingDNSPlan::defaultPublicResolvers(), (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
    EXPECT_EQ(RoutingDNSPlan::syntheticResolver, "100.96.0.53");
    EXPECT_EQ(RoutingDNSPlan::syntheticIPv4Network, "198.18.0.0");
    EXPECT_EQ(RoutingDNSPlan::syntheticIPv6Network, "fd7a:115c:a1e0::");
}

TEST(RoutingDNSPlanTest, ServersByMode) {
    // Read from the plan instead of written out, because ZAVO_PUBLIC_RESOLVERS in the environment
    // can replace the default pair.
    const auto& publicResolvers = RoutingDNSPlan::publicResolvers();
    const std::vector<std::string> profile{"10.8.0.1", "fd00::1"};
    const std::vector<std::string> synthetic{"100.96.0.53"};

    // In full mode the system asks the profile's resolvers itself, so the VPN and system lists are
    // equal; direct lookups still go to the public ones.
    const RoutingDNSPlan full(RoutingMode::full, profile);
    EXPECT_EQ(full.vpnServers, profile);
    EXPECT_EQ(full.directServers, publicResolvers);
    EXPECT_EQ(full.systemServers, profile);
    EXPECT_EQ(full.mode, RoutingMode::full);

    // Without profile resolvers the public ones fill the VPN list, and the system list follows it,
    // so neither is left empty.
    const RoutingDNSPlan fullWithoutProfile(RoutingMode::full, {});
    EXPECT_EQ(fullWithoutProfile.vpnServers, publicResolvers);
    EXPECT_EQ(fullWithoutProfile.systemServers, publicResolvers);

    // Here the system sees only the synthetic resolver; the real upstream servers stay in the VPN
    // and direct lists.
    for (const auto mode : {RoutingMode::smart, RoutingMode::sites}) {
        const RoutingDNSPlan plan(mode, profile);
        EXPECT_EQ(plan.vpnServers, profile);
        EXPECT_EQ(plan.directServers, publicResolvers);
        EXPECT_EQ(plan.systemServers, synthetic);
    }
    const RoutingDNSPlan smartWithoutProfile(RoutingMode::smart, {});
    EXPECT_EQ(smartWithoutProfile.vpnServers, publicResolvers);
}

TEST(RoutingDNSPlanTest, FullModeRoutesProfileServersOnceAndSkipsNames) {
    // Four kinds of entry: an IPv4 address, an IPv6 address, a name and the all-zero address. The
    // name stays a DNS server but gets no route, since a route needs an address.
    const RoutingDNSPlan plan(RoutingMode::full, {"10.8.0.1", "fd00::1", "dns.example.com", "0.0.0.0"});
    EXPECT_EQ(plan.systemServers, (std::vector<std::string>{"10.8.0.1", "fd00::1", "dns.example.com", "0.0.0.0"}));
    auto settings = bothFamilies();
    plan.apply(settings);
    // The whole settings object is compared after a second apply, so a repeated route or any other
    // drift would show.
    const auto once = settings;
    plan.apply(settings);
    EXPECT_EQ(settings, once);

    EXPECT_EQ(settings.ipv4Settings->includedRoutes,
              (std::vector<IPv4Route>{{"0.0.0.0", "0.0.0.0"}, {"10.8.0.1", "255.255.255.255"},
                                      {"0.0.0.0", "255.255.255.255"}}));
    EXPECT_EQ(settings.ipv6Settings->includedRoutes, (std::vector<IPv6Route>{{"::", 0}, {"fd00::1", 128}}));
    ASSERT_TRUE(settings.dnsSettings);
    EXPECT_EQ(settings.dnsSettings->servers, plan.systemServers);
    EXPECT_EQ(settings.dnsSettings->matchDomains, std::vector<std::string>{""});
    EXPECT_EQ(settings.tunnelRemoteAddress, "203.0.113.10");
}

TEST(RoutingDNSPlanTest, FullModeComparesExistingRoutesExactly) {
    auto settings = bothFamilies();
    settings.ipv4Settings->includedRoutes.push_back({"10.8.0.1", "255.255.255.0"});
    settings.ipv6Settings->includedRoutes.push_back({"fd00::1", 64});
    RoutingDNSPlan(RoutingMode::full, {"10.8.0.1", "fd00::1"}).apply(settings);
    EXPECT_EQ(settings.ipv4Settings->includedRoutes.back(), (IPv4Route{"10.8.0.1", "255.255.255.255"}));
    EXPECT_EQ(settings.ipv6Settings->includedRoutes.back(), (IPv6Route{"fd00::1", 128}));
}

TEST(RoutingDNSPlanTest, SyntheticRangesOnceInSmartAndSites) {
    for (const auto mode : {RoutingMode::smart, RoutingMode::sites}) {
        const RoutingDNSPlan plan(mode, {"10.8.0.1"});
        auto settings = bothFamilies();
        plan.apply(settings);
        plan.apply(settings);
        EXPECT_EQ(settings.ipv4Settings->includedRoutes,
                  (std::vector<IPv4Route>{{"0.0.0.0", "0.0.0.0"}, {"198.18.0.0", "255.254.0.0"}}));
        EXPECT_EQ(settings.ipv6Settings->includedRoutes,
                  (std::vector<IPv6Route>{{"::", 0}, {"fd7a:115c:a1e0::", 48}}));
        ASSERT_TRUE(settings.dnsSettings);
        EXPECT_EQ(settings.dnsSettings->servers, std::vector<std::string>{"100.96.0.53"});
        EXPECT_EQ(settings.dnsSettings->matchDomains, std::vector<std::string>{""});
    }
}

TEST(RoutingDNSPlanTest, MissingFamiliesAreSkippedAndDNSAlwaysReplaced) {
    netext::TunnelNetworkSettings v4only("203.0.113.10");
    // IPv4 settings that exist but hold no routes still receive the synthetic range; the absent
    // IPv6 settings are not created.
    v4only.ipv4Settings = netext::IPv4Settings{};
    // An older resolver without match domains, so the comparison below shows that both fields are
    // replaced, not merged.
    v4only.dnsSettings = netext::DNSSettings{{"192.0.2.53"}, std::nullopt};
    RoutingDNSPlan(RoutingMode::smart, {}).apply(v4only);
    EXPECT_FALSE(v4only.ipv6Settings);
    EXPECT_EQ(v4only.ipv4Settings->includedRoutes, (std::vector<IPv4Route>{{"198.18.0.0", "255.254.0.0"}}));
    EXPECT_EQ(v4only.dnsSettings, (netext::DNSSettings{{"100.96.0.53"}, std::vector<std::string>{""}}));

    netext::TunnelNetworkSettings none("203.0.113.10");
    // With no family to hold routes, both server addresses go unrouted, yet the DNS settings are
    // still written.
    RoutingDNSPlan(RoutingMode::full, {"10.8.0.1", "fd00::1"}).apply(none);
    EXPECT_FALSE(none.ipv4Settings);
    EXPECT_FALSE(none.ipv6Settings);
    EXPECT_EQ(none.dnsSettings, (netext::DNSSettings{{"10.8.0.1", "fd00::1"}, std::vector<std::string>{""}}));
}

}  // namespace
}  // namespace zavo

namespace zavo {
namespace {

TEST(RoutingDNSPlanTest, PublicResolversSetting) {
    const std::vector<std::string> defaults{"1.1.1.1", "8.8.8.8"};
    EXPECT_EQ(RoutingDNSPlan::publicResolversFrom(nullptr), defaults);
    EXPECT_EQ(RoutingDNSPlan::publicResolversFrom(""), defaults);
    // Both pieces are blank after trimming, which leaves no resolver and brings the defaults back.
    EXPECT_EQ(RoutingDNSPlan::publicResolversFrom(" , "), defaults);
    EXPECT_EQ(RoutingDNSPlan::publicResolversFrom("192.0.2.53"), std::vector<std::string>{"192.0.2.53"});
    // Splitting at commas gives three pieces; the empty middle one is dropped, the others are
    // trimmed and keep their order.
    EXPECT_EQ(RoutingDNSPlan::publicResolversFrom(" 192.0.2.53 ,,2001:db8::53 "),
              (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
    // Both sides read the same environment, so this holds whether or not the variable is set.
    EXPECT_EQ(RoutingDNSPlan::publicResolvers(),
              RoutingDNSPlan::publicResolversFrom(std::getenv("ZAVO_PUBLIC_RESOLVERS")));
}

}  // namespace
}  // namespace zavo
