// The TUN offload framing: frames read with a virtio header become plain
// packets (bad ones dropped and counted), and written packets leave as joined
// large segments where they can.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "zavo/awg/tun_offload.hpp"
#include "zavo/wire/ipv4.hpp"
#include "zavo/wire/tcp.hpp"
#include "zavo/wire/udp.hpp"

namespace zavo::awg {
namespace {

using Bytes = std::vector<uint8_t>;

// Shared by the IP headers and by the pseudo headers of the TCP and UDP checksums, which must name
// the same addresses.
const wire::IPv4Address kSource{192, 0, 2, 1};
const wire::IPv4Address kDestination{198, 51, 100, 2};

// Emits a minimal header and appends the transport bytes. The payload length has to be set before
// emit, because the header carries the total length.
Bytes ipv4(uint8_t protocol, const Bytes& transport, uint16_t id) {
    wire::IPv4Repr ip;
    ip.source = kSource;
    ip.destination = kDestination;
    ip.protocol = protocol;
    ip.identification = id;
    ip.payloadLength = static_cast<uint16_t>(transport.size());
    Bytes packet(wire::kIPv4MinHeaderSize);
    EXPECT_TRUE(ip.emit(packet));
    packet.insert(packet.end(), transport.begin(), transport.end());
    return packet;
}

// Builds packets that differ only in sequence number, payload and IP id, so consecutive ones
// belong to one flow and can be joined. The payload is filled with the low byte of the sequence
// number.
Bytes tcpPacket(uint32_t sequence, std::size_t size, uint16_t id = 1) {
    const Bytes payload(size, static_cast<uint8_t>(sequence));
    wire::TCPRepr tcp;
    tcp.sourcePort = 40000;
    tcp.destinationPort = 5201;
    tcp.sequenceNumber = sequence;
    tcp.ackNumber = 1;
    tcp.flags = wire::tcpflag::kACK;
    tcp.windowSize = 100;
    tcp.payload = payload;
    Bytes segment(tcp.bufferLength());
    EXPECT_TRUE(tcp.emit(segment, wire::PseudoHeader::v4(kSource, kDestination)));
    return ipv4(wire::ipproto::kTCP, segment, id);
}

Bytes udpPacket(std::size_t size) {
    const Bytes payload(size, 0x5A);
    wire::UDPRepr udp;
    udp.sourcePort = 1;
    udp.destinationPort = 2;
    udp.payload = payload;
    Bytes datagram(udp.bufferLength());
    EXPECT_TRUE(udp.emit(datagram, wire::PseudoHeader::v4(kSource, kDestination)));
    return ipv4(wire::ipproto::kUDP, datagram, 9);
}

Bytes frame(const wire::VirtioNetRepr& header, const Bytes& packet) {
    Bytes f(kVirtioHeaderSize);
    EXPECT_TRUE(header.emit(f));
    f.insert(f.end(), packet.begin(), packet.end());
    return f;
}

// Describes an IPv4 TCP segment without options: 20 + 20 = 40 header bytes, the checksum counted
// from byte 20 where TCP starts, and its field 16 bytes into the TCP header.
wire::VirtioNetRepr tso(uint16_t gsoSize) {
    wire::VirtioNetRepr h;
    h.flags = wire::virtio::kNeedsChecksum;
    h.gsoType = wire::virtio::kGsoTCPv4;
    h.headerLength = 40;
    h.gsoSize = gsoSize;
    h.checksumStart = 20;
    h.checksumOffset = 16;
    return h;
}

TEST(OffloadReader, CutsGoodFramesAndCountsBadOnes) {
    OffloadReader reader;
    std::vector<uint8_t> buffer(1500);

    // A large segment of 2500 bytes at 1000 per packet: three packets. The
    // reader reads the frame in place, so it must outlive the reading.
    const Bytes segment = frame(tso(1000), tcpPacket(7, 2500));
    ASSERT_TRUE(reader.take(segment));
    std::vector<std::size_t> sizes;
    while (reader.hasNext()) sizes.push_back(reader.next(buffer));
    // Each cut packet repeats the 40 header bytes: 1000 + 40 twice, then the remaining 500 + 40.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1040, 1040, 540}));
    EXPECT_EQ(reader.largeSegments(), 1u);
    EXPECT_EQ(reader.dropped(), 0u);

    // Kept whole for a TCP endpoint, when the buffer holds it; cut otherwise.
    reader.keepTCPWhole(true);
    std::vector<uint8_t> large(65536);
    ASSERT_TRUE(reader.take(segment));
    // The uncut packet has a single header, 40 + 2500, and one call uses up the whole frame.
    EXPECT_EQ(reader.next(large), 2540u);
    EXPECT_TRUE(reader.lastWasWhole());
    EXPECT_FALSE(reader.hasNext());
    ASSERT_TRUE(reader.take(segment));
    // The same frame with a 1500-byte buffer cannot take 2540 bytes, so the reader falls back to
    // cutting.
    sizes.clear();
    while (reader.hasNext()) sizes.push_back(reader.next(buffer));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1040, 1040, 540}));
    EXPECT_FALSE(reader.lastWasWhole());
    reader.keepTCPWhole(false);

    struct Bad {
        const char* name;
        Bytes frame;
    };
    wire::VirtioNetRepr zeroSize = tso(0);
    wire::VirtioNetRepr udpOnTcp = tso(1000);
    udpOnTcp.gsoType = wire::virtio::kGsoUDPL4;
    wire::VirtioNetRepr ufo = tso(1000);
    ufo.gsoType = wire::virtio::kGsoUDP;
    Bytes truncated = frame(tso(1000), tcpPacket(7, 2500));
    // The IP header still announces the full length, so the packet now ends 100 bytes early.
    truncated.resize(truncated.size() - 100);
    const Bad bad[] = {
        {"shorter than the virtio header", Bytes(9, 0)},
        {"GSO size 0", frame(zeroSize, tcpPacket(7, 2500))},
        {"UDP segmentation of a TCP packet", frame(udpOnTcp, tcpPacket(7, 2500))},
        {"fragmentation offload", frame(ufo, udpPacket(3000))},
        {"packet shorter than its IP length", truncated},
        {"header only", Bytes(kVirtioHeaderSize, 0)},
    };
    // Starts at 0 because the good frames above dropped nothing. Each bad frame must then add
    // exactly one.
    uint64_t dropped = 0;
    for (const auto& b : bad) {
        EXPECT_FALSE(reader.take(b.frame)) << b.name;
        // A refused frame must also leave nothing of an earlier one to read.
        EXPECT_FALSE(reader.hasNext()) << b.name;
        EXPECT_EQ(reader.dropped(), ++dropped) << b.name;
    }

    // A packet larger than the caller's buffer is skipped and counted too.
    const Bytes oversized = frame(wire::VirtioNetRepr{}, udpPacket(1600));
    // The frame is well formed, so take accepts it. The failure shows only in next, as 1600 + 28 =
    // 1628 bytes do not fit into 1500.
    ASSERT_TRUE(reader.take(oversized));
    EXPECT_EQ(reader.next(buffer), 0u);
    EXPECT_EQ(reader.dropped(), dropped + 1);
    // The skipped packet counts as consumed; otherwise a loop on hasNext would never end.
    EXPECT_FALSE(reader.hasNext());
}

TEST(OffloadWriter, JoinsRunsAndPassesTheRestAsTheyAre) {
    // The first three packets follow on from each other: 100 + 1000 = 1100 and 1100 + 1000 = 2100.
    // The UDP packet ends the run, and the last TCP packet stands alone.
    const std::vector<Bytes> packets = {tcpPacket(100, 1000, 1), tcpPacket(1100, 1000, 2), tcpPacket(2100, 300, 3),
                                        udpPacket(200), tcpPacket(9000, 500, 4)};
    // The views point into packets, which must stay alive and unchanged while they are used.
    const std::vector<ByteView> views(packets.begin(), packets.end());
    struct Write {
        wire::VirtioNetRepr header;
        std::size_t size;
        std::size_t packets;
    };
    std::vector<Write> writes;
    OffloadWriter writer;
    const std::size_t done = writer.frames(views, [&](std::span<const uint8_t, kVirtioHeaderSize> h, ByteView bytes,
                                                      std::size_t n) {
        // Keeps the size and not the view, because joined bytes lie in a buffer that the writer
        // reuses for its next run.
        writes.push_back({*wire::VirtioNetRepr::parse(h), bytes.size(), n});
        return true;
    });
    EXPECT_EQ(done, packets.size());
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].packets, 3u);
    EXPECT_EQ(writes[0].size, 40u + 2300u);
    EXPECT_EQ(writes[0].header.gsoType, wire::virtio::kGsoTCPv4);
    EXPECT_EQ(writes[0].header.gsoSize, 1000);
    EXPECT_EQ(writes[1].packets, 1u);
    // A packet passed on alone gets an all-zero header, meaning no segmentation and no checksum
    // left to fill in.
    EXPECT_EQ(writes[1].header, wire::VirtioNetRepr{});
    EXPECT_EQ(writes[1].size, packets[3].size());
    EXPECT_EQ(writes[2].packets, 1u);
    // Counts the packets that went into joined segments, so one segment of three adds 3.
    EXPECT_EQ(writer.joined(), 3u);

    // A refused write stops the batch there.
    std::size_t calls = 0;
    // The first write takes the joined run of three and succeeds, the second is refused. The
    // result is the number of packets written, 3, not the number of calls.
    EXPECT_EQ(writer.frames(views, [&](auto, ByteView, std::size_t) { return ++calls < 2; }), 3u);
}

}  // namespace
}  // namespace zavo::awg
