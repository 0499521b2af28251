// The answer to a segment no endpoint matches (RFC 9293 3.10.7.1): it tells
// the sender the connection does not exist, in a form its acceptance test
// takes, and never answers a RST.
#include "zavo/netstack/tcp/endpoint.hpp"

namespace zavo::netstack::tcp {

std::optional<wire::TCPRepr> resetFor(const wire::TCPRepr& incoming) {
    using namespace wire::tcpflag;
    if ((incoming.flags & kRST) != 0) return std::nullopt;
    wire::TCPRepr reset;
    reset.sourcePort = incoming.destinationPort;
    reset.destinationPort = incoming.sourcePort;
    if ((incoming.flags & kACK) != 0) {
        reset.sequenceNumber = incoming.ackNumber;
        reset.flags = kRST;
    } else {
        uint32_t length = static_cast<uint32_t>(incoming.payload.size());
        if ((incoming.flags & kSYN) != 0) ++length;
        if ((incoming.flags & kFIN) != 0) ++length;
        reset.sequenceNumber = 0;
        reset.ackNumber = incoming.sequenceNumber + length;
        reset.flags = kRST | kACK;
    }
    return reset;
}

}  // namespace zavo::netstack::tcp
