// IPv6 input: fixed header through the wire view, the extension chain walked
// by wire::findUpperLayer, destination check, fragment reassembly, then the
// transport. A reassembled datagram is rebuilt as an unfragmented packet and
// walked again, since its fragmentable part may open with more extensions.
#include "zavo/wire/ipv6.hpp"
#include "stack/stack_impl.hpp"

namespace zavo::netstack {

void Stack::Impl::inputIPv6(NIC& n, wire::Bytes packet) {
    const auto header = wire::IPv6Header::check(packet);
    const auto upper = header ? wire::findUpperLayer(*header) : std::nullopt;
    if (!upper) {
        ++stats_.malformed;
        return;
    }
    const wire::IPv6Repr ip = wire::IPv6Repr::parse(*header);
    const Address source = Address::fromV6(ip.source);
    const Address destination = Address::fromV6(ip.destination);
    if (!accepts(n, destination)) {
        ++stats_.notForUs;
        return;
    }
    // An atomic fragment (offset 0, no more) is a whole datagram (RFC 6946).
    if (!upper->fragment || (upper->fragment->offset == 0 && !upper->fragment->moreFragments)) {
        if (upper->protocol == wire::ipproto::kNoNextHeader) return;
        transport(source, destination, upper->protocol, upper->payload);
        return;
    }
    tcpChecksumTrusted_ = false;  // a reassembled datagram is made of other packets too
    const FragmentKey key{source, destination, upper->fragment->identification, 0};
    const Fragment fragment{static_cast<std::size_t>(upper->fragment->offset) * 8, upper->fragment->moreFragments,
                            upper->fragmentNextHeader, upper->fragmentData};
    auto whole = reassembler_.add(key, fragment, 0xFFFF);
    if (!whole) return;

    wire::IPv6Repr rebuilt = ip;
    rebuilt.nextHeader = whole->protocol;
    rebuilt.payloadLength = static_cast<uint16_t>(whole->data.size());
    Packet joined(wire::kIPv6HeaderSize + whole->data.size());
    if (!rebuilt.emit(joined)) return;
    std::copy(whole->data.begin(), whole->data.end(), joined.begin() + wire::kIPv6HeaderSize);
    const auto joinedHeader = wire::IPv6Header::check(joined);
    const auto joinedUpper = joinedHeader ? wire::findUpperLayer(*joinedHeader) : std::nullopt;
    // Another fragment header inside the reassembled data is not something
    // any sender produces.
    if (!joinedUpper || joinedUpper->fragment) {
        ++stats_.malformed;
        return;
    }
    if (joinedUpper->protocol == wire::ipproto::kNoNextHeader) return;
    transport(source, destination, joinedUpper->protocol, joinedUpper->payload);
}

}  // namespace zavo::netstack
