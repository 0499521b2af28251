// IP output: checks the source against the NIC's spoofing setting, routes,
// writes the IP header and the transport datagram into one buffer, and
// fragments UDP/ICMP datagrams larger than the link MTU (IPv4 without DF,
// IPv6 with a fragment header). TCP segments are never fragmented.
#include <algorithm>

#include "stack/stack_impl.hpp"
#include "zavo/wire/ipv4.hpp"
#include "zavo/wire/ipv6.hpp"

namespace zavo::netstack {

namespace {

constexpr uint8_t kHopLimit = 64;

// Picks the family from the source alone; sendTransport() has already refused mixed families.
wire::PseudoHeader pseudoFor(const Address& source, const Address& destination) {
    return source.v6 ? wire::PseudoHeader::v6(source.v6Bytes(), destination.v6Bytes())
                     : wire::PseudoHeader::v4(source.v4Bytes(), destination.v4Bytes());
}

// The whole transport datagram, IPv4 header in front of it.
std::optional<Packet> buildIPv4(const TransportOut& out, uint16_t identification) {
    // The IPv4 total length is a 16-bit field that includes the header, so the transport part may
    // be at most 65535 - 20 = 65515 bytes.
    if (out.length > 0xFFFF - wire::kIPv4MinHeaderSize) return std::nullopt;
    wire::IPv4Repr ip;
    ip.source = out.source.v4Bytes();
    ip.destination = out.destination.v4Bytes();
    ip.protocol = out.protocol;
    ip.ttl = kHopLimit;
    ip.payloadLength = static_cast<uint16_t>(out.length);
    ip.identification = identification;
    ip.dontFragment = out.dontFragment;
    Packet packet(ip.headerLength() + out.length);
    const wire::MutableBytes bytes(packet);
    if (!ip.emit(bytes) || !out.emit(bytes.subspan(ip.headerLength()), pseudoFor(out.source, out.destination))) {
        return std::nullopt;
    }
    return packet;
}

std::optional<Packet> buildIPv6(const TransportOut& out) {
    // The IPv6 payload length leaves out the fixed header, so the transport part may use all 65535
    // bytes.
    if (out.length > 0xFFFF) return std::nullopt;
    wire::IPv6Repr ip;
    ip.source = out.source.v6Bytes();
    ip.destination = out.destination.v6Bytes();
    ip.nextHeader = out.protocol;
    ip.hopLimit = kHopLimit;
    ip.payloadLength = static_cast<uint16_t>(out.length);
    Packet packet(ip.headerLength() + out.length);
    const wire::MutableBytes bytes(packet);
    if (!ip.emit(bytes) || !out.emit(bytes.subspan(ip.headerLength()), pseudoFor(out.source, out.destination))) {
        return std::nullopt;
    }
    return packet;
}

// Pieces of `data` no larger than `limit`, all but the last a multiple of 8.
std::vector<wire::Bytes> pieces(wire::Bytes data, std::size_t limit) {
    std::vector<wire::Bytes> out;
    // Fragment offsets are counted in 8-byte units, so the piece size is rounded down: a limit of
    // 1452 gives 1448. A limit below 8 would make the unit 0 and the loop endless, which is why
    // callers check the MTU first.
    const std::size_t unit = limit / 8 * 8;
    for (std::size_t offset = 0; offset < data.size(); offset += unit) {
        out.push_back(data.subspan(offset, std::min(unit, data.size() - offset)));
    }
    return out;
}

}  // namespace

// With local delivery on, a packet for any address the stack owns goes back to its input side and
// counts as sent; otherwise a refusal by the link is counted and reported as false.
bool Stack::Impl::queuePacket(const NIC& n, const Address& destination, Packet&& packet) {
    if (options_.localDelivery) {
        if (const NIC* owner = ownerOf(destination)) {
            deliverLocally(owner->id, std::move(packet));
            return true;
        }
    }
    if (!n.link->queueOutbound(std::move(packet))) {
        ++stats_.linkDropped;
        return false;
    }
    return true;
}

bool Stack::Impl::sendTransport(const TransportOut& out) {
    if (closed_ || out.source.v6 != out.destination.v6) return false;
    if (out.source.v6 ? !options_.ipv6 : !options_.ipv4) return false;
    // A local destination needs no route, and below it also skips fragmentation, since the packet
    // never crosses a link.
    const NIC* local = options_.localDelivery ? ownerOf(out.destination) : nullptr;
    const NIC* n = local ? local : route(out.destination);
    if (!n) {
        ++stats_.noRoute;
        return false;
    }
    // Without spoofing a NIC only sends from its own addresses.
    if (!n->spoofing && !n->owns(out.source) && !ownerOf(out.source)) return false;

    const std::size_t mtu = n->link->mtu();
    if (!out.source.v6) {
        auto packet = buildIPv4(out, nextIPv4Id_++);
        if (!packet) return false;
        // A datagram that may not be fragmented is queued whole even when it exceeds the MTU.
        if (packet->size() <= mtu || !out.fragmentable || local) return queuePacket(*n, out.destination, std::move(*packet));
        // Leaves room for at least one 8-byte unit per fragment, as pieces() requires.
        if (mtu < wire::kIPv4MinHeaderSize + 8) return false;
        // Reads back the header just written, so every fragment repeats its identification,
        // addresses and protocol.
        const auto header = wire::IPv4Header::check(*packet);
        auto ip = header ? wire::IPv4Repr::parse(*header) : std::nullopt;
        if (!ip) return false;
        std::size_t offset = 0;
        // The parts are views into `packet`, which must stay alive through the loop. With an MTU
        // of 1500, a 3000-byte datagram becomes 1480, 1480 and 40 bytes at offset fields 0, 185
        // and 370.
        const auto parts = pieces(header->payload(), mtu - wire::kIPv4MinHeaderSize);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            ip->payloadLength = static_cast<uint16_t>(parts[i].size());
            ip->fragmentOffset = static_cast<uint16_t>(offset / 8);
            ip->moreFragments = i + 1 < parts.size();
            Packet fragment(wire::kIPv4MinHeaderSize + parts[i].size());
            if (!ip->emit(fragment)) return false;
            std::copy(parts[i].begin(), parts[i].end(), fragment.begin() + wire::kIPv4MinHeaderSize);
            // Fragments queued before a refusal are not taken back, so false can mean that part of
            // the datagram has left.
            if (!queuePacket(*n, out.destination, std::move(fragment))) return false;
            offset += parts[i].size();
        }
        return true;
    }

    auto packet = buildIPv6(out);
    if (!packet) return false;
    if (packet->size() <= mtu || !out.fragmentable || local) return queuePacket(*n, out.destination, std::move(*packet));
    // Each fragment carries 40 + 8 = 48 bytes of headers; an MTU of 1500 leaves 1452, rounded down
    // to 1448 bytes of data.
    constexpr std::size_t kOverhead = wire::kIPv6HeaderSize + wire::kIPv6FragmentHeaderSize;
    if (mtu < kOverhead + 8) return false;
    const auto header = wire::IPv6Header::check(*packet);
    if (!header) return false;
    wire::IPv6Repr ip = wire::IPv6Repr::parse(*header);
    // The fixed header now announces the fragment header, which in turn names the transport
    // protocol through emit() below.
    ip.nextHeader = wire::ipproto::kFragment;
    wire::IPv6Fragment fragmentHeader;
    // One value for all fragments of this datagram; unlike the IPv4 counter, it advances only when
    // fragmenting.
    fragmentHeader.identification = nextIPv6Id_++;
    std::size_t offset = 0;
    const auto parts = pieces(header->payload(), mtu - kOverhead);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The fragment header counts as payload here: 8 + 1448 = 1456 for a full piece.
        ip.payloadLength = static_cast<uint16_t>(wire::kIPv6FragmentHeaderSize + parts[i].size());
        fragmentHeader.offset = static_cast<uint16_t>(offset / 8);
        fragmentHeader.moreFragments = i + 1 < parts.size();
        Packet fragment(kOverhead + parts[i].size());
        const wire::MutableBytes bytes(fragment);
        if (!ip.emit(bytes) || !fragmentHeader.emit(bytes.subspan(wire::kIPv6HeaderSize), out.protocol)) return false;
        std::copy(parts[i].begin(), parts[i].end(), fragment.begin() + kOverhead);
        if (!queuePacket(*n, out.destination, std::move(fragment))) return false;
        offset += parts[i].size();
    }
    return true;
}

}  // namespace zavo::netstack
