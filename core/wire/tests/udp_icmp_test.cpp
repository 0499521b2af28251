/*
 * Exercises the UDP and ICMP echo code with reference packets and small hand-made datagrams. A
 * reference packet passes the IP header's check, then the UDP or ICMP check on its payload, then a
 * parse that verifies the checksum, with a pseudo header for UDP and ICMPv6 but none for ICMPv4.
 * Emitting the parsed repr must give back the original bytes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "packets.hpp"
#include "zavo/wire/icmp.hpp"
#include "zavo/wire/ipv4.hpp"
#include "zavo/wire/ipv6.hpp"
#include "zavo/wire/udp.hpp"

namespace zavo::wire {
namespace {

using test::fromHex;

// Over IPv6 both the UDP and the ICMPv6 checksum cover the addresses, so they are taken from the
// packet under test.
PseudoHeader pseudoOf(const IPv6Header& h) { return PseudoHeader::v6(h.source(), h.destination()); }

TEST(UDP, ParsesKnownIPv6DatagramAndEmitsItByteForByte) {
    const auto packet = fromHex(test::kIPv6Udp);
    const auto ip = IPv6Header::check(packet);
    ASSERT_TRUE(ip);
    const auto header = UDPHeader::check(ip->payload());
    ASSERT_TRUE(header);
    const auto repr = UDPRepr::parse(*header, pseudoOf(*ip));
    ASSERT_TRUE(repr);
    EXPECT_EQ(repr->sourcePort, 5353);
    EXPECT_EQ(repr->destinationPort, 53);
    EXPECT_EQ(std::string(repr->payload.begin(), repr->payload.end()), "hello, world");

    std::vector<uint8_t> out(repr->bufferLength());
    ASSERT_TRUE(repr->emit(out, pseudoOf(*ip)));
    // The fixed IPv6 header is 40 bytes, and no extension header follows it in this packet.
    EXPECT_EQ(out, std::vector<uint8_t>(packet.begin() + 40, packet.end()));
}

TEST(UDP, LengthFieldMustFitTheBuffer) {
    // The length field in bytes 4 and 5 says 10, 8 of header and 2 of payload, while the buffer
    // holds 11.
    std::vector<uint8_t> d{0, 1, 0, 2, 0, 10, 0, 0, 'a', 'b', 'c'};
    const auto header = UDPHeader::check(d);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->payload().size(), 2u);  // the trailing byte is not the datagram's
    // 0 and 7 are shorter than the header, and 12 runs one byte past the buffer.
    for (uint8_t length : {0, 7, 12}) {
        d[5] = length;
        EXPECT_FALSE(UDPHeader::check(d)) << int(length);
    }
    EXPECT_FALSE(UDPHeader::check(Bytes(d).first(7)));
}

TEST(UDP, ZeroChecksumMeansNoneOnlyOverIPv4) {
    std::vector<uint8_t> d{0, 1, 0, 2, 0, 9, 0, 0, 'x'};
    const auto header = UDPHeader::check(d);
    const IPv4Address a{10, 0, 0, 1}, b{10, 0, 0, 2};
    EXPECT_TRUE(UDPRepr::parse(*header, PseudoHeader::v4(a, b)));
    // The same bytes are refused here because a zero checksum field is accepted only when the
    // pseudo header is not IPv6.
    EXPECT_FALSE(UDPRepr::parse(*header, PseudoHeader::v6({}, {})));
    d[6] = 0x12;  // a nonzero, wrong checksum is refused on both
    EXPECT_FALSE(UDPRepr::parse(*UDPHeader::check(d), PseudoHeader::v4(a, b)));
}

TEST(UDP, ComputedZeroIsSentAsAllOnes) {
    // Pick a payload word that makes the ones' complement sum 0xFFFF.
    const IPv4Address a{10, 0, 0, 1}, b{10, 0, 0, 2};
    const auto pseudo = PseudoHeader::v4(a, b);
    std::vector<uint8_t> payload{0, 0};
    UDPRepr repr{1000, 2000, payload};
    std::vector<uint8_t> out(repr.bufferLength());
    ASSERT_TRUE(repr.emit(out, pseudo));
    // With a zero payload the words add up to 0x1FE0, so the checksum is 0xE01F. With that as
    // payload the sum is 0x1FE0 + 0xE01F = 0xFFFF, whose complement is zero.
    const uint16_t first = loadBE16(&out[6]);
    // Adding the checksum value as payload brings the sum to all ones.
    storeBE16(payload.data(), first);
    repr.payload = payload;
    ASSERT_TRUE(repr.emit(out, pseudo));
    EXPECT_EQ(loadBE16(&out[6]), 0xFFFF);
    // 0xFFFF is not zero, so parse verifies the full sum instead of taking the no-checksum path.
    const auto parsed = UDPRepr::parse(*UDPHeader::check(out), pseudo);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->sameAs(repr));
}

TEST(ICMP, EchoRequestOverIPv4RoundTrips) {
    const auto packet = fromHex(test::kIPv4IcmpEcho);
    const auto ip = IPv4Header::check(packet);
    ASSERT_TRUE(ip);
    const auto header = ICMPHeader::check(ip->payload());
    ASSERT_TRUE(header);
    const auto repr = ICMPEchoRepr::parseV4(*header);
    ASSERT_TRUE(repr);
    EXPECT_FALSE(repr->reply);
    EXPECT_EQ(repr->identifier, 0x4242);
    EXPECT_EQ(repr->sequenceNumber, 7);
    EXPECT_EQ(repr->payload.size(), 16u);
    std::vector<uint8_t> out(repr->bufferLength());
    ASSERT_TRUE(repr->emitV4(out));
    EXPECT_EQ(out, std::vector<uint8_t>(packet.begin() + 20, packet.end()));
    // The v4 message is not valid as ICMPv6 (type and checksum differ).
    EXPECT_FALSE(ICMPEchoRepr::parseV6(*header, PseudoHeader::v6({}, {})));
}

TEST(ICMP, EchoReplyOverIPv6RoundTrips) {
    const auto packet = fromHex(test::kIPv6IcmpEchoReply);
    const auto ip = IPv6Header::check(packet);
    ASSERT_TRUE(ip);
    const auto header = ICMPHeader::check(ip->payload());
    const auto repr = ICMPEchoRepr::parseV6(*header, pseudoOf(*ip));
    ASSERT_TRUE(repr);
    EXPECT_TRUE(repr->reply);
    EXPECT_EQ(repr->identifier, 1);
    EXPECT_EQ(repr->sequenceNumber, 2);
    std::vector<uint8_t> out(repr->bufferLength());
    ASSERT_TRUE(repr->emitV6(out, pseudoOf(*ip)));
    EXPECT_EQ(out, std::vector<uint8_t>(packet.begin() + 40, packet.end()));
    // Merely swapping source and destination would leave the sum unchanged, as addition ignores
    // order. This pair drops the real source and has zeros in its place.
    EXPECT_FALSE(ICMPEchoRepr::parseV6(*header, PseudoHeader::v6(ip->destination(), {})));
}

TEST(ICMP, RefusesNonEchoAndShortMessages) {
    auto packet = fromHex(test::kIPv4IcmpEcho);
    std::vector<uint8_t> icmp(packet.begin() + 20, packet.end());
    // One byte short of the 8-byte echo header.
    EXPECT_FALSE(ICMPHeader::check(Bytes(icmp).first(7)));
    struct Case {
        const char* name;
        std::size_t index;
        uint8_t value;
    };
    for (const Case& c : {Case{"destination unreachable", 0, 3}, Case{"code 1", 1, 1}, Case{"bad checksum", 2, 0}}) {
        // A fresh copy limits each case to one changed byte. The size stays the same, so check
        // still yields a header to dereference.
        auto m = icmp;
        m[c.index] = c.value;
        EXPECT_FALSE(ICMPEchoRepr::parseV4(*ICMPHeader::check(m))) << c.name;
    }
}

}  // namespace
}  // namespace zavo::wire
