// One promiscuous, spoofing stack with TCP and UDP forwarders that accept and
// echo, one TCP connection already established through the forwarder, and
// the input as a sequence of packets between clock steps.
//
// Record: [control][length hi][length lo][bytes]. Control bits:
//   0     IPv6 (else IPv4)
//   1     wrap: the bytes are a transport segment; the harness adds a valid IP
//         header and fixes the TCP/UDP/ICMP checksum, so they get past the checks
//   2     fragment the packet in two or three pieces, possibly out of order
//   3-5   clock step before the packet (0 up to 60 s)
//   6-7   with wrap: transport protocol (TCP, UDP, ICMP, raw byte from the data)
// Every packet the stack emits must parse with the wire views: IP header,
// lengths, and the transport checksum of every unfragmented datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "zavo/netstack/stack.hpp"
#include "zavo/wire/checksum.hpp"
#include "zavo/wire/icmp.hpp"
#include "zavo/wire/ipv4.hpp"
#include "zavo/wire/ipv6.hpp"
#include "zavo/wire/tcp.hpp"
#include "zavo/wire/udp.hpp"

using namespace zavo::netstack;
namespace wire = zavo::wire;

namespace {

// The smallest MTU that IPv6 allows. The link is created with it, and checkEmitted() holds every
// packet other than TCP to it.
constexpr std::size_t kMTU = 1280;
// Bounds the work done for one input: bytes after the 64th record are ignored.
constexpr int kMaxRecords = 64;

void require(bool condition) {
    if (!condition) std::abort();
}

// The peer addresses are the source of wrapped traffic and the own addresses are assigned to the
// NIC. The far ones are not assigned, so packets to them depend on promiscuous mode and go to the
// forwarders.
const Address kPeer4 = *Address::parse("198.51.100.1");
const Address kPeer6 = *Address::parse("2001:db8:5::1");
const Address kOwn4 = *Address::parse("192.0.2.1");
const Address kOwn6 = *Address::parse("2001:db8::1");
const Address kFar4 = *Address::parse("203.0.113.1");
const Address kFar6 = *Address::parse("2001:db8:9::1");

// The family is taken from the source alone, so both addresses must be of the same family.
wire::PseudoHeader pseudo(const Address& s, const Address& d) {
    return s.v6 ? wire::PseudoHeader::v6(s.v6Bytes(), d.v6Bytes()) : wire::PseudoHeader::v4(s.v4Bytes(), d.v4Bytes());
}

// Expects a whole datagram, since the checksums cover all of it. A protocol without a branch here
// aborts, so a stack that starts to emit a new one needs a new branch.
void checkTransport(uint8_t protocol, const Address& s, const Address& d, wire::Bytes bytes) {
    if (protocol == wire::ipproto::kTCP) {
        const auto h = wire::TCPHeader::check(bytes);
        require(h && wire::TCPRepr::parse(*h, pseudo(s, d)));
    } else if (protocol == wire::ipproto::kUDP) {
        const auto h = wire::UDPHeader::check(bytes);
        // The UDP length must account for the whole IP payload, with no bytes left over behind the
        // datagram.
        require(h && h->bytes().size() == bytes.size() && wire::UDPRepr::parse(*h, pseudo(s, d)));
    } else if (protocol == wire::ipproto::kICMP) {
        const auto h = wire::ICMPHeader::check(bytes);
        // The ICMPv4 checksum has no pseudo header, unlike the ICMPv6 one below, so no addresses
        // are passed. Only echo replies are accepted: an echo request from the stack would abort.
        require(h && wire::ICMPEchoRepr::parseV4(*h) && wire::ICMPEchoRepr::parseV4(*h)->reply);
    } else if (protocol == wire::ipproto::kICMPv6) {
        const auto h = wire::ICMPHeader::check(bytes);
        require(h && wire::ICMPEchoRepr::parseV6(*h, pseudo(s, d)) && wire::ICMPEchoRepr::parseV6(*h, pseudo(s, d))->reply);
    } else {
        require(false);  // the stack originates nothing else
    }
}

// Every emitted packet: valid IP, within the MTU unless a TCP segment, and a
// valid transport datagram when whole.
void checkEmitted(const Packet& p) {
    // Must come first, because the version is read from p[0].
    require(!p.empty());
    if ((p[0] >> 4) == 4) {
        const auto h = wire::IPv4Header::check(p);
        // The length in the header must equal the packet size, so trailing bytes count as an
        // error.
        require(h && h->bytes().size() == p.size() && wire::IPv4Repr::parse(*h));
        require(h->ttl() == 64);
        if (h->protocol() != wire::ipproto::kTCP) require(p.size() <= kMTU);
        // One fragment does not hold all the bytes its transport checksum covers, so the check
        // ends here. A fragmented TCP segment is itself a failure.
        if (h->moreFragments() || h->fragmentOffset() != 0) {
            require(h->protocol() != wire::ipproto::kTCP);
            return;
        }
        checkTransport(h->protocol(), Address::fromV4(h->source()), Address::fromV4(h->destination()), h->payload());
        return;
    }
    require((p[0] >> 4) == 6);
    const auto h = wire::IPv6Header::check(p);
    require(h && h->bytes().size() == p.size());
    // The transport protocol may sit behind extension headers, so the next header field of the
    // fixed header is not enough.
    const auto upper = wire::findUpperLayer(*h);
    require(upper.has_value());
    if (upper->protocol != wire::ipproto::kTCP) require(p.size() <= kMTU);
    if (upper->fragment) {
        require(upper->fragmentNextHeader != wire::ipproto::kTCP);
        return;
    }
    checkTransport(upper->protocol, Address::fromV6(h->source()), Address::fromV6(h->destination()), upper->payload);
}

// The forwarder callbacks capture this, so a Harness must stay at one address for its whole life.
struct Harness {
    Harness() : link(4096, kMTU), stack(optionsWithClock()) {
        stack.createNIC(1, link);
        stack.setPromiscuousMode(1, true);
        stack.setSpoofing(1, true);
        stack.addAddress(1, kOwn4, 32);
        stack.addAddress(1, kOwn6, 128);
        // One default route per family, both through NIC 1, so replies to any peer address have a
        // way out.
        stack.setRouteTable({Route{*Address::parse("0.0.0.0"), 0, 1}, Route{*Address::parse("::"), 0, 1}});
        stack.setTCPForwarder(4, [this](std::shared_ptr<TCPForwarderRequest> request) {
            // Every other attempt is held, to keep slots busy.
            if ((++attempts & 1) == 0) {
                held.push_back(std::move(request));
                return;
            }
            // Odd attempts get here. The first is the handshake from establish(), which is
            // therefore accepted and not held.
            if (auto endpoint = request->createEndpoint()) adopt(endpoint);
            // Attempts 3, 9 and 15 pass true and attempts 1, 5 and 7 pass false, so both ways of
            // completing a request are used.
            request->complete(attempts % 3 == 0);
        });
        stack.setUDPForwarder([this](UDPForwarderRequest& request) {
            auto endpoint = request.createEndpoint();
            if (!endpoint) return;
            // The observer is stored in the endpoint, so a shared pointer in it would make the
            // endpoint own itself and never be freed.
            std::weak_ptr<udp::Endpoint> weak = endpoint;
            endpoint->setObserver([weak](uint32_t) {
                auto e = weak.lock();
                if (!e) return;
                uint8_t buffer[2048];
                while (auto n = e->read(buffer)) e->send(std::span(buffer, *n));
            });
            // Echoes what is already queued, without relying on the observer being called for data
            // that came before it was set. The result is an optional, so an empty datagram (0
            // bytes) is echoed too and does not end the loop.
            uint8_t buffer[2048];
            while (auto n = endpoint->read(buffer)) endpoint->send(std::span(buffer, *n));
            // Keeps the endpoint alive between packets, as the observer holds only a weak pointer.
            udpEndpoints.push_back(endpoint);
        });
        establish();
    }

    // The fixed seed makes a failing input repeatable. The reassembly timeout of 30 s is shorter
    // than the two longest clock steps, so a record can make waiting fragments expire.
    static StackOptions options() {
        StackOptions o;
        o.icmp = true;
        o.seed = 0x5eed;
        o.reassemblyMemory = 64u << 10;
        o.reassemblyTimeout = std::chrono::seconds(30);
        o.tcpConfig.receiveBufferSize = 64u << 10;
        o.tcpConfig.sendBufferSize = 64u << 10;
        return o;
    }

    // Makes the endpoint an echo server. Here read() returns a plain count, so 0 ends the loop,
    // unlike the optional of the UDP side. When the peer's direction has ended, the endpoint
    // closes its own, which takes connections through the full shutdown.
    void adopt(const std::shared_ptr<tcp::Endpoint>& endpoint) {
        std::weak_ptr<tcp::Endpoint> weak = endpoint;
        endpoint->setObserver([weak](uint32_t events) {
            auto e = weak.lock();
            if (!e) return;
            uint8_t buffer[4096];
            while (std::size_t n = e->read(buffer)) e->write(std::span(buffer, n));
            if ((events & tcp::event::kReadable) && e->readClosed()) e->close();
        });
        tcpEndpoints.push_back(endpoint);
    }

    // Runs in the constructor's initializer list and takes the address of clock, so clock must be
    // declared before stack.
    StackOptions optionsWithClock() {
        StackOptions o = options();
        o.clock = &clock;
        return o;
    }

    // A handshake from the peer, so inputs start with a live connection.
    void establish() {
        // Port 80 at the far address has no listener, so this SYN goes to the TCP forwarder.
        wire::TCPRepr syn;
        syn.sourcePort = 40000;
        syn.destinationPort = 80;
        syn.sequenceNumber = 1000;
        syn.flags = wire::tcpflag::kSYN;
        syn.windowSize = 65535;
        syn.options.maxSegmentSize = 1200;
        inject(wrapTCP(syn));
        // The forwarder's answer is collected here; the loop below looks for the SYN-ACK and skips
        // anything else.
        auto out = drainOnce();
        for (const Packet& p : out) {
            const auto h = wire::IPv4Header::check(p);
            if (!h || h->protocol() != wire::ipproto::kTCP) continue;
            const auto th = wire::TCPHeader::check(h->payload());
            if (!th || !th->syn() || !th->ack()) continue;
            wire::TCPRepr ack;
            ack.sourcePort = 40000;
            ack.destinationPort = 80;
            // A SYN takes one sequence number, so the peer goes on at 1000 + 1, and the ACK number
            // is likewise the stack's own initial sequence plus one.
            ack.sequenceNumber = 1001;
            ack.ackNumber = th->sequenceNumber() + 1;
            ack.flags = wire::tcpflag::kACK;
            ack.windowSize = 65535;
            inject(wrapTCP(ack));
            drainOnce();
        }
    }

    // Builds an IPv4 packet from the peer to the far address. The header has no options, hence the
    // 20 bytes before the segment.
    Packet wrapTCP(const wire::TCPRepr& t) {
        Packet p(20 + t.bufferLength());
        wire::IPv4Repr ip;
        ip.source = kPeer4.v4Bytes();
        ip.destination = kFar4.v4Bytes();
        ip.protocol = wire::ipproto::kTCP;
        ip.payloadLength = static_cast<uint16_t>(t.bufferLength());
        ip.emit(p);
        t.emit(wire::MutableBytes(p).subspan(20), pseudo(kPeer4, kFar4));
        return p;
    }

    void inject(const Packet& p) {
        // The version nibble picks the protocol; an empty packet has none and goes in as IPv4.
        link.injectInbound(!p.empty() && (p[0] >> 4) == 6 ? kProtocolIPv6 : kProtocolIPv4, p);
    }

    // Time moves only when the caller moves clock; advance() then lets the stack act on the new
    // time. All output is checked here, including packets whose contents the caller ignores.
    std::vector<Packet> drainOnce() {
        stack.advance();
        std::vector<Packet> out;
        while (auto p = link.readOutbound()) {
            checkEmitted(*p);
            out.push_back(std::move(*p));
        }
        return out;
    }

    // The order of these members matters. The stack uses the clock and the link, so they are built
    // before it and destroyed after it, while the requests and endpoints further down are
    // destroyed before the stack.
    ManualClock clock;
    LinkEndpoint link;
    Stack stack;
    unsigned attempts = 0;
    std::vector<std::shared_ptr<TCPForwarderRequest>> held;
    std::vector<std::shared_ptr<tcp::Endpoint>> tcpEndpoints;
    std::vector<std::shared_ptr<udp::Endpoint>> udpEndpoints;
};

// The bytes as a transport segment behind a valid IP header; the checksum of
// TCP, UDP and ICMP is made to verify.
Packet wrap(bool v6, uint8_t protocol, const uint8_t* data, std::size_t size, uint8_t steer) {
    // Destinations: a far address (forwarder), our own (ICMP, local), by steer.
    const Address source = v6 ? kPeer6 : kPeer4;
    // The caller passes the low byte of the length, so an odd length goes to our own address and
    // an even one to the far address.
    const Address destination = (steer & 1) ? (v6 ? kOwn6 : kOwn4) : (v6 ? kFar6 : kFar4);
    const std::size_t header = v6 ? wire::kIPv6HeaderSize : wire::kIPv4MinHeaderSize;
    // Keeps the 16-bit length fields from overflowing. For IPv4 the total length includes the
    // header, so at most 65535 - 20 = 65515 bytes fit; the excess is cut off.
    if (size > 0xFFFF - header) size = 0xFFFF - header;
    Packet p(header + size);
    std::copy(data, data + size, p.begin() + static_cast<std::ptrdiff_t>(header));
    if (v6) {
        wire::IPv6Repr ip;
        ip.source = source.v6Bytes();
        ip.destination = destination.v6Bytes();
        ip.nextHeader = protocol;
        ip.payloadLength = static_cast<uint16_t>(size);
        ip.emit(p);
    } else {
        wire::IPv4Repr ip;
        ip.source = source.v4Bytes();
        ip.destination = destination.v4Bytes();
        ip.protocol = protocol;
        ip.payloadLength = static_cast<uint16_t>(size);
        // Packets of equal size share an identification, so their fragments can meet in one
        // reassembly.
        ip.identification = static_cast<uint16_t>(size);
        ip.emit(p);
    }
    const wire::MutableBytes transport = wire::MutableBytes(p).subspan(header);
    // Offset of the checksum field within the transport header: 16 for TCP, 6 for UDP, 2 for ICMP.
    std::size_t at = 0;
    if (protocol == wire::ipproto::kTCP) {
        at = 16;
    } else if (protocol == wire::ipproto::kUDP) {
        at = 6;
        // Keep the UDP length consistent so the datagram gets to the demux.
        if (transport.size() >= 8) wire::storeBE16(&transport[4], static_cast<uint16_t>(transport.size()));
    } else if (protocol == wire::ipproto::kICMP || protocol == wire::ipproto::kICMPv6) {
        at = 2;
    } else {
        return p;
    }
    // Too short to hold the checksum field, such as a TCP segment of 17 bytes. It goes out as it
    // is, to test the length checks.
    if (transport.size() < at + 2) return p;
    // The sum runs over the field itself, so the field must be zero while summing.
    wire::storeBE16(&transport[at], 0);
    wire::Checksum sum;
    // ICMP over IPv4 is the one case summed without the pseudo header.
    if (v6 || protocol != wire::ipproto::kICMP) sum = pseudo(source, destination).sum(protocol, static_cast<uint32_t>(transport.size()));
    sum.add(transport);
    wire::storeBE16(&transport[at], sum.finish());
    return p;
}

// Two or three fragments of an unfragmented packet, split at 8-byte units
// the steering byte picks, sent in an order it picks.
std::vector<Packet> fragment(const Packet& whole, uint8_t steer) {
    // A view into the whole packet, which must outlive the copying below.
    wire::Bytes payload;
    std::optional<wire::IPv4Repr> ip4;
    std::optional<wire::IPv6Repr> ip6;
    if (!whole.empty() && (whole[0] >> 4) == 4) {
        const auto h = wire::IPv4Header::check(whole);
        if (!h) return {whole};
        ip4 = wire::IPv4Repr::parse(*h);
        if (!ip4) return {whole};
        payload = h->payload();
    } else {
        const auto h = wire::IPv6Header::check(whole);
        if (!h) return {whole};
        ip6 = wire::IPv6Repr::parse(*h);
        payload = h->payload();
    }
    // Fragment offsets count 8-byte units, so cuts fall on multiples of 8. With fewer than two
    // full units the packet stays whole.
    const std::size_t units = payload.size() / 8;
    if (units < 2) return {whole};
    // Example: 43 payload bytes give 5 units. With steer 0x49 (73), 73 % 4 = 1 puts the first cut
    // at 16. Bit 0x40 asks for a second one: 73 >> 3 = 9, 9 % 2 = 1, so it falls at 32. The pieces
    // are 16, 16 and 11 bytes.
    const std::size_t cut1 = (1 + steer % (units - 1)) * 8;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;  // offset, length
    if ((steer & 0x40) && cut1 / 8 + 1 < units) {
        const std::size_t cut2 = cut1 + 8 * (1 + (steer >> 3) % (units - cut1 / 8 - 1));
        pieces = {{0, cut1}, {cut1, cut2 - cut1}, {cut2, payload.size() - cut2}};
    } else {
        pieces = {{0, cut1}, {cut1, payload.size() - cut1}};
    }
    // Three pieces are then sent as third, second, first.
    if (steer & 0x80) std::swap(pieces.front(), pieces.back());
    std::vector<Packet> out;
    for (const auto& [offset, length] : pieces) {
        // Depends on the position in the payload and not on the sending order, so the final piece
        // has the flag clear even when it is sent first.
        const bool more = offset + length < payload.size();
        const auto data = payload.subspan(offset, length);
        if (ip4) {
            // The copy keeps the identification and addresses, by which the receiver joins the
            // pieces.
            wire::IPv4Repr r = *ip4;
            r.fragmentOffset = static_cast<uint16_t>(offset / 8);
            r.moreFragments = more;
            r.payloadLength = static_cast<uint16_t>(length);
            Packet p(20 + length);
            if (!r.emit(p)) return {whole};
            std::copy(data.begin(), data.end(), p.begin() + 20);
            out.push_back(std::move(p));
        } else {
            wire::IPv6Repr r = *ip6;
            const uint8_t next = r.nextHeader;
            // The fixed header now points to the fragment header, which in turn carries the
            // original next header.
            r.nextHeader = wire::ipproto::kFragment;
            if (length + 8 > 0xFFFF) return {whole};
            r.payloadLength = static_cast<uint16_t>(8 + length);
            // 40 bytes of IPv6 header plus 8 of fragment header come before the data.
            Packet p(48 + length);
            // The identification depends only on steer, so it is the same for all pieces of one
            // packet.
            const wire::IPv6Fragment f{static_cast<uint16_t>(offset / 8), more, 0x1234u + steer};
            if (!r.emit(p) || !f.emit(wire::MutableBytes(p).subspan(40), next)) return {whole};
            std::copy(data.begin(), data.end(), p.begin() + 48);
            out.push_back(std::move(p));
        }
    }
    return out;
}

// Indexed by control bits 3 to 5: control 0x30 gives index 6, a step of 31 s, just past the
// reassembly timeout.
constexpr int64_t kSteps[8] = {0, 1, 10, 40, 200, 1000, 31000, 60000};  // ms

}  // namespace

// Each input gets a fresh harness, so no state carries over from one input to the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto harness = std::make_unique<Harness>();
    std::size_t at = 0;
    for (int record = 0; record < kMaxRecords && at + 3 <= size; ++record) {
        const uint8_t control = data[at];
        // Big endian: 0x01 0x2C is 300. A length past the end of the input is cut to what remains,
        // so a truncated last record still runs.
        std::size_t length = static_cast<std::size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (length > size - at) length = size - at;
        const uint8_t* bytes = data + at;
        at += length;

        // The harness calls stack.advance() only in drainOnce(), so the packets go in after the
        // clock has moved but before that call.
        harness->clock.advance(std::chrono::milliseconds(kSteps[(control >> 3) & 7]));
        const bool v6 = (control & 1) != 0;
        Packet packet;
        if (control & 2) {
            // The 0 stands for the ICMP of the chosen family. Value 3 of the top bits wraps to TCP
            // and is then replaced by the first data byte; without data it stays TCP.
            static constexpr uint8_t kProtocols[3] = {wire::ipproto::kTCP, wire::ipproto::kUDP, 0};
            uint8_t protocol = kProtocols[(control >> 6) % 3];
            if (protocol == 0) protocol = v6 ? wire::ipproto::kICMPv6 : wire::ipproto::kICMP;
            if ((control >> 6) == 3 && length > 0) protocol = bytes[0];
            packet = wrap(v6, protocol, bytes, length, static_cast<uint8_t>(length));
        } else {
            packet.assign(bytes, bytes + length);
        }
        const std::vector<Packet> packets =
            (control & 4) ? fragment(packet, length > 0 ? bytes[length - 1] : 0) : std::vector<Packet>{packet};
        for (const Packet& p : packets) {
            // The family comes from the control bit and not from the packet, so raw bytes can
            // contradict the protocol they are injected under.
            harness->link.injectInbound(v6 ? kProtocolIPv6 : kProtocolIPv4, p);
        }
        harness->drainOnce();
    }
    // Let every timer run out, then close: nothing may be left registered.
    for (int i = 0; i < 4; ++i) {
        // Four rounds make 520 s in all; several are needed because a timer that fires may start
        // another.
        harness->clock.advance(std::chrono::seconds(130));
        harness->drainOnce();
    }
    harness->stack.close();
    // The harness still holds its endpoints here, so the counts must fall to zero through close()
    // and not through destruction.
    require(harness->stack.tcpEndpointCount() == 0 && harness->stack.udpEndpointCount() == 0);
    require(!harness->stack.nextDeadline());
    return 0;
}
