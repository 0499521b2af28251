// Cutting the TUN's large segments into packets and joining in-order TCP
// segments back into large ones: table-driven, every packet checked as a
// receiver would check it (lengths, sequence numbers, flags, checksums).
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "zavo/wire/checksum.hpp"
#include "zavo/wire/ipv4.hpp"
#include "zavo/wire/ipv6.hpp"
#include "zavo/wire/offload.hpp"
#include "zavo/wire/tcp.hpp"
#include "zavo/wire/udp.hpp"

namespace zavo::wire {
namespace {

using Packet = std::vector<uint8_t>;

const IPv4Address kV4Source{192, 0, 2, 1};
const IPv4Address kV4Destination{198, 51, 100, 2};
const IPv6Address kV6Source{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const IPv6Address kV6Destination{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
// The wrap comes after 0x1000 = 4096 payload bytes.
constexpr uint32_t kSequence = 0xFFFFF000;  // wraps inside the larger cases
// Wraps to 0 at the seventeenth packet, which the case near 64 KiB reaches with its 48 packets.
constexpr uint16_t kIdentification = 0xFFF0;

// What varies between test packets. The tables fill it by position: IPv6, TCP, flags, timestamps.
// For UDP the flags and timestamps are not used.
struct Shape {
    bool ipv6 = false;
    bool tcp = true;
    uint8_t flags = tcpflag::kACK;
    bool timestamps = false;
};

PseudoHeader pseudo(bool ipv6) {
    return ipv6 ? PseudoHeader::v6(kV6Source, kV6Destination) : PseudoHeader::v4(kV4Source, kV4Destination);
}

// A repeating pattern that depends on the position in the stream. Passing the stream offset as
// start makes consecutive segments continue it, so lost, repeated or reordered bytes show up when
// payloads are compared.
Packet payloadBytes(std::size_t size, std::size_t start = 0) {
    Packet p(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>((start + i) * 7 + 3);
    return p;
}

// One IP packet with a TCP or UDP payload and correct checksums.
Packet build(const Shape& shape, uint32_t sequence, const Packet& payload, uint16_t identification = kIdentification) {
    // The transport part is built first because the IP header needs its length, and its checksum
    // needs only the pseudo-header.
    Packet transport;
    if (shape.tcp) {
        TCPRepr tcp;
        tcp.sourcePort = 40000;
        tcp.destinationPort = 5201;
        tcp.sequenceNumber = sequence;
        tcp.ackNumber = 77;
        tcp.flags = shape.flags;
        tcp.windowSize = 512;
        if (shape.timestamps) tcp.options.timestamps = TCPTimestamps{1000, 2000};
        tcp.payload = payload;
        transport.resize(tcp.bufferLength());
        // EXPECT rather than ASSERT, since ASSERT returns without a value and so works only in
        // functions returning void.
        EXPECT_TRUE(tcp.emit(transport, pseudo(shape.ipv6)));
    } else {
        UDPRepr udp;
        udp.sourcePort = 40000;
        udp.destinationPort = 5201;
        udp.payload = payload;
        transport.resize(udp.bufferLength());
        EXPECT_TRUE(udp.emit(transport, pseudo(shape.ipv6)));
    }
    const uint8_t protocol = shape.tcp ? ipproto::kTCP : ipproto::kUDP;
    Packet packet;
    if (shape.ipv6) {
        IPv6Repr ip;
        ip.source = kV6Source;
        ip.destination = kV6Destination;
        ip.nextHeader = protocol;
        ip.payloadLength = static_cast<uint16_t>(transport.size());
        // Only the header is emitted into this buffer; the payload length is already set, and the
        // transport bytes are appended below.
        packet.resize(kIPv6HeaderSize);
        EXPECT_TRUE(ip.emit(packet));
    } else {
        IPv4Repr ip;
        ip.source = kV4Source;
        ip.destination = kV4Destination;
        ip.protocol = protocol;
        ip.dontFragment = true;
        ip.identification = identification;
        ip.payloadLength = static_cast<uint16_t>(transport.size());
        packet.resize(kIPv4MinHeaderSize);
        EXPECT_TRUE(ip.emit(packet));
    }
    packet.insert(packet.end(), transport.begin(), transport.end());
    return packet;
}

std::size_t ipHeaderSize(bool ipv6) { return ipv6 ? kIPv6HeaderSize : kIPv4MinHeaderSize; }

// As the kernel hands a large segment over: the transport checksum field
// holds only the pseudo-header sum.
VirtioNetRepr largeSegmentHeader(const Shape& shape, Packet& packet, uint16_t gsoSize) {
    const std::size_t ipSize = ipHeaderSize(shape.ipv6);
    // The checksum field lies 16 bytes into a TCP header and 6 into a UDP one, so it is at 20 + 16
    // = 36 for TCP over IPv4 and 40 + 6 = 46 for UDP over IPv6.
    const std::size_t field = ipSize + (shape.tcp ? 16 : 6);
    const auto partial = pseudo(shape.ipv6).sum(shape.tcp ? ipproto::kTCP : ipproto::kUDP,
                                                static_cast<uint32_t>(packet.size() - ipSize));
    // Stored with fold, not finish: finish gives the complemented value of a complete checksum,
    // whereas this partial sum is still to be added to the rest of the segment.
    storeBE16(&packet[field], partial.fold());
    VirtioNetRepr h;
    h.flags = virtio::kNeedsChecksum;
    h.gsoType = shape.tcp ? (shape.ipv6 ? virtio::kGsoTCPv6 : virtio::kGsoTCPv4) : virtio::kGsoUDPL4;
    h.gsoSize = gsoSize;
    h.checksumStart = static_cast<uint16_t>(ipSize);
    // Relative to checksumStart, unlike the absolute position in field above.
    h.checksumOffset = shape.tcp ? 16 : 6;
    return h;
}

// The values the tests compare after parsing. Those a packet does not have keep their zero: the
// identification for IPv6, sequence and flags for UDP.
struct Checked {
    std::size_t ipLength = 0;
    uint16_t identification = 0;
    uint32_t sequence = 0;
    uint8_t flags = 0;
    Packet payload;
};

// Parses a packet as a receiver would; fails the test on any bad field or checksum.
Checked check(const Shape& shape, Bytes packet, const std::string& where) {
    Checked c;
    Bytes transport;
    if (shape.ipv6) {
        const auto ip = IPv6Header::check(packet);
        EXPECT_TRUE(ip) << where;
        // The failure is already recorded, and returning early avoids dereferencing an empty
        // optional.
        if (!ip) return c;
        // The IP header's own length must account for every byte given, so leftover bytes after a
        // packet count as an error.
        EXPECT_EQ(ip->bytes().size(), packet.size()) << where;
        c.ipLength = ip->bytes().size();
        transport = ip->payload();
    } else {
        const auto ip = IPv4Header::check(packet);
        EXPECT_TRUE(ip) << where;
        if (!ip) return c;
        EXPECT_EQ(ip->bytes().size(), packet.size()) << where;
        EXPECT_TRUE(ip->checksumValid()) << where;
        c.ipLength = ip->bytes().size();
        c.identification = ip->identification();
        transport = ip->payload();
    }
    if (shape.tcp) {
        const auto tcp = TCPHeader::check(transport);
        EXPECT_TRUE(tcp) << where;
        if (!tcp) return c;
        EXPECT_TRUE(tcp->checksumValid(pseudo(shape.ipv6))) << where;
        const auto options = TCPOptions::parse(tcp->options());
        // Both directions matter: the option must be there when the shape asks for it and absent
        // when it does not.
        EXPECT_TRUE(options && options->timestamps.has_value() == shape.timestamps) << where;
        c.sequence = tcp->sequenceNumber();
        c.flags = tcp->flags();
        c.payload.assign(tcp->payload().begin(), tcp->payload().end());
    } else {
        const auto udp = UDPHeader::check(transport);
        EXPECT_TRUE(udp) << where;
        if (!udp) return c;
        EXPECT_EQ(udp->length(), transport.size()) << where;
        EXPECT_TRUE(udp->checksumValid(pseudo(shape.ipv6))) << where;
        // In UDP a zero checksum means that none was computed, so a sum that comes out as zero has
        // to be sent as 0xFFFF.
        EXPECT_NE(udp->checksum(), 0) << where;
        c.payload.assign(udp->payload().begin(), udp->payload().end());
    }
    return c;
}

// Collects all packets a segmenter yields. Each buffer starts at the maximum size and shrinks to
// what emit reports; 0 would mean that emit failed.
std::vector<Packet> cut(const Segmenter& s) {
    std::vector<Packet> out;
    for (std::size_t i = 0; i < s.count(); ++i) {
        Packet p(s.maxPacketSize());
        const std::size_t n = s.emit(i, p);
        EXPECT_GT(n, 0u);
        p.resize(n);
        out.push_back(std::move(p));
    }
    return out;
}

// One large segment and how to cut it. gsoSize is the payload per packet, without headers.
struct SegmentCase {
    const char* name;
    Shape shape;
    std::size_t payload;
    uint16_t gsoSize;
    bool ecn = false;
};

TEST(SegmenterTest, CutsLargeSegmentsIntoCheckedPackets) {
    const SegmentCase cases[] = {
        {"IPv4 TCP, even split", {false, true, tcpflag::kACK, false}, 2800, 1400},
        {"IPv4 TCP, odd last segment, PSH and FIN", {false, true, tcpflag::kACK | tcpflag::kPSH | tcpflag::kFIN, false},
         3001, 1000},
        {"IPv6 TCP with timestamps, odd last", {true, true, tcpflag::kACK | tcpflag::kPSH, true}, 4000, 1368},
        {"IPv4 TCP ECN: CWR on the first only", {false, true, tcpflag::kACK | tcpflag::kCWR, true}, 2500, 1000, true},
        {"IPv6 TCP, one segment's worth", {true, true, tcpflag::kACK, false}, 900, 1200},
        {"IPv4 TCP, near 64 KiB", {false, true, tcpflag::kACK, true}, 65000, 1368},
        {"IPv4 UDP, odd last", {false, false, 0, false}, 2501, 1000},
        {"IPv6 UDP, even split", {true, false, 0, false}, 3600, 1200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Packet payload = payloadBytes(c.payload);
        // Not const, because largeSegmentHeader replaces the finished checksum with the partial
        // one.
        Packet large = build(c.shape, kSequence, payload);
        VirtioNetRepr header = largeSegmentHeader(c.shape, large, c.gsoSize);
        // ECN is a bit added to the GSO type, not a type of its own.
        if (c.ecn) header.gsoType |= virtio::kGsoECN;
        const auto s = Segmenter::start(header, large);
        ASSERT_TRUE(s);
        // Division rounded up: 3001 bytes by 1000 gives 4000 / 1000 = 4 packets, the last with a
        // single byte.
        const std::size_t expected = (c.payload + c.gsoSize - 1) / c.gsoSize;
        ASSERT_EQ(s->count(), expected);
        const auto packets = cut(*s);
        Packet joined;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const std::string where = std::string(c.name) + ", packet " + std::to_string(i);
            const Checked got = check(c.shape, packets[i], where);
            const bool last = i + 1 == packets.size();
            const std::size_t size = last ? c.payload - i * c.gsoSize : c.gsoSize;
            EXPECT_EQ(got.payload.size(), size) << where;
            joined.insert(joined.end(), got.payload.begin(), got.payload.end());
            if (!c.shape.ipv6) {
                // The cast wraps the expected identification at 16 bits, as the field itself does.
                EXPECT_EQ(got.identification, static_cast<uint16_t>(kIdentification + i)) << where;
            }
            if (c.shape.tcp) {
                // Sequence numbers count modulo 2^32. With 1368-byte packets, packet 3 starts 4104
                // bytes in, and 0xFFFFF000 + 4104 wraps to 8.
                EXPECT_EQ(got.sequence, kSequence + static_cast<uint32_t>(i * c.gsoSize)) << where;
                uint8_t flags = c.shape.flags;
                // PSH and FIN speak for the end of the data, so only the last packet may carry
                // them. A FIN on an earlier one would close the stream too soon.
                if (!last) flags &= static_cast<uint8_t>(~(tcpflag::kPSH | tcpflag::kFIN));
                // CWR answers one congestion signal and must not be repeated, so it stays on the
                // first packet.
                if (c.ecn && i > 0) flags &= static_cast<uint8_t>(~tcpflag::kCWR);
                EXPECT_EQ(got.flags, flags) << where;
            }
        }
        EXPECT_EQ(joined, payload);

        // Uncut, for a receiver that terminates TCP: one valid packet with
        // every byte and the first packet's sequence; UDP is never left whole.
        Packet whole(large.size());
        const std::size_t n = s->emitUncut(whole);
        if (!c.shape.tcp) {
            EXPECT_EQ(n, 0u);
            continue;
        }
        ASSERT_EQ(n, large.size());
        const Checked got = check(c.shape, whole, std::string(c.name) + ", uncut");
        EXPECT_EQ(got.payload, payload);
        EXPECT_EQ(got.sequence, kSequence);
        EXPECT_EQ(got.flags, c.shape.flags);
        // One byte short: the call must return 0 instead of a truncated packet.
        EXPECT_EQ(s->emitUncut(MutableBytes(whole.data(), whole.size() - 1)), 0u);
    }
}

TEST(SegmenterTest, CompletesThePartialChecksumOfASinglePacket) {
    // The four combinations of IP version and transport; the omitted fields keep their defaults, a
    // plain ACK without timestamps.
    for (const Shape shape : {Shape{false, true}, Shape{true, true}, Shape{false, false}, Shape{true, false}}) {
        Packet packet = build(shape, kSequence, payloadBytes(333));
        const Packet original = packet;
        VirtioNetRepr header = largeSegmentHeader(shape, packet, 0);
        // No cutting is asked for, but the checksum flag is still set, so the one packet must come
        // out with its checksum completed.
        header.gsoType = virtio::kGsoNone;
        ASSERT_NE(packet, original);  // the field now holds only the partial sum
        const auto s = Segmenter::start(header, packet);
        ASSERT_TRUE(s);
        ASSERT_EQ(s->count(), 1u);
        const auto out = cut(*s);
        // The original was built with a full checksum, so equality of all bytes proves the
        // completed one.
        EXPECT_EQ(out[0], original);
    }
    // Without offload flags a packet passes byte for byte, whatever it holds.
    const Packet odd = {0x45, 1, 2};
    const auto s = Segmenter::start(VirtioNetRepr{}, odd);
    ASSERT_TRUE(s);
    EXPECT_EQ(cut(*s)[0], odd);
}

TEST(SegmenterTest, RefusesInconsistentHeaders) {
    const Shape tcp4{false, true}, tcp6{true, true}, udp4{false, false};
    struct Bad {
        const char* name;
        Shape shape;
        std::size_t payload;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*spoil)(VirtioNetRepr&, Packet&);
    };
    // Each case starts from a consistent header and packet and spoils one aspect. Some indexes
    // depend on the IP version: byte 6 holds the flags in IPv4, where 0x20 is "more fragments",
    // but the next header in IPv6. Data offset 0x40 means 4 * 4 = 16 bytes, less than a TCP
    // header.
    const Bad cases[] = {
        {"TCPv4 GSO on an IPv6 packet", tcp6, 3000, [](VirtioNetRepr& h, Packet&) { h.gsoType = virtio::kGsoTCPv4; }},
        {"TCPv6 GSO on an IPv4 packet", tcp4, 3000, [](VirtioNetRepr& h, Packet&) { h.gsoType = virtio::kGsoTCPv6; }},
        {"TCP GSO on a UDP packet", udp4, 3000, [](VirtioNetRepr& h, Packet&) { h.gsoType = virtio::kGsoTCPv4; }},
        {"UDP GSO on a TCP packet", tcp4, 3000, [](VirtioNetRepr& h, Packet&) { h.gsoType = virtio::kGsoUDPL4; }},
        {"fragmentation offload", udp4, 3000, [](VirtioNetRepr& h, Packet&) { h.gsoType = virtio::kGsoUDP; }},
        {"unknown GSO type", tcp4, 3000, [](VirtioNetRepr& h, Packet&) { h.gsoType = 9; }},
        {"GSO size 0", tcp4, 3000, [](VirtioNetRepr& h, Packet&) { h.gsoSize = 0; }},
        {"checksum start elsewhere", tcp4, 3000, [](VirtioNetRepr& h, Packet&) { h.checksumStart = 4; }},
        {"no payload to cut", tcp4, 0, [](VirtioNetRepr&, Packet&) {}},
        {"IPv4 length past the read", tcp4, 3000, [](VirtioNetRepr&, Packet& p) { p.resize(p.size() - 1); }},
        {"IPv4 fragment", tcp4, 3000, [](VirtioNetRepr&, Packet& p) { p[6] |= 0x20; }},
        {"IPv6 extension header", tcp6, 3000, [](VirtioNetRepr&, Packet& p) { p[6] = ipproto::kHopByHop; }},
        {"TCP data offset below 5", tcp4, 3000, [](VirtioNetRepr&, Packet& p) { p[20 + 12] = 0x40; }},
        {"not IP", tcp4, 3000, [](VirtioNetRepr&, Packet& p) { p[0] = 0x15; }},
        {"partial checksum past the end", tcp4, 100,
         [](VirtioNetRepr& h, Packet& p) {
             h.gsoType = virtio::kGsoNone;
             // The sum would start at the last byte, so the field 16 bytes further on lies outside
             // the packet.
             h.checksumStart = static_cast<uint16_t>(p.size() - 1);
         }},
        {"partial checksum field past the end", tcp4, 100,
         [](VirtioNetRepr& h, Packet&) {
             h.gsoType = virtio::kGsoNone;
             // 20 + 0xFFFF = 65555, which 16-bit arithmetic would wrap to 19, a position inside
             // the packet. The bound holds only if the addition is done in a wider type.
             h.checksumOffset = 0xFFFF;
         }},
    };
    for (const auto& c : cases) {
        Packet packet = build(c.shape, kSequence, payloadBytes(c.payload));
        VirtioNetRepr header = largeSegmentHeader(c.shape, packet, 1000);
        // Spoiling comes last, since building the header writes into the packet and reads its
        // size.
        c.spoil(header, packet);
        EXPECT_FALSE(Segmenter::start(header, packet)) << c.name;
    }
    EXPECT_FALSE(Segmenter::start(VirtioNetRepr{}, Bytes{})) << "empty";
}

// ---- coalescing ----

std::vector<Packet> run(const Shape& shape, std::size_t count, std::size_t size, std::size_t lastSize) {
    // Builds count consecutive segments of one stream. Sequence and payload pattern continue from
    // packet to packet, and the identification rises by one, as the segmenter numbers its output;
    // this lets the round trip be compared byte for byte.
    std::vector<Packet> packets;
    uint32_t sequence = kSequence;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = i + 1 == count ? lastSize : size;
        Shape s = shape;
        // PSH ends a run, so only the last segment keeps it.
        if (i + 1 != count) s.flags &= static_cast<uint8_t>(~tcpflag::kPSH);
        packets.push_back(build(s, sequence, payloadBytes(n, offset), static_cast<uint16_t>(kIdentification + i)));
        sequence += static_cast<uint32_t>(n);
        offset += n;
    }
    return packets;
}

// The views point into the given packets, which must stay alive and unchanged while the views are
// used.
std::vector<Bytes> views(const std::vector<Packet>& packets) { return {packets.begin(), packets.end()}; }

TEST(CoalesceTest, JoinedSegmentCutsBackIntoTheSamePackets) {
    struct Case {
        const char* name;
        Shape shape;
        std::size_t count, size, lastSize;
    };
    // In the last case each packet has 20 + 32 = 52 header bytes. 47 segments make 52 + 47 * 1368
    // = 64348 bytes, and a 48th would give 65716, above the 65535 an IPv4 length can hold. The
    // other 13 form a second run.
    const Case cases[] = {
        {"IPv4, equal sizes", {false, true, tcpflag::kACK, false}, 4, 1000, 1000},
        {"IPv4, odd last with PSH", {false, true, tcpflag::kACK | tcpflag::kPSH, true}, 5, 1368, 7},
        {"IPv6 with timestamps", {true, true, tcpflag::kACK, true}, 3, 1348, 1000},
        {"IPv4, 47 full segments: stops at 64 KiB", {false, true, tcpflag::kACK, true}, 60, 1368, 1368},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto packets = run(c.shape, c.count, c.size, c.lastSize);
        const auto in = views(packets);
        Packet out(65536 + 64);
        std::size_t at = 0;
        while (at < in.size()) {
            const Coalesced joined = coalesceTCP(std::span(in).subspan(at), out);
            // At least two must join each time, which also guarantees that at advances and the
            // loop ends.
            ASSERT_GE(joined.packets, 2u) << "at " << at;
            EXPECT_LE(joined.size, 65535u);
            // The size of the full segments, not of a shorter last one, since this is the size
            // used for cutting.
            EXPECT_EQ(joined.header.gsoSize, c.size);
            EXPECT_EQ(joined.header.flags, virtio::kNeedsChecksum);
            EXPECT_EQ(joined.header.gsoType, c.shape.ipv6 ? virtio::kGsoTCPv6 : virtio::kGsoTCPv4);
            EXPECT_EQ(joined.header.checksumStart, ipHeaderSize(c.shape.ipv6));
            EXPECT_EQ(joined.header.checksumOffset, 16);
            // IP and TCP headers together: the timestamps option takes 10 bytes and two NOPs,
            // which makes the TCP header 20 + 12 = 32.
            EXPECT_EQ(joined.header.headerLength, ipHeaderSize(c.shape.ipv6) + (c.shape.timestamps ? 32 : 20));
            // The kernel would cut it exactly as the segmenter does.
            const auto s = Segmenter::start(joined.header, Bytes(out).first(joined.size));
            ASSERT_TRUE(s);
            const auto again = cut(*s);
            ASSERT_EQ(again.size(), joined.packets);
            // Comparing whole packets covers headers, options and checksums as well as the
            // payload. The index starts at the packets this round consumed.
            for (std::size_t k = 0; k < again.size(); ++k) EXPECT_EQ(again[k], packets[at + k]) << "packet " << at + k;
            at += joined.packets;
        }
    }
}

TEST(CoalesceTest, RunsEndWhereSegmentsStopMatching) {
    const Shape shape{false, true, tcpflag::kACK, true};
    struct Case {
        const char* name;
        void (*spoil)(std::vector<Packet>&);
        // The run starts at the first packet, so 2 means that the third was left out, and 1 that
        // nothing was joined.
        std::size_t expected;  // packets the first result holds
    };
    // The first segment sets the size. A shorter one, or one with PSH, may still join but must be
    // the last; a larger one cannot join, because the result could not be cut back into the same
    // packets. Segments with bad checksums stay out, as a join would give their bytes a fresh,
    // valid checksum.
    const Case cases[] = {
        {"all joinable", [](std::vector<Packet>&) {}, 4},
        {"gap in sequence", [](std::vector<Packet>& p) { p[2] = build({false, true, tcpflag::kACK, true}, kSequence + 5000, payloadBytes(1000)); }, 2},
        {"other flow", [](std::vector<Packet>& p) {
             Packet q = build({false, true, tcpflag::kACK, true}, kSequence + 2000, payloadBytes(1000));
             storeBE16(&q[20], 40001);  // source port, checksum fixed below
             // The TCP checksum field, at 20 + 16; it must be zero before the new sum is taken.
             q[36] = q[37] = 0;
             // With the checksum made valid again, the different port is the only reason left to
             // refuse the packet.
             Checksum sum = pseudo(false).sum(ipproto::kTCP, static_cast<uint32_t>(q.size() - 20));
             sum.add(Bytes(q).subspan(20));
             storeBE16(&q[36], sum.finish());
             p[2] = q;
         }, 2},
        {"PSH in the middle ends the run", [](std::vector<Packet>& p) { p[1] = build({false, true, tcpflag::kACK | tcpflag::kPSH, true}, kSequence + 1000, payloadBytes(1000, 1000)); }, 2},
        {"PSH on the first", [](std::vector<Packet>& p) { p[0] = build({false, true, tcpflag::kACK | tcpflag::kPSH, true}, kSequence, payloadBytes(1000)); }, 1},
        {"larger segment after the first", [](std::vector<Packet>& p) { p[1] = build({false, true, tcpflag::kACK, true}, kSequence + 1000, payloadBytes(1001, 1000)); }, 1},
        {"short segment ends the run", [](std::vector<Packet>& p) { p[1] = build({false, true, tcpflag::kACK, true}, kSequence + 1000, payloadBytes(999, 1000)); }, 2},
        {"bad TCP checksum", [](std::vector<Packet>& p) { p[2][100] ^= 1; }, 2},
        {"bad IPv4 header checksum", [](std::vector<Packet>& p) { p[1][10] ^= 1; }, 1},
        {"changed timestamp option", [](std::vector<Packet>& p) {
             Packet q = p[3];
             // The option area starts at 20 + 20 and the value 4 bytes later, after two NOPs, kind
             // and length. The last of its four bytes is changed, so 1000 becomes 1001.
             q[20 + 20 + 4 + 3] ^= 1;  // timestamp value, checksum fixed below
             q[36] = q[37] = 0;
             Checksum sum = pseudo(false).sum(ipproto::kTCP, static_cast<uint32_t>(q.size() - 20));
             sum.add(Bytes(q).subspan(20));
             storeBE16(&q[36], sum.finish());
             p[3] = q;
         }, 3},
        {"SYN first", [](std::vector<Packet>& p) { p[0] = build({false, true, tcpflag::kACK | tcpflag::kSYN, true}, kSequence, payloadBytes(1000)); }, 1},
        {"pure acknowledgment first", [](std::vector<Packet>& p) { p[0] = build({false, true, tcpflag::kACK, true}, kSequence, {}); }, 1},
        {"UDP first", [](std::vector<Packet>& p) { p[0] = build({false, false, 0, false}, 0, payloadBytes(1000)); }, 1},
    };
    for (const auto& c : cases) {
        auto packets = run(shape, 4, 1000, 1000);
        // Must come before the views are taken: a spoiler may replace a whole packet, and a view
        // of the old buffer would then dangle.
        c.spoil(packets);
        Packet out(65536 + 64);
        const auto in = views(packets);
        const Coalesced joined = coalesceTCP(in, out);
        EXPECT_EQ(joined.packets, c.expected) << c.name;
        // A single packet is not written to out: size 0 and a default header tell the caller to
        // use the original packet.
        if (joined.packets == 1) {
            EXPECT_EQ(joined.size, 0u) << c.name;
            EXPECT_EQ(joined.header, VirtioNetRepr{}) << c.name;
        }
    }
    Packet out(65536);
    // Empty input yields 0, which differs from the 1 reported for a packet that cannot be joined.
    EXPECT_EQ(coalesceTCP({}, out).packets, 0u);
}

}  // namespace
}  // namespace zavo::wire
