// Address, prefix and endpoint values: text forms in and out, host-bit
// masking, and the socket address round trip.
#include "zavo/common/ip_address.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace zavo::net {
namespace {

// Accepted text is printed again and compared, so the table shows normalisation too:
// "2001:DB8:0:0::1" comes back in lower case with its zeros compressed. A mapped address stays
// IPv6 here, unlike in Endpoint::fromSockaddr.
TEST(IPAddress, CanonicalTextFormsOnly) {
    struct Case {
        const char* text;
        const char* printed;  // nullptr: refused
    } cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"2001:DB8:0:0::1", "2001:db8::1"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"", nullptr},
        {"192.0.2", nullptr},
        {"192.0.2.256", nullptr},
        {"192.0.2.1 ", nullptr},
        {"fe80::1%eth0", nullptr},  // zones belong to endpoints
        {"2001:db8::1/64", nullptr},
        {"0000:0000:0000:0000:0000:0000:0000:0000:0000:0000", nullptr},  // longer than any address text
    };
    for (const auto& c : cases) {
        const auto a = IPAddress::parse(c.text);
        // Acceptance is checked first; the text is compared only when a value exists and one was
        // expected, so a mismatch is reported without reading an empty optional.
        EXPECT_EQ(a.has_value(), c.printed != nullptr) << c.text;
        if (a && c.printed) {
            EXPECT_EQ(a->toString(), c.printed);
        }
    }
}

TEST(IPPrefix, HostBitsAreMaskedAndLengthsChecked) {
    struct Case {
        const char* text;
        const char* printed;  // nullptr: refused
    } cases[] = {
        {"10.1.2.3/8", "10.0.0.0/8"},
        {"192.0.2.255/25", "192.0.2.128/25"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"2001:db8:ffff::1/33", "2001:db8:8000::/33"},
        {"2001:db8::1/128", "2001:db8::1/128"},
        {"192.0.2.1/33", nullptr},
        {"2001:db8::/129", nullptr},
        {"192.0.2.1/", nullptr},
        {"192.0.2.1/-1", nullptr},
        {"192.0.2.1/0008", nullptr},
        {"192.0.2.1", nullptr},
        {"/8", nullptr},
    };
    for (const auto& c : cases) {
        const auto p = IPPrefix::parse(c.text);
        EXPECT_EQ(p.has_value(), c.printed != nullptr) << c.text;
        if (p && c.printed) {
            EXPECT_EQ(p->toString(), c.printed);
        }
    }
}

TEST(IPPrefix, ContainsOnlyItsOwnFamily) {
    // Dereferenced without a check because the literal is known to parse; the same holds for the
    // other literals here.
    const auto v4 = *IPPrefix::parse("198.51.100.0/24");
    EXPECT_TRUE(v4.contains(*IPAddress::parse("198.51.100.77")));
    EXPECT_FALSE(v4.contains(*IPAddress::parse("198.51.101.1")));
    // The same leading bytes in an IPv6 address are another address.
    EXPECT_FALSE(v4.contains(*IPAddress::parse("c633:6400::1")));
    // A zero length matches every address of its own family, yet still none of the other.
    EXPECT_TRUE(IPPrefix::parse("::/0")->contains(*IPAddress::parse("2001:db8::1")));
    EXPECT_FALSE(IPPrefix::parse("::/0")->contains(*IPAddress::parse("192.0.2.1")));
}

// Host names are refused rather than resolved. The numeric zone in "[fe80::1%7]:1" is taken as it
// stands, so the test needs no interface with that index. An IPv6 address without brackets is
// refused because its port cannot be told from its last group, and a zone on an IPv4 address is
// refused too.
TEST(Endpoint, NumericFormsOnly) {
    struct Case {
        const char* text;
        const char* printed;  // nullptr: refused
    } cases[] = {
        {"203.0.113.10:51820", "203.0.113.10:51820"},
        {"[2001:db8::1]:443", "[2001:db8::1]:443"},
        {"[fe80::1%7]:1", "[fe80::1%7]:1"},
        {"example.com:51820", nullptr},
        {"2001:db8::1:443", nullptr},
        {"203.0.113.10", nullptr},
        {"203.0.113.10:65536", nullptr},
        {"203.0.113.10:", nullptr},
        {"[2001:db8::1]443", nullptr},
        {"203.0.113.10%1:5", nullptr},
    };
    for (const auto& c : cases) {
        const auto e = Endpoint::parse(c.text);
        EXPECT_EQ(e.has_value(), c.printed != nullptr) << c.text;
        if (e && c.printed) {
            EXPECT_EQ(e->toString(), c.printed);
        }
    }
}

TEST(Endpoint, SocketAddressRoundTrip) {
    // One IPv4 endpoint, one IPv6 endpoint without a zone, and one whose zone 7 travels in
    // sin6_scope_id.
    for (const char* text : {"203.0.113.10:51820", "[2001:db8::1]:443", "[fe80::1%7]:1"}) {
        const auto e = *Endpoint::parse(text);
        sockaddr_storage storage{};
        const unsigned length = e.toSockaddr(storage);
        // The returned length must match the family's own structure, not the larger storage.
        EXPECT_EQ(length, e.address.v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) << text;
        EXPECT_EQ(Endpoint::fromSockaddr(storage), e) << text;
    }
    // A peer reached over a dual-stack socket shows up IPv4-mapped: it is
    // the IPv4 endpoint, so it compares equal to the configured one.
    sockaddr_storage storage{};
    auto* mapped = reinterpret_cast<sockaddr_in6*>(&storage);
    mapped->sin6_family = AF_INET6;
    mapped->sin6_port = htons(51820);
    // Ten zero bytes and two of 0xff mark a mapped address; the last four are 203.0.113.10.
    const uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 10};
    std::memcpy(&mapped->sin6_addr, bytes, sizeof bytes);
    EXPECT_EQ(Endpoint::fromSockaddr(storage), *Endpoint::parse("203.0.113.10:51820"));
}

}  // namespace
}  // namespace zavo::net
