/*
 * Pins how CIDRRoute parses, prints, compares and hashes, and which kind and message each
 * RouteValidationError carries. The table of accepted inputs fixes the normal form: host bits
 * cleared, IPv6 in lower case and compressed, the length in plain decimal. The table of refused
 * inputs expects the same invalidCIDR kind for every row. SCOPED_TRACE names the row in which a
 * check failed.
 */
#include "zavo/split_tunnel/cidr_route.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "zavo/split_tunnel/route_validation_error.hpp"

namespace zavo {
namespace {

// The messages are spelled out again here, so a change to the wording in describe() has to be made
// in this table too.
TEST(RouteValidationError, DescriptionsAreTheUserFacingTexts) {
    const struct {
        RouteValidationError error;
        RouteValidationError::Case kind;
        const char* text;
    } cases[] = {
        {RouteValidationError::invalidCIDR(), RouteValidationError::Case::invalidCIDR,
         "Укажите IP-сеть в формате CIDR, например 203.0.113.0/24 или 2001:db8::/32."},
        {RouteValidationError::emptySelection(), RouteValidationError::Case::emptySelection,
         "Добавьте хотя бы одну IP-сеть."},
        {RouteValidationError::tooManyRoutes(), RouteValidationError::Case::tooManyRoutes,
         "Допускается до 256 IP-сетей."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.errorDescription(), c.text);
        EXPECT_STREQ(c.error.what(), c.text);
    }
    EXPECT_EQ(RouteValidationError::invalidCIDR(), RouteValidationError::invalidCIDR());
    EXPECT_FALSE(RouteValidationError::invalidCIDR() == RouteValidationError::tooManyRoutes());
    std::unordered_set<RouteValidationError> set{RouteValidationError::emptySelection(),
                                                 RouteValidationError::emptySelection()};
    // Two equal errors must collapse into one entry, which requires the hash to agree with
    // operator==.
    EXPECT_EQ(set.size(), 1u);
}

TEST(CIDRRouteParse, NormalisesToCanonicalNetwork) {
    const struct {
        const char* input;
        const char* address;
        int length;
    } cases[] = {
        {"  10.1.2.3/8 \n", "10.0.0.0", 8},
        {"192.168.1.77/32", "192.168.1.77", 32},
        {"10.0.0.0/0", "0.0.0.0", 0},
        {"10.1.2.3/+8", "10.0.0.0", 8},
        {"10.1.2.3/-0", "0.0.0.0", 0},
        {"10.1.2.3/008", "10.0.0.0", 8},
        {"10.255.255.255/9", "10.128.0.0", 9},
        {"172.31.255.255/12", "172.16.0.0", 12},
        {"203.0.113.200/25", "203.0.113.128", 25},
        {"\xC2\xA0\t203.0.113.9/24\xE2\x80\xA8", "203.0.113.0", 24},  // NBSP, LINE SEPARATOR
        {"2001:DB8::1/32", "2001:db8::", 32},
        {"2001:db8:0:0:1:0:0:1/128", "2001:db8::1:0:0:1", 128},
        {"2001:0db8:0000:0000:0000:0000:0000:0001/64", "2001:db8::", 64},
        {"fdff:ffff::1/7", "fc00::", 7},
        {"fe80::1/10", "fe80::", 10},
        {"febf:ffff::/10", "fe80::", 10},
        {"::/0", "::", 0},
        {"::1/128", "::1", 128},
        {"2001:db8::ffff/127", "2001:db8::fffe", 127},
        {"::ffff:192.0.2.1/128", "::ffff:192.0.2.1", 128},
        {"::ffff:192.0.2.255/120", "::ffff:192.0.2.0", 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        CIDRRoute route;
        // Stops the test on a throw, since route would still hold its initial value and the checks
        // below would say nothing.
        ASSERT_NO_THROW(route = CIDRRoute::parse(c.input));
        EXPECT_EQ(route.address, c.address);
        EXPECT_EQ(route.prefixLength, c.length);
        // Parsing the normal form must change nothing, or validating a policy twice could give
        // different routes.
        EXPECT_EQ(CIDRRoute::parse(route.description()), route);
    }
}

TEST(CIDRRouteParse, RefusesMalformedText) {
    // White space is trimmed only at the ends, so a space beside the slash is refused. Leading
    // zeros are allowed in the length but not in an octet. The last literal is split in two
    // because a hex escape would otherwise swallow the digits that follow it.
    const char* cases[] = {
        "",
        "   ",
        "10.0.0.0",             // no slash
        "10.0.0.0/",            // empty length
        "/8",                   // empty address
        "10.0.0.0/8/8",         // two slashes
        "10.0.0.0/33",
        "::/129",
        "10.0.0.0/-1",
        "10.0.0.0/64",          // IPv4 family decided by the missing colon
        "10.0.0.0/+-8",
        "10.0.0.0/8a",
        "10.0.0.0/0x8",
        "10.0.0.0/ 8",
        "10.0.0.0 /8",
        "10.0.0.0/99999999999999999999",
        "fe80::1%en0/64",       // zone suffix
        "010.0.0.0/8",          // leading zero in an octet
        "10.0.0/8",             // three octets
        "256.0.0.0/8",
        "1.2.3.4.5/8",
        "1::2::3/64",
        "12345::/64",
        "g::/16",
        "::1.2.3.4.5/128",
        "1.2.3.4:/24",          // colon makes it IPv6, which it is not
        "10.0.0.0\n/8",
        "\xFF" "10.0.0.0/8",
    };
    for (const char* input : cases) {
        SCOPED_TRACE(input);
        try {
            CIDRRoute::parse(input);
            // Reached only if parse() returned; an exception of another type is not caught here
            // and fails the test as well.
            ADD_FAILURE() << "parsed";
        } catch (const RouteValidationError& error) {
            EXPECT_EQ(error.kind(), RouteValidationError::Case::invalidCIDR);
        }
    }
}

TEST(CIDRRoute, TextFormConstantsAndLocalNetworks) {
    EXPECT_EQ((CIDRRoute{"2001:db8::", 32}.description()), "2001:db8::/32");
    EXPECT_EQ(CIDRRoute::defaultIPv4, "0.0.0.0");
    EXPECT_EQ(CIDRRoute::defaultIPv6, "::");

    std::vector<std::string> local;
    for (const auto& route : CIDRRoute::commonLocalNetworks()) local.push_back(route.description());
    EXPECT_EQ(local, (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                                               "fc00::/7", "fe80::/10"}));
    // The built-in networks must already be in normal form, or a parsed user route for the same
    // network would not be recognised as a repeat when routes are compiled.
    for (const auto& route : CIDRRoute::commonLocalNetworks()) {
        EXPECT_EQ(CIDRRoute::parse(route.description()), route);
    }
}

TEST(CIDRRoute, EqualityAndHashCoverBothFields) {
    const CIDRRoute a{"10.0.0.0", 8};
    // The outer parentheses keep the commas inside the braces from being read as separators of
    // macro arguments.
    EXPECT_EQ(a, (CIDRRoute{"10.0.0.0", 8}));
    EXPECT_NE(a, (CIDRRoute{"10.0.0.0", 9}));
    EXPECT_NE(a, (CIDRRoute{"10.0.0.00", 8}));  // exact text, not address value
    std::unordered_set<CIDRRoute> set{a, CIDRRoute{"10.0.0.0", 8}, CIDRRoute{"10.0.0.0", 16}};
    // The /16 has the same address text as the other two, so the length alone must keep it apart.
    EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace zavo
