/*
 * Checks the TCP header, option and segment code against a reference SYN and hand-built bytes.
 * Parsing takes two steps: TCPHeader::check settles the length and data offset, then
 * TCPRepr::parse verifies the checksum with a pseudo header and decodes the fields. The round-trip
 * tests emit into a buffer sized by bufferLength() or size() and parse the result, so they depend
 * on both directions agreeing.
 */
#include "zavo/wire/tcp.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "packets.hpp"
#include "zavo/wire/ipv4.hpp"

namespace zavo::wire {
namespace {

using test::fromHex;

// These addresses must match the ones in kIPv4TcpSyn, since the segment's checksum covers them.
PseudoHeader synPseudo() { return PseudoHeader::v4({192, 168, 0, 104}, {93, 184, 216, 34}); }

TEST(TCP, ParsesKnownSynAndEmitsItByteForByte) {
    const auto packet = fromHex(test::kIPv4TcpSyn);
    // Skips the IPv4 header, 20 bytes here because the packet starts with 0x45: version 4, five
    // 32-bit words.
    const auto segment = Bytes(packet).subspan(20);
    const auto header = TCPHeader::check(segment);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->headerLength(), 40u);
    EXPECT_TRUE(header->syn());
    EXPECT_FALSE(header->ack());
    EXPECT_EQ(header->options().size(), 20u);

    const auto repr = TCPRepr::parse(*header, synPseudo());
    ASSERT_TRUE(repr);
    EXPECT_EQ(repr->sourcePort, 52000);
    EXPECT_EQ(repr->destinationPort, 443);
    EXPECT_EQ(repr->sequenceNumber, 0x12345678u);
    EXPECT_EQ(repr->flags, tcpflag::kSYN);
    EXPECT_EQ(repr->windowSize, 64240);
    EXPECT_EQ(repr->options.maxSegmentSize, 1460);
    EXPECT_EQ(repr->options.windowScale, 7);
    EXPECT_TRUE(repr->options.sackPermitted);
    EXPECT_EQ(repr->options.timestamps, (TCPTimestamps{1000, 0}));
    EXPECT_EQ(repr->options.sackBlockCount, 0);
    EXPECT_TRUE(repr->payload.empty());

    std::vector<uint8_t> out(repr->bufferLength());
    ASSERT_TRUE(repr->emit(out, synPseudo()));
    // Byte equality also pins the order and padding of the options, which comparing fields would
    // miss.
    EXPECT_EQ(out, std::vector<uint8_t>(segment.begin(), segment.end()));
}

TEST(TCP, ChecksumCoversPseudoHeader) {
    const auto packet = fromHex(test::kIPv4TcpSyn);
    const auto header = TCPHeader::check(Bytes(packet).subspan(20));
    // Only the last octet of the source differs, 105 for 104. The segment is intact, so the
    // refusal comes from the pseudo header alone.
    EXPECT_FALSE(TCPRepr::parse(*header, PseudoHeader::v4({192, 168, 0, 105}, {93, 184, 216, 34})));
    auto corrupt = packet;
    // Index 24 is 20 bytes of IPv4 header plus 4 into the segment.
    corrupt[24] ^= 0x01;  // sequence number
    EXPECT_FALSE(TCPRepr::parse(*TCPHeader::check(Bytes(corrupt).subspan(20)), synPseudo()));
}

TEST(TCP, RefusesBadDataOffset) {
    const auto packet = fromHex(test::kIPv4TcpSyn);
    const auto segment = std::vector<uint8_t>(packet.begin() + 20, packet.end());
    EXPECT_FALSE(TCPHeader::check(Bytes(segment).first(19)));
    // Offsets count 32-bit words: 4 claims 16 bytes, less than the fixed 20, while 11 claims 44,
    // more than the 40 present.
    for (uint8_t offset : {0, 1, 4, 11, 15}) {
        auto s = segment;
        s[12] = static_cast<uint8_t>(offset << 4);
        EXPECT_EQ(TCPHeader::check(s).has_value(), offset >= 5 && offset <= 10) << int(offset);
    }
}

TEST(TCP, OptionParsingTable) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ok;
    };
    const Case cases[] = {
        {"empty", {}, true},
        {"nops then eol then garbage", {1, 1, 0, 0xff, 0xff}, true},
        {"unknown option skipped", {30, 4, 9, 9, 2, 4, 1, 0}, true},
        {"kind without length", {1, 1, 1, 2}, false},
        {"length below 2", {30, 1, 0, 0}, false},
        {"length zero", {30, 0}, false},
        {"length past the end", {30, 6, 0, 0}, false},
        {"mss of length 3", {2, 3, 5, 0}, false},
        {"window scale of length 4", {3, 4, 7, 0}, false},
        {"sack permitted of length 3", {4, 3, 0, 0}, false},
        {"timestamps of length 8", {8, 8, 0, 0, 0, 0, 0, 0}, false},
        {"sack with no block", {5, 2, 0, 0}, false},
        {"sack not a multiple of 8", {5, 6, 0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(TCPOptions::parse(c.bytes).has_value(), c.ok) << c.name;

    const auto unknown = TCPOptions::parse(cases[2].bytes);
    // Skipping kind 30 by its length of 4 lands on the MSS option 2, 4, 1, 0, hence 0x0100. The
    // index ties this check to the order of the table.
    EXPECT_EQ(unknown->maxSegmentSize, 0x0100);
}

TEST(TCP, SackBlocksRoundTrip) {
    TCPOptions options;
    options.timestamps = TCPTimestamps{7, 8};
    options.sackBlockCount = 2;
    options.sackBlocks[0] = {100, 200};
    options.sackBlocks[1] = {300, 0xfffffff0};
    std::vector<uint8_t> out(options.size());
    ASSERT_TRUE(options.emit(out));
    EXPECT_EQ(out.size() % 4, 0u);
    EXPECT_EQ(TCPOptions::parse(out), options);

    // Four blocks with timestamps need 44 bytes aligned: only the packed
    // layout fits (10 + 34 = 44 still does not), so emit refuses.
    options.sackBlockCount = 4;
    EXPECT_GT(options.size(), kTCPMaxOptionsSize);
    EXPECT_FALSE(options.emit(out));

    // Three blocks with MSS and timestamps: 40 packed, 44 aligned.
    options.sackBlockCount = 3;
    options.sackBlocks[2] = {5, 6};
    options.maxSegmentSize = 1200;
    // MSS takes 4 bytes, timestamps 10 and SACK 2 + 3 * 8 = 26, which makes exactly 40 and leaves
    // no room for padding.
    ASSERT_EQ(options.size(), kTCPMaxOptionsSize);
    // The filler shows up any byte that emit leaves unwritten, as a stray 0xaa would spoil the
    // parse below.
    out.assign(options.size(), 0xaa);
    ASSERT_TRUE(options.emit(out));
    EXPECT_EQ(TCPOptions::parse(out), options);
}

TEST(TCP, SegmentWithPayloadOverIPv6RoundTrips) {
    IPv6Address a{}, b{};
    a[0] = 0xfd, a[15] = 1, b[0] = 0xfd, b[15] = 2;
    const auto pseudo = PseudoHeader::v6(a, b);
    const std::vector<uint8_t> payload{'G', 'E', 'T', ' ', '/'};
    TCPRepr repr;
    repr.sourcePort = 40000;
    repr.destinationPort = 80;
    repr.sequenceNumber = 1;
    repr.ackNumber = 0xffffffff;
    repr.flags = tcpflag::kACK | tcpflag::kPSH;
    repr.windowSize = 512;
    repr.urgentPointer = 3;
    repr.payload = payload;
    // One byte short of the 25 needed, 20 of header and 5 of payload, so emit must refuse.
    std::vector<uint8_t> out(repr.bufferLength() - 1);
    EXPECT_FALSE(repr.emit(out, pseudo));
    out.resize(repr.bufferLength());
    ASSERT_TRUE(repr.emit(out, pseudo));
    const auto header = TCPHeader::check(out);
    ASSERT_TRUE(header);
    const auto parsed = TCPRepr::parse(*header, pseudo);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->sameAs(repr));
    IPv6Address other = b;
    // Turns the last word of the address from 0x0002 into 0x0102, which changes the checksum's
    // sum.
    other[14] = 1;
    EXPECT_FALSE(TCPRepr::parse(*header, PseudoHeader::v6(a, other)));
}

}  // namespace
}  // namespace zavo::wire
