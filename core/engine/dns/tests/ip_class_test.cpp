// Address classes that decide which DNS answers are rewritten.
#include <gtest/gtest.h>

#include <vector>

#include "zavo/engine/ip_class.hpp"

namespace zavo::engine {
namespace {

TEST(IPClass, Table) {
    struct Case {
        const char* address;
        bool global, priv, loopback;
    };
    for (const Case& c : std::vector<Case>{
             {"93.184.216.34", true, false, false},
             {"0.0.0.0", false, false, false},
             {"0.1.2.3", false, false, false},
             {"127.0.0.1", false, false, true},
             {"127.255.0.9", false, false, true},
             {"10.0.0.1", true, true, false},
             {"172.16.0.1", true, true, false},
             {"172.31.255.255", true, true, false},
             {"172.32.0.1", true, false, false},
             {"192.168.1.10", true, true, false},
             {"169.254.1.1", false, false, false},
             {"224.0.0.251", false, false, false},
             {"239.255.255.250", false, false, false},
             {"255.255.255.255", false, false, false},
             {"240.0.0.1", true, false, false},
             {"198.18.0.1", true, false, false},
             {"2001:db8::1", true, false, false},
             {"::", false, false, false},
             {"::1", false, false, true},
             {"fe80::1", false, false, false},
             {"febf::1", false, false, false},
             {"fec0::1", true, false, false},
             {"ff02::1", false, false, false},
             {"fc00::1", true, true, false},
             {"fd7a:115c:a1e0::1", true, true, false},
             {"::ffff:127.0.0.1", false, false, true},
             {"::ffff:10.1.2.3", true, true, false},
             {"::ffff:8.8.8.8", true, false, false},
         }) {
        // The result is dereferenced unchecked, so each literal in the table has to parse.
        const auto ip = *net::IPAddress::parse(c.address);
        EXPECT_EQ(isGlobalUnicast(ip), c.global) << c.address;
        EXPECT_EQ(isPrivate(ip), c.priv) << c.address;
        EXPECT_EQ(isLoopback(ip), c.loopback) << c.address;
    }
}

// Both sides are parsed addresses, so equality covers the family as well as the bytes.
TEST(IPClass, UnmapOnlyTouchesMappedAddresses) {
    EXPECT_EQ(unmapIPv4(*net::IPAddress::parse("::ffff:192.0.2.1")), *net::IPAddress::parse("192.0.2.1"));
    // This address ends in the same four bytes as the mapped one but lacks the ffff group before
    // them, so it has to stay IPv6.
    EXPECT_EQ(unmapIPv4(*net::IPAddress::parse("::192.0.2.1")), *net::IPAddress::parse("::192.0.2.1"));
    EXPECT_EQ(unmapIPv4(*net::IPAddress::parse("192.0.2.1")), *net::IPAddress::parse("192.0.2.1"));
}

}  // namespace
}  // namespace zavo::engine
