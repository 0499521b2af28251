#include "zavo/wire/offload.hpp"

#include <algorithm>
#include <cstring>

#include "zavo/wire/checksum.hpp"
#include "zavo/wire/ipv4.hpp"
#include "zavo/wire/ipv6.hpp"
#include "zavo/wire/tcp.hpp"
#include "zavo/wire/udp.hpp"

namespace zavo::wire {

namespace {

constexpr std::size_t kTCPChecksumOffset = 16;
constexpr std::size_t kUDPChecksumOffset = 6;
constexpr std::size_t kMaxIPPacket = 65535;
// The kernel cuts a large segment into at most this many again.
constexpr std::size_t kMaxCoalesced = 64;

// The pseudo-header of an IP packet whose version and header length the
// caller has already checked.
PseudoHeader pseudoOf(Bytes ip, bool ipv6) {
    if (ipv6) {
        IPv6Address s{}, d{};
        std::copy_n(&ip[8], 16, s.begin());
        std::copy_n(&ip[24], 16, d.begin());
        return PseudoHeader::v6(s, d);
    }
    IPv4Address s{}, d{};
    std::copy_n(&ip[12], 4, s.begin());
    std::copy_n(&ip[16], 4, d.begin());
    return PseudoHeader::v4(s, d);
}

void fillIPv4Checksum(MutableBytes header) {
    header[10] = header[11] = 0;
    Checksum sum;
    sum.add(header);
    storeBE16(&header[10], sum.finish());
}

// Fills the TCP or UDP checksum of an IP packet whose headers are in place
// (a computed 0 goes out as 0xFFFF for UDP, where 0 means "no checksum").
void fillTransportChecksum(MutableBytes packet, std::size_t ipHeaderLength, bool ipv6, uint8_t protocol) {
    const MutableBytes transport = packet.subspan(ipHeaderLength);
    const std::size_t field = protocol == ipproto::kTCP ? kTCPChecksumOffset : kUDPChecksumOffset;
    transport[field] = transport[field + 1] = 0;
    Checksum sum = pseudoOf(packet, ipv6).sum(protocol, static_cast<uint32_t>(transport.size()));
    sum.add(transport);
    uint16_t value = sum.finish();
    if (protocol == ipproto::kUDP && value == 0) value = 0xFFFF;
    storeBE16(&transport[field], value);
}

}  // namespace

// ---- segmentation ----

std::optional<Segmenter> Segmenter::start(const VirtioNetRepr& header, Bytes packet) {
    if (packet.empty()) return std::nullopt;
    Segmenter s;
    const uint8_t gso = header.gsoType & static_cast<uint8_t>(~virtio::kGsoECN);
    s.ecn_ = (header.gsoType & virtio::kGsoECN) != 0;
    const bool partial = (header.flags & virtio::kNeedsChecksum) != 0;

    if (gso == virtio::kGsoNone) {
        // One packet: passed on byte for byte, its checksum completed when partial.
        s.packet_ = packet;
        if (partial) {
            const std::size_t start = header.checksumStart;
            const std::size_t field = start + header.checksumOffset;
            if (start >= packet.size() || field + 2 > packet.size()) return std::nullopt;
            s.checksumStart_ = start;
            s.checksumField_ = field;
        }
        return s;
    }

    const int version = packet[0] >> 4;
    uint8_t protocol = 0;
    if (version == 4) {
        const auto ip = IPv4Header::check(packet);
        if (!ip || ip->moreFragments() || ip->fragmentOffset() != 0) return std::nullopt;
        s.packet_ = ip->bytes();
        s.ipHeaderLength_ = ip->headerLength();
        protocol = ip->protocol();
    } else if (version == 6) {
        const auto ip = IPv6Header::check(packet);
        if (!ip) return std::nullopt;
        s.packet_ = ip->bytes();
        s.ipv6_ = true;
        s.ipHeaderLength_ = kIPv6HeaderSize;
        protocol = ip->nextHeader();  // extension headers are not cut: refused below
    } else {
        return std::nullopt;
    }

    switch (gso) {
        case virtio::kGsoTCPv4:
        case virtio::kGsoTCPv6: {
            if ((gso == virtio::kGsoTCPv4) == s.ipv6_ || protocol != ipproto::kTCP) return std::nullopt;
            const auto tcp = TCPHeader::check(s.packet_.subspan(s.ipHeaderLength_));
            if (!tcp) return std::nullopt;
            s.kind_ = Kind::tcp;
            s.transportHeaderLength_ = tcp->headerLength();
            break;
        }
        case virtio::kGsoUDPL4:
            if (protocol != ipproto::kUDP || s.packet_.size() < s.ipHeaderLength_ + kUDPHeaderSize) return std::nullopt;
            s.kind_ = Kind::udp;
            s.transportHeaderLength_ = kUDPHeaderSize;
            break;
        default:
            return std::nullopt;
    }
    if (partial && header.checksumStart != s.ipHeaderLength_) return std::nullopt;
    const std::size_t headers = s.ipHeaderLength_ + s.transportHeaderLength_;
    const std::size_t payload = s.packet_.size() - headers;
    if (header.gsoSize == 0 || payload == 0) return std::nullopt;
    s.segmentSize_ = header.gsoSize;
    s.count_ = (payload + s.segmentSize_ - 1) / s.segmentSize_;
    return s;
}

std::size_t Segmenter::maxPacketSize() const {
    if (kind_ == Kind::whole) return packet_.size();
    const std::size_t headers = ipHeaderLength_ + transportHeaderLength_;
    return headers + std::min(segmentSize_, packet_.size() - headers);
}

std::size_t Segmenter::emitWhole(MutableBytes out) const {
    if (out.size() < packet_.size()) return 0;
    std::memcpy(out.data(), packet_.data(), packet_.size());
    if (checksumStart_) {
        // The field holds the pseudo-header sum; the rest is added here.
        Checksum sum;
        sum.add(Bytes(out.data() + *checksumStart_, packet_.size() - *checksumStart_));
        storeBE16(&out[checksumField_], sum.finish());
    }
    return packet_.size();
}

std::size_t Segmenter::emit(std::size_t index, MutableBytes out) const {
    if (index >= count_) return 0;
    if (kind_ == Kind::whole) return emitWhole(out);

    const std::size_t headers = ipHeaderLength_ + transportHeaderLength_;
    const std::size_t offset = index * segmentSize_;
    const std::size_t length = std::min(segmentSize_, packet_.size() - headers - offset);
    const std::size_t total = headers + length;
    if (out.size() < total) return 0;
    std::memcpy(out.data(), packet_.data(), headers);
    std::memcpy(out.data() + headers, packet_.data() + headers + offset, length);
    const bool last = index + 1 == count_;

    if (ipv6_) {
        storeBE16(&out[4], static_cast<uint16_t>(total - kIPv6HeaderSize));
    } else {
        storeBE16(&out[2], static_cast<uint16_t>(total));
        // Each packet gets its own identification, as if sent one by one.
        storeBE16(&out[4], static_cast<uint16_t>(loadBE16(&packet_[4]) + index));
        fillIPv4Checksum(out.first(ipHeaderLength_));
    }

    const MutableBytes transport = out.subspan(ipHeaderLength_, total - ipHeaderLength_);
    uint8_t protocol = 0;
    if (kind_ == Kind::tcp) {
        storeBE32(&transport[4], loadBE32(&packet_[ipHeaderLength_ + 4]) + static_cast<uint32_t>(offset));
        uint8_t flags = transport[13];
        if (!last) flags &= static_cast<uint8_t>(~(tcpflag::kFIN | tcpflag::kPSH));
        if (index > 0 && ecn_) flags &= static_cast<uint8_t>(~tcpflag::kCWR);
        transport[13] = flags;
        protocol = ipproto::kTCP;
    } else {
        storeBE16(&transport[4], static_cast<uint16_t>(transport.size()));
        protocol = ipproto::kUDP;
    }
    fillTransportChecksum(out.first(total), ipHeaderLength_, ipv6_, protocol);
    return total;
}

std::size_t Segmenter::emitUncut(MutableBytes out) const {
    if (kind_ != Kind::tcp || out.size() < packet_.size()) return 0;
    std::memcpy(out.data(), packet_.data(), packet_.size());
    if (!ipv6_) fillIPv4Checksum(out.first(ipHeaderLength_));
    fillTransportChecksum(out.first(packet_.size()), ipHeaderLength_, ipv6_, ipproto::kTCP);
    return packet_.size();
}

// ---- coalescing ----

namespace {

struct TCPPacket {
    Bytes ip;         // the whole packet, IP length
    Bytes transport;  // the TCP header and payload
    bool ipv6 = false;
    std::size_t ipHeaderLength = 0;
    std::size_t tcpHeaderLength = 0;
    std::size_t payloadLength = 0;
    uint32_t sequence = 0;
    uint8_t flags = 0;
};

// A TCP segment that may join a run: ACK (PSH allowed), no other flag, some
// payload, no IPv4 options or fragments. Its checksums are checked apart
// (checksumsValid), only once it would really join a run: a packet that ends
// one is looked at again as the first of the next call.
std::optional<TCPPacket> inspect(Bytes packet) {
    if (packet.empty()) return std::nullopt;
    TCPPacket p;
    if ((packet[0] >> 4) == 4) {
        const auto ip = IPv4Header::check(packet);
        if (!ip || ip->headerLength() != kIPv4MinHeaderSize || ip->protocol() != ipproto::kTCP ||
            ip->moreFragments() || ip->fragmentOffset() != 0) {
            return std::nullopt;
        }
        p.ip = ip->bytes();
        p.ipHeaderLength = kIPv4MinHeaderSize;
        p.transport = ip->payload();
    } else if ((packet[0] >> 4) == 6) {
        const auto ip = IPv6Header::check(packet);
        if (!ip || ip->nextHeader() != ipproto::kTCP) return std::nullopt;
        p.ip = ip->bytes();
        p.ipv6 = true;
        p.ipHeaderLength = kIPv6HeaderSize;
        p.transport = ip->payload();
    } else {
        return std::nullopt;
    }
    const auto tcp = TCPHeader::check(p.transport);
    if (!tcp) return std::nullopt;
    const uint8_t others = static_cast<uint8_t>(~(tcpflag::kACK | tcpflag::kPSH));
    if (!tcp->ack() || (tcp->flags() & others) != 0 || tcp->payload().empty()) return std::nullopt;
    p.tcpHeaderLength = tcp->headerLength();
    p.payloadLength = tcp->payload().size();
    p.sequence = tcp->sequenceNumber();
    p.flags = tcp->flags();
    return p;
}

// Checked before a segment joins a run, so a corrupted one is never hidden
// inside a joined segment whose checksum the kernel no longer verifies.
bool checksumsValid(const TCPPacket& p) {
    if (!p.ipv6) {
        Checksum header;
        header.add(p.ip.first(kIPv4MinHeaderSize));
        if (!checksumValid(header)) return false;
    }
    Checksum sum = pseudoOf(p.ip, p.ipv6).sum(ipproto::kTCP, static_cast<uint32_t>(p.transport.size()));
    sum.add(p.transport);
    return checksumValid(sum);
}

bool sameRange(Bytes a, Bytes b, std::size_t from, std::size_t to) {
    return std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
}

// Same flow and the same everything the joined header keeps from the first.
bool joinable(const TCPPacket& first, const TCPPacket& next) {
    if (first.ipv6 != next.ipv6 || first.tcpHeaderLength != next.tcpHeaderLength) return false;
    const Bytes a = first.ip;
    const Bytes b = next.ip;
    if (first.ipv6) {
        // version, traffic class, flow label; next header, hop limit, addresses
        if (!sameRange(a, b, 0, 4) || !sameRange(a, b, 6, kIPv6HeaderSize)) return false;
    } else {
        // type of service; flags; TTL, protocol; addresses (identification and lengths differ)
        if (a[1] != b[1] || a[6] != b[6] || !sameRange(a, b, 8, 10) || !sameRange(a, b, 12, 20)) return false;
    }
    const std::size_t t = first.ipHeaderLength;
    // ports; acknowledgment, data offset; window, urgent pointer; options
    return sameRange(a.subspan(t), b.subspan(t), 0, 4) && sameRange(a.subspan(t), b.subspan(t), 8, 13) &&
           sameRange(a.subspan(t), b.subspan(t), 14, 16) && sameRange(a.subspan(t), b.subspan(t), 18, first.tcpHeaderLength);
}

}  // namespace

Coalesced coalesceTCP(std::span<const Bytes> packets, MutableBytes out) {
    if (packets.empty()) return {};
    const Coalesced single{1, 0, {}};
    const auto first = inspect(packets[0]);
    if (!first || (first->flags & tcpflag::kPSH) != 0) return single;

    const std::size_t headers = first->ipHeaderLength + first->tcpHeaderLength;
    const std::size_t segment = first->payloadLength;
    const std::size_t limit = std::min(out.size(), first->ipv6 ? kMaxIPPacket + kIPv6HeaderSize : kMaxIPPacket);
    std::size_t total = first->ip.size();
    uint32_t nextSequence = first->sequence + static_cast<uint32_t>(segment);
    std::size_t taken = 1;
    uint8_t lastFlags = first->flags;
    if (out.size() < total) return single;
    std::memcpy(out.data(), first->ip.data(), total);
    while (taken < packets.size() && taken < kMaxCoalesced) {
        const auto next = inspect(packets[taken]);
        if (!next || !joinable(*first, *next) || next->sequence != nextSequence || next->payloadLength > segment ||
            total + next->payloadLength > limit || !checksumsValid(*next)) {
            break;
        }
        if (taken == 1 && !checksumsValid(*first)) return single;
        // Same header sizes as the first (joinable), so the payload starts at the same place.
        std::memcpy(out.data() + total, next->ip.data() + headers, next->payloadLength);
        total += next->payloadLength;
        nextSequence += static_cast<uint32_t>(next->payloadLength);
        lastFlags = next->flags;
        ++taken;
        if (next->payloadLength < segment || (next->flags & tcpflag::kPSH) != 0) break;  // a run ends there
    }
    if (taken == 1) return single;

    const MutableBytes joined = out.first(total);
    const std::size_t tcpLength = total - first->ipHeaderLength;
    if (first->ipv6) {
        storeBE16(&joined[4], static_cast<uint16_t>(tcpLength));
    } else {
        storeBE16(&joined[2], static_cast<uint16_t>(total));
        fillIPv4Checksum(joined.first(kIPv4MinHeaderSize));
    }
    MutableBytes tcp = joined.subspan(first->ipHeaderLength);
    tcp[13] = static_cast<uint8_t>(first->flags | (lastFlags & tcpflag::kPSH));
    // A partial checksum: the pseudo-header sum, which whoever cuts or
    // delivers the segment completes over the bytes.
    storeBE16(&tcp[kTCPChecksumOffset],
              pseudoOf(joined, first->ipv6).sum(ipproto::kTCP, static_cast<uint32_t>(tcpLength)).fold());

    Coalesced result;
    result.packets = taken;
    result.size = total;
    result.header.flags = virtio::kNeedsChecksum;
    result.header.gsoType = first->ipv6 ? virtio::kGsoTCPv6 : virtio::kGsoTCPv4;
    result.header.headerLength = static_cast<uint16_t>(headers);
    result.header.gsoSize = static_cast<uint16_t>(segment);
    result.header.checksumStart = static_cast<uint16_t>(first->ipHeaderLength);
    result.header.checksumOffset = kTCPChecksumOffset;
    return result;
}

}  // namespace zavo::wire
