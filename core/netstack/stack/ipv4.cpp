// IPv4 input: header and checksum through the wire view, destination check,
// fragment reassembly, then the transport. Anything malformed is counted and
// dropped.
#include "zavo/wire/ipv4.hpp"
#include "stack/stack_impl.hpp"

namespace zavo::netstack {

void Stack::Impl::inputIPv4(NIC& n, wire::Bytes packet) {
    const auto header = wire::IPv4Header::check(packet);
    const auto ip = header ? wire::IPv4Repr::parse(*header) : std::nullopt;
    if (!ip) {
        ++stats_.malformed;
        return;
    }
    const Address source = Address::fromV4(ip->source);
    const Address destination = Address::fromV4(ip->destination);
    if (!accepts(n, destination)) {
        ++stats_.notForUs;
        return;
    }
    if (!ip->moreFragments && ip->fragmentOffset == 0) {
        transport(source, destination, ip->protocol, header->payload());
        return;
    }
    tcpChecksumTrusted_ = false;  // a reassembled datagram is made of other packets too
    const FragmentKey key{source, destination, ip->identification, ip->protocol};
    const Fragment fragment{static_cast<std::size_t>(ip->fragmentOffset) * 8, ip->moreFragments, ip->protocol,
                            header->payload()};
    // The reassembled datagram still needs a 20-byte header within 65535.
    auto whole = reassembler_.add(key, fragment, 0xFFFF - wire::kIPv4MinHeaderSize);
    if (!whole) return;
    transport(source, destination, ip->protocol, whole->data);
}

void Stack::Impl::transport(const Address& source, const Address& destination, uint8_t protocol,
                            wire::Bytes payload) {
    switch (protocol) {
        case wire::ipproto::kTCP:
            if (options_.tcp) return inputTCP(source, destination, payload);
            break;
        case wire::ipproto::kUDP:
            if (options_.udp) return inputUDP(source, destination, payload);
            break;
        case wire::ipproto::kICMP:
            if (options_.icmp && !destination.v6) return inputEchoRequest(source, destination, payload);
            break;
        case wire::ipproto::kICMPv6:
            if (options_.icmp && destination.v6) return inputEchoRequest(source, destination, payload);
            break;
        default:
            break;
    }
    ++stats_.unknownProtocol;
}

}  // namespace zavo::netstack
