/*
 * Tests reading, writing and refusing IPv4 headers. IPv4Header::check judges lengths and version
 * only, while IPv4Repr::parse also demands a correct header checksum, so several tests call them
 * one after the other on the same bytes. Packets come from shared hex samples or from emit, and
 * the malformed ones are made by changing a good packet.
 */
#include "zavo/wire/ipv4.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "packets.hpp"
#include "zavo/wire/checksum.hpp"

namespace zavo::wire {
namespace {

using test::fromHex;

TEST(IPv4, ParsesKnownHeaderAndEmitsItByteForByte) {
    const auto packet = fromHex(test::kIPv4TcpSyn);
    const auto header = IPv4Header::check(packet);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->headerLength(), 20u);
    EXPECT_EQ(header->totalLength(), 60);
    EXPECT_TRUE(header->options().empty());
    EXPECT_EQ(header->payload().size(), 40u);
    EXPECT_EQ(header->checksum(), 0x278b);

    const auto repr = IPv4Repr::parse(*header);
    ASSERT_TRUE(repr);
    EXPECT_EQ(repr->source, (IPv4Address{192, 168, 0, 104}));
    EXPECT_EQ(repr->destination, (IPv4Address{93, 184, 216, 34}));
    EXPECT_EQ(repr->protocol, ipproto::kTCP);
    EXPECT_EQ(repr->ttl, 64);
    EXPECT_EQ(repr->identification, 0x1c46);
    EXPECT_TRUE(repr->dontFragment);
    EXPECT_FALSE(repr->moreFragments);
    EXPECT_EQ(repr->fragmentOffset, 0);
    EXPECT_EQ(repr->payloadLength, 40);

    std::vector<uint8_t> out(20);
    ASSERT_TRUE(repr->emit(out));
    // The whole header is compared, so this also covers the checksum that emit computes.
    EXPECT_EQ(out, std::vector<uint8_t>(packet.begin(), packet.begin() + 20));
}

TEST(IPv4, FragmentFieldsAndOptionsSurviveParsing) {
    IPv4Repr repr;
    repr.source = {1, 2, 3, 4};
    repr.destination = {5, 6, 7, 8};
    repr.protocol = ipproto::kUDP;
    repr.moreFragments = true;
    repr.fragmentOffset = 0x1abc;
    repr.typeOfService = 0xb8;
    repr.payloadLength = 3;
    std::vector<uint8_t> packet(23);
    ASSERT_TRUE(repr.emit(packet));
    auto header = IPv4Header::check(packet);
    ASSERT_TRUE(header);
    // DSCP is the upper six bits of the type-of-service byte: 0xb8 >> 2 = 46.
    EXPECT_EQ(header->dscp(), 46);
    EXPECT_EQ(IPv4Repr::parse(*header), repr);

    // Same header with a 4-byte option (IHL 6): the option is exposed, the
    // payload starts after it.
    std::vector<uint8_t> withOption(packet.begin(), packet.begin() + 20);
    withOption[0] = 0x46;
    // The total length grows with the option: 24 header bytes and 3 of payload.
    storeBE16(&withOption[2], 27);
    for (uint8_t b : {0x94, 0x04, 0x00, 0x00, 0xaa, 0xbb, 0xcc}) withOption.push_back(b);
    // The field must be zero while summing, and the sum now spans 24 bytes because the option
    // belongs to the header.
    storeBE16(&withOption[10], 0);
    storeBE16(&withOption[10], internetChecksum(Bytes(withOption).first(24)));
    header = IPv4Header::check(withOption);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->options().size(), 4u);
    EXPECT_EQ(header->options()[0], 0x94);
    ASSERT_EQ(header->payload().size(), 3u);
    EXPECT_EQ(header->payload()[0], 0xaa);
    EXPECT_TRUE(IPv4Repr::parse(*header));
}

TEST(IPv4, LinkPaddingIsTrimmed) {
    auto packet = fromHex(test::kIPv4IcmpEcho);
    // Ethernet pads short frames, so bytes can follow the packet. The total length, 44, decides
    // where it ends, not the 50 bytes in the buffer.
    packet.insert(packet.end(), 6, 0);
    const auto header = IPv4Header::check(packet);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->bytes().size(), 44u);
    EXPECT_EQ(header->payload().size(), 24u);
}

TEST(IPv4, RefusesMalformedHeaders) {
    const auto good = fromHex(test::kIPv4TcpSyn);
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> mutate;
    };
    // The good packet has a 20-byte header and a total length of 60, so 19 and 61 each miss by
    // one. IHL 8 asks for 32 header bytes where only 30 exist.
    const Case cases[] = {
        {"shorter than 20 bytes", [](auto& p) { p.resize(19); }},
        {"empty", [](auto& p) { p.clear(); }},
        {"version 6", [](auto& p) { p[0] = 0x65; }},
        {"IHL 4", [](auto& p) { p[0] = 0x44; }},
        {"IHL 0", [](auto& p) { p[0] = 0x40; }},
        {"IHL past the buffer", [](auto& p) { p.resize(30), p[0] = 0x48, p[3] = 30; }},
        {"total length below IHL", [](auto& p) { p[3] = 19; }},
        {"total length past the buffer", [](auto& p) { p[3] = 61; }},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so changes do not add up.
        auto packet = good;
        c.mutate(packet);
        EXPECT_FALSE(IPv4Header::check(packet)) << c.name;
    }
}

TEST(IPv4, RefusesBadHeaderChecksumButNotBadPayload) {
    auto packet = fromHex(test::kIPv4TcpSyn);
    packet[8] ^= 1;  // TTL
    // The structure is still sound, so check accepts the packet; only the checksum test in parse
    // refuses it.
    auto header = IPv4Header::check(packet);
    ASSERT_TRUE(header);
    EXPECT_FALSE(header->checksumValid());
    EXPECT_FALSE(IPv4Repr::parse(*header));

    packet[8] ^= 1;
    packet.back() ^= 0xff;  // the IP checksum covers only the header
    EXPECT_TRUE(IPv4Repr::parse(*IPv4Header::check(packet)));
}

TEST(IPv4, EmitRefusesWhatCannotBeEncoded) {
    IPv4Repr repr;
    // One byte less than the smallest header.
    std::vector<uint8_t> out(19);
    EXPECT_FALSE(repr.emit(out));
    out.resize(20);
    // 65516 + 20 = 65536, one more than the 16-bit total length can hold.
    repr.payloadLength = 65516;
    EXPECT_FALSE(repr.emit(out));
    repr.payloadLength = 0;
    // The offset field has 13 bits, so 0x1fff is the largest value and this one needs a
    // fourteenth.
    repr.fragmentOffset = 0x2000;
    EXPECT_FALSE(repr.emit(out));
}

}  // namespace
}  // namespace zavo::wire
