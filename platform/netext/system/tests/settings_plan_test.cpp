/*
 * Checks how tunnel settings become a plan of addresses, routes, policy rules and DNS, before
 * anything is applied. Three tests start from fullSettings(), and planSettings() gets the settings
 * with an interface index and a string for the error. Routes and rules that come back are turned
 * into text with entry() and key(), so an expectation reads like a line of routing configuration
 * and its order counts. Refused settings give no plan, and the reason is then in the error string.
 */
#include "zavo/netext/system/settings_plan.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"

namespace zavo::netext::system {
namespace {

using testing::key;

TEST(PrefixLengthOfMask, ContiguousMasksOnly) {
    const struct {
        const char* mask;
        // Empty for a refused mask, which must stay distinct from 0, the valid length of 0.0.0.0.
        std::optional<int> length;
    } cases[] = {
        {"255.255.255.255", 32}, {"255.255.255.0", 24}, {"255.255.240.0", 20}, {"128.0.0.0", 1},
        {"0.0.0.0", 0},          {"255.0.255.0", std::nullopt},            {"255.255.255.1", std::nullopt},
        {"24", std::nullopt},    {"::", std::nullopt},                     {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(prefixLengthOfMask(c.mask), c.length) << c.mask;
}

// Valid as it stands, so a test that breaks one field knows that this field caused the refusal. It
// also holds two awkward routes: an exclusion that repeats an inclusion, and one with host bits.
TunnelNetworkSettings fullSettings() {
    TunnelNetworkSettings s("203.0.113.10");
    IPv4Settings v4;
    v4.addresses = {"192.0.2.2"};
    v4.subnetMasks = {"255.255.255.0"};
    v4.includedRoutes = {{"0.0.0.0", "0.0.0.0"}, {"198.51.100.0", "255.255.255.0"}};
    v4.excludedRoutes = {{"198.51.100.0", "255.255.255.0"}, {"192.168.7.9", "255.255.0.0"}};
    s.ipv4Settings = v4;
    IPv6Settings v6;
    v6.addresses = {"2001:db8::2"};
    v6.networkPrefixLengths = {64};
    s.ipv6Settings = v6;  // no included IPv6 route
    s.mtu = 1280;
    return s;
}

std::vector<std::string> routeKeys(const SettingsPlan& plan) {
    std::vector<std::string> out;
    for (const auto& r : plan.routes) out.push_back(key(r.entry()));
    return out;
}

// An exclusion becomes a throw route: it ends the lookup in table 31350, and the kernel goes on to
// the next rule. Preference 31340 is tried before 31350, so marked packets to the remote address
// find the main table 254, while unmarked ones enter the tunnel's table.
TEST(PlanSettings, RoutesRulesAndAddresses) {
    std::string error;
    auto plan = planSettings(fullSettings(), 7, error);
    ASSERT_TRUE(plan) << error;
    EXPECT_EQ(plan->mtu, 1280u);
    ASSERT_EQ(plan->addresses.size(), 2u);
    EXPECT_EQ(key(plan->addresses[0].address), "192.0.2.2/24");
    EXPECT_EQ(key(plan->addresses[1].address), "2001:db8::2/64");
    // The excluded route of the same prefix replaces the included one; host
    // bits of a route are dropped.
    EXPECT_EQ(routeKeys(*plan), (std::vector<std::string>{"route table 31350 0.0.0.0/0 dev 7",
                                                          "route table 31350 throw 198.51.100.0/24",
                                                          "route table 31350 throw 192.168.0.0/16"}));
    std::vector<std::string> rules;
    for (const auto& r : plan->rules) rules.push_back(key(r.entry()));
    // No IPv6 rule: nothing of IPv6 is routed into the tunnel.
    EXPECT_EQ(rules, (std::vector<std::string>{"rule 4 pref 31340 fwmark 2054553601 to 203.0.113.10/32 table 254",
                                               "rule 4 pref 31350 not fwmark 2054553601 table 31350"}));
    EXPECT_FALSE(plan->dns);
}

// A TUN that could not be given IPv6 (a read-only /proc/sys) must not let
// IPv6 meant for the tunnel go around it: the routes become unreachable in
// our table, exceptions still leave directly. Only a kernel without IPv6 at
// all leaves IPv6 out.
TEST(PlanSettings, IPv6ThatTheTunCannotCarryIsBlockedNotBypassed) {
    auto s = fullSettings();
    // An IPv6 remote moves the rule for marked packets to family 6 with a /128, so the cases can
    // show that it stays when the TUN is blocked and goes when IPv6 is unsupported.
    s.tunnelRemoteAddress = "2001:db8::10";
    s.ipv6Settings->includedRoutes = {{"::", 0}};
    s.ipv6Settings->excludedRoutes = {{"2001:db8:1::", 48}};
    struct Case {
        IPv6OnTun ipv6;
        std::vector<std::string> v6Routes;
        std::vector<std::string> rules;
        bool v6Address;
    };
    const Case cases[] = {
        {IPv6OnTun::carried,
         {"route table 31350 ::/0 dev 7", "route table 31350 throw 2001:db8:1::/48"},
         {"rule 6 pref 31340 fwmark 2054553601 to 2001:db8::10/128 table 254",
          "rule 4 pref 31350 not fwmark 2054553601 table 31350", "rule 6 pref 31350 not fwmark 2054553601 table 31350"},
         true},
        {IPv6OnTun::blocked,
         {"route table 31350 unreachable ::/0", "route table 31350 throw 2001:db8:1::/48"},
         {"rule 6 pref 31340 fwmark 2054553601 to 2001:db8::10/128 table 254",
          "rule 4 pref 31350 not fwmark 2054553601 table 31350", "rule 6 pref 31350 not fwmark 2054553601 table 31350"},
         false},
        {IPv6OnTun::unsupported, {}, {"rule 4 pref 31350 not fwmark 2054553601 table 31350"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ipv6));
        std::string error;
        auto plan = planSettings(s, 7, error, c.ipv6);
        ASSERT_TRUE(plan) << error;
        bool v6Address = false;
        for (const auto& a : plan->addresses) v6Address = v6Address || a.address.address.family == AF_INET6;
        EXPECT_EQ(v6Address, c.v6Address);
        std::vector<std::string> v6Routes;
        for (const auto& r : plan->routes) {
            // The IPv4 routes of the baseline are left out here, while the rules below are
            // compared for both families.
            if (r.destination.address.family == AF_INET6) v6Routes.push_back(key(r.entry()));
        }
        EXPECT_EQ(v6Routes, c.v6Routes);
        std::vector<std::string> rules;
        for (const auto& r : plan->rules) rules.push_back(key(r.entry()));
        EXPECT_EQ(rules, c.rules);
        // Invalid IPv6 settings are refused even where IPv6 would be dropped from the plan, so the
        // error does not depend on the machine.
        auto bad = s;
        bad.ipv6Settings->addresses[0] = "nonsense";
        EXPECT_FALSE(planSettings(bad, 7, error, c.ipv6)) << "validated whatever the TUN can do";
    }
}

TEST(PlanSettings, DNSDomains) {
    const struct {
        std::optional<std::vector<std::string>> matchDomains;
        bool everyDomain;
        std::vector<std::string> domains;
    } cases[] = {
        {std::nullopt, true, {}},
        {std::vector<std::string>{""}, true, {}},
        {std::vector<std::string>{"example.com", ""}, true, {}},
        {std::vector<std::string>{"example.com", "corp.example.net."}, false, {"example.com", "corp.example.net"}},
        {std::vector<std::string>{}, false, {}},
    };
    for (const auto& c : cases) {
        TunnelNetworkSettings s("203.0.113.10");
        s.dnsSettings = DNSSettings{{"192.0.2.53", "2001:db8::53", "192.0.2.53"}, c.matchDomains};
        std::string error;
        auto plan = planSettings(s, 3, error);
        ASSERT_TRUE(plan && plan->dns) << error;
        EXPECT_EQ(plan->dns->servers.size(), 2u);
        EXPECT_EQ(plan->dns->everyDomain, c.everyDomain);
        EXPECT_EQ(plan->dns->domains, c.domains);
        // For every domain the link gets the single root domain marked for routing; otherwise one
        // entry per listed domain, hence none for an empty list.
        const auto linkDomains = resolvedDomains(*plan->dns);
        if (c.everyDomain) EXPECT_EQ(linkDomains, (std::vector<LinkDomain>{{".", true}}));
        else EXPECT_EQ(linkDomains.size(), c.domains.size());
    }
}

// Each row spoils one field of the valid baseline. A server text with a line break would add a
// nameserver line of its own to a resolver file, and a remote given by name is refused because the
// rule for it needs an address.
TEST(PlanSettings, RefusesWhatItCannotUse) {
    const struct {
        const char* what;
        std::function<void(TunnelNetworkSettings&)> change;
        const char* error;
    } cases[] = {
        {"bad address", [](auto& s) { s.ipv4Settings->addresses[0] = "192.0.2.300"; }, "invalid IPv4 address"},
        {"IPv6 text as IPv4", [](auto& s) { s.ipv4Settings->addresses[0] = "2001:db8::1"; }, "invalid IPv4 address"},
        {"mask with a hole", [](auto& s) { s.ipv4Settings->subnetMasks[0] = "255.0.255.0"; }, "invalid IPv4 address"},
        {"masks missing", [](auto& s) { s.ipv4Settings->subnetMasks.clear(); }, "differ in number"},
        {"route mask", [](auto& s) { s.ipv4Settings->includedRoutes[0].destinationSubnetMask = "x"; }, "invalid IPv4 route"},
        {"IPv6 prefix 129", [](auto& s) { s.ipv6Settings->networkPrefixLengths[0] = 129; }, "invalid IPv6 address"},
        {"IPv6 route -1", [](auto& s) { s.ipv6Settings->includedRoutes = {{"::", -1}}; }, "invalid IPv6 route"},
        {"remote name", [](auto& s) { s.tunnelRemoteAddress = "vpn.example.com"; }, "is not an IP address"},
        {"MTU", [](auto& s) { s.mtu = 100; }, "unusable MTU"},
        {"DNS server", [](auto& s) { s.dnsSettings = DNSSettings{{"192.0.2.53\nnameserver 8.8.8.8"}, std::nullopt}; },
         "invalid DNS server"},
        {"domain", [](auto& s) { s.dnsSettings = DNSSettings{{"192.0.2.53"}, std::vector<std::string>{"a b"}}; },
         "invalid match domain"},
    };
    for (const auto& c : cases) {
        auto s = fullSettings();
        c.change(s);
        std::string error;
        EXPECT_FALSE(planSettings(s, 1, error)) << c.what;
        // Without this check a row could pass because some other field was refused.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

}  // namespace
}  // namespace zavo::netext::system
