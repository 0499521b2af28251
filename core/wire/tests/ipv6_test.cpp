/*
 * Tests the IPv6 fixed header and the walk over extension headers to the upper-layer protocol.
 * Most cases build a packet with chain, pass it through IPv6Header::check and give the result to
 * findUpperLayer, then compare protocol, offset and fragment data. Malformed chains sit behind a
 * valid fixed header, so it is the walk that must refuse them. Fragment headers are tested both as
 * written by emit and as read back by the walk.
 */
#include "zavo/wire/ipv6.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "packets.hpp"

namespace zavo::wire {
namespace {

using test::fromHex;

TEST(IPv6, ParsesKnownHeaderAndEmitsItByteForByte) {
    const auto packet = fromHex(test::kIPv6Udp);
    const auto header = IPv6Header::check(packet);
    ASSERT_TRUE(header);
    const IPv6Repr repr = IPv6Repr::parse(*header);
    EXPECT_EQ(repr.trafficClass, 0x2e);
    EXPECT_EQ(repr.flowLabel, 0x12345u);
    EXPECT_EQ(repr.payloadLength, 20);
    EXPECT_EQ(repr.nextHeader, ipproto::kUDP);
    EXPECT_EQ(repr.hopLimit, 64);
    EXPECT_EQ(repr.source[0], 0x20);
    EXPECT_EQ(repr.source[15], 1);
    EXPECT_EQ(repr.destination[15], 2);

    std::vector<uint8_t> out(40);
    ASSERT_TRUE(repr.emit(out));
    EXPECT_EQ(out, std::vector<uint8_t>(packet.begin(), packet.begin() + 40));
    IPv6Repr wide = repr;
    // The flow label has 20 bits; this value needs 21.
    wide.flowLabel = 0x100000;
    EXPECT_FALSE(wide.emit(out));
}

TEST(IPv6, RefusesMalformedHeaders) {
    auto packet = fromHex(test::kIPv6Udp);
    EXPECT_FALSE(IPv6Header::check(Bytes(packet).first(39)));
    // Unlike spare bytes at the end, a missing one contradicts the payload length field.
    EXPECT_FALSE(IPv6Header::check(Bytes(packet).first(packet.size() - 1)));  // payload length past the end
    // The upper four bits are the version, so this claims to be IPv4.
    packet[0] = 0x42;
    EXPECT_FALSE(IPv6Header::check(packet));
}

// A packet of the fixed header followed by the given extension bytes and an
// 8-byte upper-layer stub; the first next-header value is passed separately.
std::vector<uint8_t> chain(uint8_t first, std::vector<uint8_t> extensions) {
    IPv6Repr repr;
    repr.nextHeader = first;
    // The length covers all bytes after the fixed header, the stub included, so check accepts the
    // packet even when the chain inside is broken.
    repr.payloadLength = static_cast<uint16_t>(extensions.size());
    std::vector<uint8_t> packet(40);
    repr.emit(packet);
    packet.insert(packet.end(), extensions.begin(), extensions.end());
    return packet;
}

// An extension header of the smallest size: length 0 means 8 bytes, as the field leaves out the
// first 8. The remaining six bytes are one PadN option, type 1 with 4 bytes of padding.
std::vector<uint8_t> option8(uint8_t next) { return {next, 0, 1, 4, 0, 0, 0, 0}; }

TEST(IPv6, WalksExtensionChains) {
    struct Case {
        const char* name;
        uint8_t first;
        std::vector<uint8_t> extensions;
        std::optional<uint8_t> protocol;  // nullopt: malformed
        // Counted from the start of the packet, so 40 means directly after the fixed header.
        std::size_t offset;
        std::optional<IPv6Fragment> fragment;
    };
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::vector<uint8_t> udp(8, 0xee);
    // Hop-by-hop of 16 bytes (length 1).
    std::vector<uint8_t> hbh16 = {ipproto::kRouting, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> routing = {ipproto::kFragment, 0, 4, 0, 0, 0, 0, 0};
    // The offset is 0 and the lowest bit says more fragments follow. The upper-layer header is
    // therefore present and the walk may go on.
    std::vector<uint8_t> firstFragment = {ipproto::kUDP, 0, 0x00, 0x01, 0xde, 0xad, 0xbe, 0xef};
    // 0x0548 >> 3 = 0xa9 in units of 8 bytes, and the clear lowest bit marks the last fragment.
    // Its data starts in the middle of the original payload, so the walk must not read it as
    // headers.
    std::vector<uint8_t> laterFragment = {ipproto::kTCP, 0, 0x05, 0x48, 0, 0, 0, 9};
    // AH: length field 1 means (1 + 2) * 4 = 12 bytes.
    std::vector<uint8_t> ah = {ipproto::kTCP, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    // Offsets add up the headers passed: 40 + 16 + 8 + 8 = 72 for the second case, 40 + 8 + 12 =
    // 60 with AH. In the refused ones, routing length 2 means (2 + 1) * 8 = 24 bytes where 16
    // exist, and AH length 1 means 12 where 8 exist.
    const Case cases[] = {
        {"upper layer directly", ipproto::kUDP, udp, ipproto::kUDP, 40, std::nullopt},
        {"hbh, routing, first fragment", ipproto::kHopByHop, cat({hbh16, routing, firstFragment, udp}), ipproto::kUDP,
         72, IPv6Fragment{0, true, 0xdeadbeef}},
        {"later fragment stops the walk", ipproto::kFragment, cat({laterFragment, udp}), ipproto::kTCP, 48,
         IPv6Fragment{0xa9, false, 9}},
        {"destination options then AH", ipproto::kDestinationOptions, cat({option8(ipproto::kAH), ah, udp}),
         ipproto::kTCP, 60, std::nullopt},
        {"no next header", ipproto::kDestinationOptions, cat({option8(ipproto::kNoNextHeader), udp}),
         ipproto::kNoNextHeader, 48, std::nullopt},
        {"ESP is where the walk ends", ipproto::kESP, udp, ipproto::kESP, 40, std::nullopt},
        {"hop-by-hop not first", ipproto::kDestinationOptions, cat({option8(ipproto::kHopByHop), option8(6), udp}),
         std::nullopt, 0, std::nullopt},
        {"extension truncated to 7 bytes", ipproto::kRouting, std::vector<uint8_t>(7, 0), std::nullopt, 0,
         std::nullopt},
        {"length past the end", ipproto::kRouting, {ipproto::kUDP, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         std::nullopt, 0, std::nullopt},
        {"AH length past the end", ipproto::kAH, {ipproto::kUDP, 1, 0, 0, 0, 0, 0, 0}, std::nullopt, 0,
         std::nullopt},
        {"two fragment headers", ipproto::kFragment, cat({{ipproto::kFragment, 0, 0, 1, 0, 0, 0, 1}, firstFragment}),
         std::nullopt, 0, std::nullopt},
        {"endless destination options", ipproto::kDestinationOptions,
         [] {
             std::vector<uint8_t> out;
             // Every header names another one, including the last, which has nothing after it. The
             // chain never reaches an upper layer.
             for (int i = 0; i < 40; ++i) {
                 auto o = option8(ipproto::kDestinationOptions);
                 out.insert(out.end(), o.begin(), o.end());
             }
             return out;
         }(),
         std::nullopt, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto packet = chain(c.first, c.extensions);
        const auto header = IPv6Header::check(packet);
        ASSERT_TRUE(header) << c.name;
        const auto upper = findUpperLayer(*header);
        // A malformed chain has no protocol to compare, so the case ends here, before c.protocol
        // is dereferenced below.
        if (!c.protocol) {
            EXPECT_FALSE(upper) << c.name;
            continue;
        }
        ASSERT_TRUE(upper) << c.name;
        EXPECT_EQ(upper->protocol, *c.protocol) << c.name;
        EXPECT_EQ(upper->offset, c.offset) << c.name;
        EXPECT_EQ(upper->fragment, c.fragment) << c.name;
        // After "no next header" the payload is empty although 8 more bytes follow in the packet.
        const std::size_t expected = *c.protocol == ipproto::kNoNextHeader ? 0 : packet.size() - c.offset;
        EXPECT_EQ(upper->payload.size(), expected) << c.name;
        if (expected > 0) {
            // Comparing addresses shows that the payload is a view into the packet, not a copy.
            EXPECT_EQ(upper->payload.data(), packet.data() + c.offset) << c.name;
        }
    }
}

TEST(IPv6, FragmentHeaderRoundTripsThroughTheWalk) {
    const IPv6Fragment fragment{0x1ff, true, 0x01020304};
    std::vector<uint8_t> header(kIPv6FragmentHeaderSize);
    ASSERT_TRUE(fragment.emit(header, ipproto::kUDP));
    // The offset sits above three low bits, the last being the more-fragments flag: 0x1ff << 3 | 1
    // = 0x0ff9.
    EXPECT_EQ(header, (std::vector<uint8_t>{ipproto::kUDP, 0, 0x0f, 0xf9, 1, 2, 3, 4}));

    // The first fragment carries a destination-options header in its
    // fragmentable part: the walk goes on to UDP, but the data reassembly
    // needs starts right after the fragment header.
    const IPv6Fragment first{0, true, 7};
    std::vector<uint8_t> extensions(kIPv6FragmentHeaderSize);
    ASSERT_TRUE(first.emit(extensions, ipproto::kDestinationOptions));
    const auto options = option8(ipproto::kUDP);
    extensions.insert(extensions.end(), options.begin(), options.end());
    extensions.insert(extensions.end(), 8, 0xee);
    const auto packet = chain(ipproto::kFragment, extensions);
    const auto parsed = IPv6Header::check(packet);
    ASSERT_TRUE(parsed);
    const auto upper = findUpperLayer(*parsed);
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->protocol, ipproto::kUDP);
    EXPECT_EQ(upper->fragment, first);
    EXPECT_EQ(upper->fragmentNextHeader, ipproto::kDestinationOptions);
    EXPECT_EQ(upper->fragmentData.data(), packet.data() + kIPv6HeaderSize + kIPv6FragmentHeaderSize);
    // The 8-byte options header and the 8-byte stub: the walk has passed the options, but a
    // reassembler needs them too.
    EXPECT_EQ(upper->fragmentData.size(), 16u);

    // The fill value shows whether a refused emit wrote anything.
    std::vector<uint8_t> shortOut(7, 0xaa);
    EXPECT_FALSE(fragment.emit(shortOut, ipproto::kUDP));
    EXPECT_EQ(shortOut, std::vector<uint8_t>(7, 0xaa));
    // The fragment offset has 13 bits, as in IPv4, so 0x2000 is the first value that does not fit.
    EXPECT_FALSE((IPv6Fragment{0x2000, false, 0}.emit(header, ipproto::kUDP)));
}

}  // namespace
}  // namespace zavo::wire
