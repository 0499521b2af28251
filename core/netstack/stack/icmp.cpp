// ICMP: echo requests to one of our addresses are answered, for ICMPv4 and
// ICMPv6 (whose checksum covers the pseudo-header). Nothing else is generated.
#include "zavo/wire/icmp.hpp"
#include "stack/stack_impl.hpp"

namespace zavo::netstack {

namespace {

TransportOut echoReply(const Address& requester, const Address& us, const wire::ICMPEchoRepr& reply) {
    TransportOut out;
    out.source = us;
    out.destination = requester;
    out.protocol = us.v6 ? wire::ipproto::kICMPv6 : wire::ipproto::kICMP;
    out.length = reply.bufferLength();
    out.fragmentable = true;
    out.emit = [reply, v6 = us.v6](wire::MutableBytes bytes, const wire::PseudoHeader& pseudo) {
        return v6 ? reply.emitV6(bytes, pseudo) : reply.emitV4(bytes);
    };
    return out;
}

}  // namespace

// Both versions answer only echo requests to our own addresses; ICMPv6 also
// covers the pseudo-header in its checksum.
void Stack::Impl::inputEchoRequest(const Address& source, const Address& destination, wire::Bytes message) {
    const auto header = wire::ICMPHeader::check(message);
    if (!header) {
        ++stats_.malformed;
        return;
    }
    const bool v6 = destination.v6;
    if (header->type() != (v6 ? wire::icmptype::kV6EchoRequest : wire::icmptype::kV4EchoRequest)) return;
    if (!ownerOf(destination)) {
        ++stats_.notForUs;
        return;
    }
    const auto echo =
        v6 ? wire::ICMPEchoRepr::parseV6(*header, wire::PseudoHeader::v6(source.v6Bytes(), destination.v6Bytes()))
           : wire::ICMPEchoRepr::parseV4(*header);
    if (!echo) {
        ++stats_.malformed;
        return;
    }
    wire::ICMPEchoRepr reply = *echo;
    reply.reply = true;
    if (sendTransport(echoReply(source, destination, reply))) ++stats_.icmpEchoReplies;
}

}  // namespace zavo::netstack
