/*
 * Checks which addresses a set built from textual prefixes contains, how it merges equal rules and
 * that one malformed text rejects the whole list. Hand-written tables pin the borders. A
 * randomised test then keeps each rule twice, as text for the set and as a prefix for a plain
 * scan, and both must agree on each probe. Both sides treat an IPv4-mapped IPv6 address as the
 * IPv4 address inside it.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <random>
#include <string>
#include <vector>

#include "zavo/engine/policy.hpp"
#include "zavo/engine/prefix_set.hpp"

namespace zavo::engine {
namespace {

// EXPECT_TRUE records a bad literal without stopping the test, so value_or supplies an address to
// go on with instead of reading an empty result.
net::IPAddress ip(std::string_view text) {
    auto address = net::IPAddress::parse(text);
    EXPECT_TRUE(address) << text;
    return address.value_or(net::IPAddress{});
}

prefixSet setOf(std::vector<std::string> list) {
    return newPrefixSet(list);
}

struct MembershipCase {
    std::vector<std::string> rules;
    const char* address;
    bool contained;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MembershipCase.
void PrintTo(const MembershipCase& c, std::ostream* os) {
    *os << c.address << (c.contained ? " in" : " not in");
    for (const auto& rule : c.rules)
        *os << " " << rule;
}

class PrefixMembershipTest : public testing::TestWithParam<MembershipCase> {};

TEST_P(PrefixMembershipTest, Contains) {
    const auto& c = GetParam();
    EXPECT_EQ(setOf(c.rules).contains(ip(c.address)), c.contained) << c.address;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrefixMembershipTest,
    testing::Values(
        // Host bits of a rule are cleared on insertion.
        MembershipCase{{"10.1.2.3/8"}, "10.200.0.1", true}, MembershipCase{{"10.1.2.3/8"}, "11.0.0.1", false},
        MembershipCase{{"192.0.2.129/25"}, "192.0.2.200", true},
        MembershipCase{{"192.0.2.129/25"}, "192.0.2.127", false},
        MembershipCase{{"192.0.2.7/32"}, "192.0.2.7", true},
        MembershipCase{{"192.0.2.7/32"}, "192.0.2.6", false},
        MembershipCase{{"0.0.0.0/0"}, "255.255.255.255", true},
        MembershipCase{{"0.0.0.0/0"}, "2001:db8::1", false}, MembershipCase{{"::/0"}, "2001:db8::1", true},
        MembershipCase{{"::/0"}, "192.0.2.1", false}, MembershipCase{{"::/0"}, "::ffff:192.0.2.1", false},
        // A mapped address is the IPv4 address.
        MembershipCase{{"10.0.0.0/8"}, "::ffff:10.0.0.1", true},
        MembershipCase{{"10.0.0.0/8"}, "::ffff:11.0.0.1", false},
        MembershipCase{{"10.0.0.0/8"}, "::10.0.0.1", false},  // compatible form is not mapped
        // A mapped rule stays an IPv6 rule, which no address reaches any more.
        MembershipCase{{"::ffff:10.0.0.0/104"}, "::ffff:10.0.0.1", false},
        MembershipCase{{"::ffff:10.0.0.0/104"}, "10.0.0.1", false},
        MembershipCase{{"2001:db8:ffff::1/33"}, "2001:db8:8000::", true},
        MembershipCase{{"2001:db8:ffff::1/33"}, "2001:db8:7fff::", false},
        MembershipCase{{"2001:db8::1/127"}, "2001:db8::", true},
        MembershipCase{{"2001:db8::1/127"}, "2001:db8::2", false},
        MembershipCase{{"2001:db8::/64", "2001:db8:0:0:8000::/65"}, "2001:db8::1", true},
        MembershipCase{{"2001:db8::ab/128"}, "2001:db8::ab", true},
        MembershipCase{{"2001:db8::ab/128"}, "2001:db8::ac", false},
        MembershipCase{{"2001:db8::/96", "198.51.100.0/24"}, "2001:db8::c633:6401", true},
        // Lengths at and just below the gates of 16 (IPv4) and 32 (IPv6) bits.
        MembershipCase{{"10.1.0.0/16"}, "10.1.255.255", true},
        MembershipCase{{"10.1.0.0/16"}, "10.2.0.0", false},
        MembershipCase{{"10.0.0.0/15", "192.0.2.0/24"}, "10.1.2.3", true},
        MembershipCase{{"2001:db8::/32"}, "2001:db8:ffff::1", true},
        MembershipCase{{"2001:db8::/31"}, "2001:db9::1", true},
        MembershipCase{{"2001:db8::/33", "10.0.0.0/8"}, "2001:db9::1", false},
        MembershipCase{{}, "10.0.0.1", false}));

TEST(PrefixSetTest, InvalidAddressIsNeverContained) {
    // With both families covered entirely, an empty optional is the one thing left to refuse. The
    // all-zero addresses below must not be taken for it.
    const prefixSet set = setOf({"0.0.0.0/0", "::/0"});
    EXPECT_FALSE(set.contains(std::optional<net::IPAddress>{}));
    EXPECT_TRUE(set.contains(std::optional<net::IPAddress>{ip("0.0.0.0")}));
    EXPECT_TRUE(set.contains(std::optional<net::IPAddress>{ip("::")}));
}

TEST(PrefixSetTest, RulesMaskingToOnePrefixAreOneEntry) {
    EXPECT_EQ(setOf({"10.1.2.3/8", "10.0.0.0/8", "10.9.9.9/8", "10.0.0.0/9"}).size(), 2u);
    EXPECT_EQ(setOf({"2001:db8::1/32", "2001:db8:1::/32"}).size(), 1u);
}

class InvalidPrefixTest : public testing::TestWithParam<const char*> {};

TEST_P(InvalidPrefixTest, FailsTheWholeSet) {
    // The valid rule comes first, so the test shows that it does not survive a bad one after it.
    const std::vector<std::string> list{"10.0.0.0/8", GetParam()};
    try {
        newPrefixSet(list);
        // Reached only when nothing was thrown; without it, an accepted text would pass the test
        // unnoticed.
        ADD_FAILURE() << GetParam();
    } catch (const PolicyError& error) {
        EXPECT_EQ(error.errorDescription(), "invalid IP routing rule");
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, InvalidPrefixTest,
                         testing::Values("", "10.0.0.0", "10.0.0.0/", "/8", "10.0.0.0/33", "::/129",
                                         "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/08", "10.0.0.0/0008",
                                         "10.0.0.0/8/8", " 10.0.0.0/8", "10.0.0.0/8 ", "010.0.0.0/8",
                                         "10.0.0/8", "fe80::1%eth0/64", "[2001:db8::]/32", "2001:db8::/3x",
                                         "example.test/8", "10.0.0.0/1e1"));

// Reference for the randomised test: every stored rule checked one by one.
bool containsByScan(const std::vector<net::IPPrefix>& rules, net::IPAddress address) {
    // An IPv4 address starts as not mapped and skips the loop, which wants ten zero bytes and then
    // two of 0xFF.
    bool mapped = address.v6;
    for (std::size_t i = 0; i < 12 && mapped; ++i) {
        mapped = address.bytes[i] == (i < 10 ? 0 : 0xFF);
    }
    if (mapped) {
        net::IPAddress v4;
        std::copy(address.bytes.begin() + 12, address.bytes.end(), v4.bytes.begin());
        address = v4;
    }
    for (const auto& rule : rules) {
        if (rule.contains(address))
            return true;
    }
    return false;
}

TEST(PrefixSetTest, AgreesWithScanningEveryRule) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937_64 random(20240601);
    for (int round = 0; round < 40; ++round) {
        std::vector<std::string> texts;
        std::vector<net::IPPrefix> rules;
        const int count = 1 + static_cast<int>(random() % 60);
        for (int i = 0; i < count; ++i) {
            net::IPAddress a;
            a.v6 = random() % 2 == 0;
            // Few distinct top bytes so that random addresses hit rules often.
            for (std::size_t b = 0; b < a.length(); ++b)
                a.bytes[b] = static_cast<uint8_t>(random() % 4);
            // About a quarter of the IPv6 rules take the mapped form, to prove that they do not
            // catch mapped probes.
            if (a.v6 && random() % 4 == 0) {
                a.bytes.fill(0);
                a.bytes[10] = a.bytes[11] = 0xFF;
            }
            // The extra 1 makes the full length possible: 0 to 32 for IPv4, 0 to 128 for IPv6.
            const auto length = static_cast<uint8_t>(random() % (a.length() * 8 + 1));
            const auto prefix = net::IPPrefix::make(a, length);
            rules.push_back(prefix);
            // The text keeps the host bits of the address, so the set has to mask them itself.
            texts.push_back(a.toString() + "/" + std::to_string(length));
        }
        const prefixSet set = newPrefixSet(texts);
        for (int probe = 0; probe < 400; ++probe) {
            net::IPAddress a;
            a.v6 = random() % 2 == 0;
            for (std::size_t b = 0; b < a.length(); ++b)
                a.bytes[b] = static_cast<uint8_t>(random() % 4);
            // Mapped probes keep their last four random bytes, small values that can hit the IPv4
            // rules once unwrapped.
            if (a.v6 && random() % 3 == 0) {
                std::fill(a.bytes.begin(), a.bytes.begin() + 10, 0);
                a.bytes[10] = a.bytes[11] = 0xFF;
            }
            ASSERT_EQ(set.contains(a), containsByScan(rules, a)) << a.toString();
        }
    }
}

}  // namespace
}  // namespace zavo::engine
