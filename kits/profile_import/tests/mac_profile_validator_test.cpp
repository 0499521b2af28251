/*
 * Checks which profiles MacProfileValidator lets through, mostly by changing one thing in a
 * profile known to be good. Each table row pairs an Edit with the expected Outcome; the loop
 * parses a new sample, applies the edit and passes the result to validateOutcome, which turns a
 * thrown error into a comparable value. Edits change the parsed maps, not the text, so they can
 * build states the parser itself refuses, such as a profile without peers. They must use
 * lower-case keys, as the parser stores them.
 */
#include "zavo/profile_import/mac_profile_validator.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "profile_fixtures.hpp"
#include "zavo/split_tunnel/route_validation_error.hpp"

namespace zavo {
namespace {

using Section = AWGQuickConfiguration::Section;
using Edit = std::function<void(AWGQuickConfiguration&)>;

// What validate() did: nothing, the profile error, or the CIDR parser's error.
using Outcome = std::variant<std::monostate, MacProfileError, RouteValidationError>;

// std::monostate stands for a return without an exception. Other exception types are not caught
// and fail the test.
Outcome validateOutcome(const AWGQuickConfiguration& configuration) {
    try {
        MacProfileValidator::validate(configuration);
    } catch (const MacProfileError& error) {
        return error;
    } catch (const RouteValidationError& error) {
        return error;
    }
    return std::monostate{};
}

AWGQuickConfiguration sample() { return AWGQuickConfigParser::parse(testing::sampleProfile()); }

// The edit runs long after this function has returned, so it holds copies of both strings;
// references would dangle. Assigning replaces the old value, where the parser would join a
// repeated address or DNS line.
Edit setInterface(std::string key, std::string value) {
    return [=](AWGQuickConfiguration& c) { c.interface[key] = value; };
}
Edit removeInterface(std::string key) {
    return [=](AWGQuickConfiguration& c) { c.interface.erase(key); };
}
Edit setPeer(std::string key, std::string value) {
    // at(0) throws if there is no peer, while [key] adds a key that is not there yet.
    return [=](AWGQuickConfiguration& c) { c.peers.at(0)[key] = value; };
}

// The two failures are kept apart: "refused" is the validator's own verdict, "notCIDR" comes from
// an address or allowed IP that cannot be parsed.
const Outcome passes = std::monostate{};
const Outcome refused = MacProfileError::unsupportedProfile();
const Outcome notCIDR = RouteValidationError::invalidCIDR();

// Rows next to each other mark the limits: MTU from 1280 to 9000, endpoint port from 1 to 65535,
// while listen port 0 passes. All addresses are parsed even after an IPv4 one is found, so a bad
// second entry still fails. For DNS, one IP address among host names is enough. Numbers are
// decimal with an optional sign, so "+1420" and "-0" pass but "0x10" does not.
TEST(MacProfileValidator, DecidesWhetherThisEditionCanRunTheProfile) {
    const struct {
        const char* name;
        Edit edit;
        Outcome expected;
    } cases[] = {
        {"the sample profile", [](AWGQuickConfiguration&) {}, passes},
        {"two peers", [](AWGQuickConfiguration& c) { c.peers.push_back(c.peers.at(0)); }, refused},
        {"no peer", [](AWGQuickConfiguration& c) { c.peers.clear(); }, refused},
        {"no address", removeInterface("address"), refused},
        {"only separators as addresses", setInterface("address", " , ,"), refused},
        {"only an IPv6 address", setInterface("address", "fd00::2/128"), refused},
        {"IPv6 and IPv4 addresses", setInterface("address", "fd00::2/128, 10.8.0.2/24"), passes},
        {"address that is not CIDR", setInterface("address", "10.8.0.300/32"), notCIDR},
        {"address without a length", setInterface("address", "10.8.0.2"), notCIDR},
        {"bad second address after an IPv4 one", setInterface("address", "10.8.0.2/32,fd00::2"), notCIDR},
        {"IPv6-only refusal comes before allowed IPs",
         [](AWGQuickConfiguration& c) {
             // Both values are bad. Had the allowed IPs been parsed first, the outcome would be
             // notCIDR.
             c.interface["address"] = "fd00::2/128";
             c.peers.at(0)["allowedips"] = "nonsense";
         },
         refused},
        {"no allowed IPs", [](AWGQuickConfiguration& c) { c.peers.at(0).erase("allowedips"); }, refused},
        {"allowed IPs that are not CIDR", setPeer("allowedips", "0.0.0.0/0, 2001:db8::/129"), notCIDR},
        {"CIDR error comes before the DNS rule",
         [](AWGQuickConfiguration& c) {
             c.interface.erase("dns");
             c.peers.at(0)["allowedips"] = "0.0.0.0";
         },
         notCIDR},
        {"no DNS", removeInterface("dns"), refused},
        {"empty DNS", setInterface("dns", ""), refused},
        {"DNS only host names", setInterface("dns", "dns.example.net, resolver.example"), refused},
        {"DNS host name then IPv4", setInterface("dns", "dns.example.net,9.9.9.9"), passes},
        {"DNS IPv6 only", setInterface("dns", "2606:4700:4700::1111"), passes},
        {"DNS with a prefix is not an address", setInterface("dns", "1.1.1.1/32"), refused},
        {"IPv4 endpoint", setPeer("endpoint", "203.0.113.7:51820"), passes},
        {"bracketed IPv6 endpoint", setPeer("endpoint", "[2001:db8::7]:443"), passes},
        {"endpoint without port", setPeer("endpoint", "vpn.example.net"), refused},
        {"endpoint with an empty port", setPeer("endpoint", "vpn.example.net:"), refused},
        {"endpoint with port 0", setPeer("endpoint", "vpn.example.net:0"), refused},
        {"endpoint with port 65535", setPeer("endpoint", "vpn.example.net:65535"), passes},
        {"endpoint with port 65536", setPeer("endpoint", "vpn.example.net:65536"), refused},
        {"endpoint with a user", setPeer("endpoint", "user@vpn.example.net:1"), refused},
        {"endpoint with a path", setPeer("endpoint", "vpn.example.net:1/x"), refused},
        {"endpoint with a bare slash", setPeer("endpoint", "vpn.example.net:1/"), refused},
        {"endpoint with a query", setPeer("endpoint", "vpn.example.net:1?a"), refused},
        {"endpoint with a fragment", setPeer("endpoint", "vpn.example.net:1#"), refused},
        {"endpoint with only a port", setPeer("endpoint", ":51820"), refused},
        {"endpoint with white space", setPeer("endpoint", "vpn.example.net:1\xC2\xA0"), refused},
        {"unbracketed IPv6 endpoint", setPeer("endpoint", "2001:db8::7:443"), refused},
        {"no endpoint", [](AWGQuickConfiguration& c) { c.peers.at(0).erase("endpoint"); }, refused},
        {"MTU 1280", setInterface("mtu", "1280"), passes},
        {"MTU 1279", setInterface("mtu", "1279"), refused},
        {"MTU with a plus sign", setInterface("mtu", "+1420"), passes},
        {"MTU 9000", setInterface("mtu", "9000"), passes},
        {"MTU 9001: no tunnel could start with it", setInterface("mtu", "9001"), refused},
        {"MTU above 65535", setInterface("mtu", "70000"), refused},
        {"empty MTU", setInterface("mtu", ""), refused},
        {"listen port 70000", setInterface("listenport", "70000"), refused},
        {"listen port 0", setInterface("listenport", "0"), passes},
        {"negative junk count", setInterface("jc", "-1"), refused},
        {"minus zero", setInterface("jmin", "-0"), passes},
        {"S4 at 65535", setInterface("s4", "65535"), passes},
        {"S3 not a number", setInterface("s3", "12a"), refused},
        {"S1 in hexadecimal", setInterface("s1", "0x10"), refused},
        {"huge H1 is not checked", setInterface("h1", "4294967295"), passes},
    };
    for (const auto& c : cases) {
        // A new sample for each row, because edits change it in place and would otherwise add up.
        auto configuration = sample();
        c.edit(configuration);
        // Compares the kind of outcome as well as its value, so the wrong type of error fails too.
        EXPECT_EQ(validateOutcome(configuration), c.expected) << c.name;
    }
}

TEST(MacProfileValidator, ListRuleTrimsAndDropsEmptyPieces) {
    // The commas cut this into six pieces; three are blank or empty at the start and middle, one
    // is empty at the end, and two addresses remain. The no-break space counts as a blank.
    const Section section{{"dns", " ,1.1.1.1 ,, \xC2\xA0 ,8.8.8.8,"}};
    EXPECT_EQ(MacProfileValidator::list(section, "dns"), (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
    // A missing key gives an empty list instead of an exception, the same result as a value made
    // only of separators.
    EXPECT_TRUE(MacProfileValidator::list(section, "address").empty());
}

}  // namespace
}  // namespace zavo
