// Test helpers: packets built with the wire emitters, and two links joined
// back to back that move packets only when pumped, under one ManualClock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "zavo/netstack/stack.hpp"
#include "zavo/wire/icmp.hpp"
#include "zavo/wire/ipv4.hpp"
#include "zavo/wire/ipv6.hpp"
#include "zavo/wire/tcp.hpp"
#include "zavo/wire/udp.hpp"

namespace zavo::netstack::test {

// Text must be a valid address literal, because the parse result is dereferenced without a check.
inline Address ip(const char* text) { return *Address::parse(text); }
inline FullAddress at(const char* text, uint16_t port) { return {ip(text), port}; }

inline std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// The i >> 8 term shifts the sequence by one every 256 bytes. With seed 0, byte 0 is 0, byte 1 is
// 7 and byte 256 is 1; without the term byte 256 would be 0 again, and blocks swapped or repeated
// at 256-byte distances would compare equal. Different seeds tell payloads of different flows
// apart.
inline std::vector<uint8_t> pattern(std::size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
    return out;
}

// The family is taken from the source alone, so both addresses must belong to the same one.
inline wire::PseudoHeader pseudo(const Address& s, const Address& d) {
    return s.v6 ? wire::PseudoHeader::v6(s.v6Bytes(), d.v6Bytes()) : wire::PseudoHeader::v4(s.v4Bytes(), d.v4Bytes());
}

// Only a version nibble of 6 selects IPv6. An empty packet or any other nibble is labelled IPv4
// and left for the receiving stack to judge.
inline uint16_t linkProtocol(const Packet& p) { return !p.empty() && (p[0] >> 4) == 6 ? kProtocolIPv6 : kProtocolIPv4; }

// An unfragmented IP packet around `transport`, which `emit` writes.
inline Packet ipPacket(const Address& s, const Address& d, uint8_t protocol, std::size_t length,
                       const std::function<void(wire::MutableBytes, const wire::PseudoHeader&)>& emit) {
    // The buffer is sized first, then the IP header is written, and last `emit` fills the span
    // behind it. That span is exactly `length` bytes, and `length` must fit the 16-bit length
    // fields it is cast to.
    Packet p;
    if (s.v6) {
        wire::IPv6Repr r;
        r.source = s.v6Bytes();
        r.destination = d.v6Bytes();
        r.nextHeader = protocol;
        r.payloadLength = static_cast<uint16_t>(length);
        p.resize(40 + length);
        r.emit(p);
        emit(wire::MutableBytes(p).subspan(40), pseudo(s, d));
    } else {
        wire::IPv4Repr r;
        r.source = s.v4Bytes();
        r.destination = d.v4Bytes();
        r.protocol = protocol;
        r.payloadLength = static_cast<uint16_t>(length);
        r.identification = 0x1234;
        p.resize(20 + length);
        r.emit(p);
        emit(wire::MutableBytes(p).subspan(20), pseudo(s, d));
    }
    return p;
}

// The IP payload is the 8-byte UDP header plus the data, so five bytes of data over IPv4 give a
// packet of 20 + 8 + 5 = 33 bytes.
inline Packet udpPacket(const FullAddress& s, const FullAddress& d, const std::vector<uint8_t>& payload) {
    wire::UDPRepr u{s.port, d.port, payload};
    return ipPacket(s.address, d.address, wire::ipproto::kUDP, u.bufferLength(),
                    [&](wire::MutableBytes out, const wire::PseudoHeader& ph) { u.emit(out, ph); });
}

// Returned by value so that a caller can change fields, such as clearing the options, before
// tcpPacket() serializes it.
inline wire::TCPRepr syn(uint16_t sourcePort, uint16_t destinationPort, uint32_t sequence = 1000) {
    wire::TCPRepr t;
    t.sourcePort = sourcePort;
    t.destinationPort = destinationPort;
    t.sequenceNumber = sequence;
    t.flags = wire::tcpflag::kSYN;
    t.windowSize = 65535;
    t.options.maxSegmentSize = 1460;
    return t;
}

inline Packet tcpPacket(const Address& s, const Address& d, const wire::TCPRepr& t) {
    return ipPacket(s, d, wire::ipproto::kTCP, t.bufferLength(),
                    [&](wire::MutableBytes out, const wire::PseudoHeader& ph) { t.emit(out, ph); });
}

inline Packet echoRequest(const Address& s, const Address& d, uint16_t id, uint16_t seq,
                          const std::vector<uint8_t>& payload) {
    // The leading false marks a request; a reply carries true there.
    wire::ICMPEchoRepr e{false, id, seq, payload};
    return ipPacket(s, d, s.v6 ? wire::ipproto::kICMPv6 : wire::ipproto::kICMP, e.bufferLength(),
                    [&](wire::MutableBytes out, const wire::PseudoHeader& ph) {
                        // The ICMPv6 checksum covers the pseudo header, the ICMPv4 one does not,
                        // so only the first emitter needs the addresses.
                        if (s.v6) {
                            e.emitV6(out, ph);
                        } else {
                            e.emitV4(out);
                        }
                    });
}

struct Piece {
    // Counted from the start of the IP payload, so the transport header is included: {0, 1000} of
    // a UDP datagram holds its 8 header bytes and 992 bytes of data.
    std::size_t offset;  // bytes, a multiple of 8
    std::size_t length;
    bool more;
};

// One fragment of an unfragmented IPv4 or IPv6 packet's payload.
inline Packet fragmentOf(const Packet& whole, const Piece& piece, uint32_t identification = 77) {
    // `whole` must be a valid packet and the piece must lie inside its payload, since neither is
    // checked here. Pieces of one datagram must share `identification`; datagrams between the same
    // two addresses need different ones to be kept apart.
    if ((whole[0] >> 4) == 4) {
        const auto h = wire::IPv4Header::check(whole);
        auto r = *wire::IPv4Repr::parse(*h);
        const auto data = h->payload().subspan(piece.offset, piece.length);
        // IPv4 has a 16-bit field, so only the low half of the identification is used.
        r.identification = static_cast<uint16_t>(identification);
        // Offsets travel in units of 8 bytes: 1000 becomes 125. A piece offset that is not a
        // multiple of 8 would be rounded down without notice.
        r.fragmentOffset = static_cast<uint16_t>(piece.offset / 8);
        r.moreFragments = piece.more;
        r.payloadLength = static_cast<uint16_t>(data.size());
        Packet p(20 + data.size());
        r.emit(p);
        std::copy(data.begin(), data.end(), p.begin() + 20);
        return p;
    }
    const auto h = wire::IPv6Header::check(whole);
    auto r = wire::IPv6Repr::parse(*h);
    const auto data = h->payload().subspan(piece.offset, piece.length);
    const wire::IPv6Fragment f{static_cast<uint16_t>(piece.offset / 8), piece.more, identification};
    // Saved before the field is overwritten: the IPv6 header must now announce the fragment
    // header, and the fragment header must name what followed originally.
    const uint8_t next = r.nextHeader;
    r.nextHeader = wire::ipproto::kFragment;
    // The 8-byte fragment header counts as IPv6 payload, which is why the data starts at 40 + 8 =
    // 48.
    r.payloadLength = static_cast<uint16_t>(8 + data.size());
    Packet p(48 + data.size());
    r.emit(p);
    f.emit(wire::MutableBytes(p).subspan(40), next);
    std::copy(data.begin(), data.end(), p.begin() + 48);
    return p;
}

// A UDP datagram as seen on the wire, after IP and UDP checks.
struct SeenUDP {
    FullAddress source;
    FullAddress destination;
    std::vector<uint8_t> payload;
};

// Yields nothing if any layer fails its check or the packet is not UDP. The packet must not be
// empty, because its first byte is read to choose the family.
inline std::optional<SeenUDP> parseUDP(const Packet& p) {
    Address s, d;
    wire::Bytes transport;
    if ((p[0] >> 4) == 4) {
        const auto h = wire::IPv4Header::check(p);
        if (!h || !wire::IPv4Repr::parse(*h) || h->protocol() != wire::ipproto::kUDP) return std::nullopt;
        // A fragment holds only part of the datagram, so its UDP length and checksum could not be
        // verified.
        if (h->moreFragments() || h->fragmentOffset() != 0) return std::nullopt;
        s = Address::fromV4(h->source());
        d = Address::fromV4(h->destination());
        transport = h->payload();
    } else {
        const auto h = wire::IPv6Header::check(p);
        // Extension headers may stand between the IPv6 header and UDP, so the chain is walked
        // instead of reading the next-header field directly.
        const auto upper = h ? wire::findUpperLayer(*h) : std::nullopt;
        if (!upper || upper->fragment || upper->protocol != wire::ipproto::kUDP) return std::nullopt;
        s = Address::fromV6(h->source());
        d = Address::fromV6(h->destination());
        transport = upper->payload;
    }
    const auto uh = wire::UDPHeader::check(transport);
    const auto u = uh ? wire::UDPRepr::parse(*uh, pseudo(s, d)) : std::nullopt;
    if (!u) return std::nullopt;
    // The payload is copied out, so the result stays valid after the packet is gone.
    return SeenUDP{{s, u->sourcePort}, {d, u->destinationPort}, {u->payload.begin(), u->payload.end()}};
}

struct SeenTCP {
    Address source;
    Address destination;
    wire::TCPRepr segment;
    Packet storage;
};

inline std::optional<SeenTCP> parseTCP(Packet p) {
    SeenTCP out;
    // The packet is moved in before parsing, so the headers and the segment are read from bytes
    // that the result itself owns.
    out.storage = std::move(p);
    wire::Bytes transport;
    if ((out.storage[0] >> 4) == 4) {
        const auto h = wire::IPv4Header::check(out.storage);
        if (!h || !wire::IPv4Repr::parse(*h) || h->protocol() != wire::ipproto::kTCP) return std::nullopt;
        out.source = Address::fromV4(h->source());
        out.destination = Address::fromV4(h->destination());
        transport = h->payload();
    } else {
        const auto h = wire::IPv6Header::check(out.storage);
        const auto upper = h ? wire::findUpperLayer(*h) : std::nullopt;
        if (!upper || upper->protocol != wire::ipproto::kTCP) return std::nullopt;
        out.source = Address::fromV6(h->source());
        out.destination = Address::fromV6(h->destination());
        transport = upper->payload;
    }
    const auto th = wire::TCPHeader::check(transport);
    auto t = th ? wire::TCPRepr::parse(*th, pseudo(out.source, out.destination)) : std::nullopt;
    if (!t) return std::nullopt;
    out.segment = *t;
    return out;
}

// Reading removes the packets, so a second call returns just what was sent in between.
inline std::vector<Packet> drain(LinkEndpoint& link) {
    std::vector<Packet> out;
    while (auto p = link.readOutbound()) out.push_back(std::move(*p));
    return out;
}

// Links of two stacks joined back to back.
class LinkPair {
public:
    // Each side queues up to 1024 packets; both share one MTU.
    explicit LinkPair(std::size_t mtu = 1500) : a(1024, mtu), b(1024, mtu) {}

    LinkEndpoint a;
    LinkEndpoint b;
    // Sees (and may change) every packet moved; false drops it.
    std::function<bool(bool aToB, Packet& packet)> tap;

    // Moves packets both ways and fires due timers until nothing moves.
    void pump(Stack& stackA, Stack& stackB, int rounds = 10000) {
        for (int i = 0; i < rounds; ++i) {
            // Both stacks advance before the queues are read, so output from timers that are due
            // is moved in the same round.
            stackA.advance();
            stackB.advance();
            bool moved = false;
            while (auto p = a.readOutbound()) {
                // Set before the tap is asked: a dropped packet also counts as movement and leads
                // to another round.
                moved = true;
                if (!tap || tap(true, *p)) {
                    // Read after the tap, which may have rewritten the packet, and before the
                    // move, because the order in which call arguments are evaluated is not fixed.
                    const uint16_t protocol = linkProtocol(*p);
                    b.injectInbound(protocol, std::move(*p));
                }
            }
            while (auto p = b.readOutbound()) {
                moved = true;
                if (!tap || tap(false, *p)) {
                    const uint16_t protocol = linkProtocol(*p);
                    a.injectInbound(protocol, std::move(*p));
                }
            }
            // A full round in which neither queue held a packet means both stacks have nothing
            // more to say at the present clock time.
            if (!moved) return;
        }
        // Reached when packets still flow after the last round, for example two sides answering
        // each other endlessly. It marks the test as failed but lets it continue.
        ADD_FAILURE() << "links never went quiet";
    }
};

inline std::string familyName(const ::testing::TestParamInfo<bool>& param) { return param.param ? "IPv6" : "IPv4"; }

inline std::vector<Route> defaultRoutes() {
    // A prefix length of 0 matches every address of its family. Both routes lead to NIC 1, so a
    // stack using them must create its NIC under that id.
    return {Route{ip("0.0.0.0"), 0, 1}, Route{ip("::"), 0, 1}};
}

// The two roles of the engine: `app` answers for every destination (a
// promiscuous, spoofing NIC with no addresses), `vpn` owns its addresses
// and originates flows. Their NICs are joined back to back.
struct Pair {
    explicit Pair(std::size_t mtu = 1500, StackOptions appOptions = {}, StackOptions vpnOptions = {})
        : links(mtu), app(withClock(appOptions, 1)), vpn(withClock(vpnOptions, 2)) {
        // The route table and the addresses refer to NIC 1, so the NIC is created first on both
        // sides.
        app.createNIC(1, links.a);
        app.setPromiscuousMode(1, true);
        app.setSpoofing(1, true);
        app.setRouteTable(defaultRoutes());
        vpn.createNIC(1, links.b);
        vpn.addAddress(1, vpnV4, 32);
        vpn.addAddress(1, vpnV6, 128);
        vpn.setRouteTable(defaultRoutes());
    }

    StackOptions withClock(StackOptions o, uint64_t seed) {
        o.clock = &clock;
        // A seed of 0 counts as unset and is replaced, by 1 for `app` and 2 for `vpn`; a seed
        // chosen by the caller is kept.
        if (o.seed == 0) o.seed = seed;
        return o;
    }

    // The clock stands still here, so timers set for later do not fire.
    void pump() { links.pump(app, vpn); }
    // Pumps while time moves on in small steps, so delayed ACKs and
    // retransmissions get their turn.
    void settle(Duration total = std::chrono::milliseconds(500), Duration step = std::chrono::milliseconds(10)) {
        // What can move now is moved before time does. The defaults then make 500 / 10 = 50 steps;
        // a total that is no multiple of the step rounds up, so 25 ms in steps of 10 advances 30
        // ms. The step must be positive or the loop never ends.
        pump();
        for (Duration t{}; t < total; t += step) {
            clock.advance(step);
            pump();
        }
    }

    // Member order matters: the stacks take a pointer to the clock and are attached to the links,
    // so both are declared first, which also makes them outlive the stacks.
    ManualClock clock;
    Address vpnV4 = ip("192.0.2.2");
    Address vpnV6 = ip("2001:db8::2");
    LinkPair links;
    Stack app;
    Stack vpn;
};

}  // namespace zavo::netstack::test
