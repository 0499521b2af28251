// TCP: checksum-verified segments go to the endpoint of their 4-tuple; a bare
// SYN with no endpoint goes to the forwarder; anything else unmatched gets a
// RST (never in answer to a RST). Also the stack's side of tcp::Host:
// segment output, ISNs, MSS and release of finished endpoints.
#include <algorithm>

#include "stack/stack_impl.hpp"
#include "zavo/wire/ipv4.hpp"
#include "zavo/wire/ipv6.hpp"
#include "zavo/wire/tcp.hpp"

namespace zavo::netstack {

namespace {

wire::PseudoHeader pseudoFor(const Address& source, const Address& destination) {
    return source.v6 ? wire::PseudoHeader::v6(source.v6Bytes(), destination.v6Bytes())
                     : wire::PseudoHeader::v4(source.v4Bytes(), destination.v4Bytes());
}

bool bareSYN(const wire::TCPRepr& segment) {
    using namespace wire::tcpflag;
    return (segment.flags & (kSYN | kACK | kRST | kFIN)) == kSYN;
}

}  // namespace

void Stack::Impl::inputTCP(const Address& source, const Address& destination, wire::Bytes bytes) {
    const auto header = wire::TCPHeader::check(bytes);
    const auto segment =
        header ? wire::TCPRepr::parse(*header, pseudoFor(source, destination), !tcpChecksumTrusted_) : std::nullopt;
    if (!segment || segment->sourcePort == 0 || segment->destinationPort == 0) {
        ++stats_.malformed;
        return;
    }
    const FlowId id{destination, segment->destinationPort, source, segment->sourcePort};
    if (const auto it = tcp_.find(id); it != tcp_.end()) {
        // Our own reference: the endpoint may be released while it runs.
        const auto endpoint = it->second;
        endpoint->handleSegment(*segment);
        return;
    }
    if (bareSYN(*segment) && tcpForwarder_) {
        offerSYN(id, *segment);
        return;
    }
    sendReset(id, *segment);
}

bool Stack::Impl::sendReset(const FlowId& id, const wire::TCPRepr& incoming) {
    const auto reset = tcp::resetFor(incoming);
    if (!reset) return false;
    if (!output(id, *reset)) return false;
    ++stats_.tcpResetsSent;
    return true;
}

void Stack::Impl::registerTCP(const std::shared_ptr<tcp::Endpoint>& endpoint) {
    const FlowId& id = endpoint->id();
    tcp_[id] = endpoint;
    ++tcpPorts_[id.local()];
}

void Stack::Impl::released(tcp::Endpoint& endpoint) {
    const auto it = tcp_.find(endpoint.id());
    if (it == tcp_.end() || it->second.get() != &endpoint) return;
    releasedTCP_.push_back(std::move(it->second));
    tcp_.erase(it);
    const auto port = tcpPorts_.find(endpoint.id().local());
    if (port != tcpPorts_.end() && --port->second == 0) tcpPorts_.erase(port);
    if (depth_ == 0) {
        // Called from the application's side, not from inside one of our
        // entry points: the caller holds its own reference, so no need to wait.
        collectReleased();
    }
}

bool Stack::Impl::output(const FlowId& id, const wire::TCPRepr& segment) {
    if (closed_) return false;
    EntryGuard guard(*this);
    TransportOut out;
    out.source = id.localAddress;
    out.destination = id.remoteAddress;
    out.protocol = wire::ipproto::kTCP;
    out.length = segment.bufferLength();
    out.dontFragment = true;
    out.emit = [&segment](wire::MutableBytes bytes, const wire::PseudoHeader& pseudo) {
        return segment.emit(bytes, pseudo);
    };
    return sendTransport(out);
}

uint32_t Stack::Impl::initialSequence(const FlowId& id) { return isn_.generate(id, clock_->now()); }

uint16_t Stack::Impl::maxSegmentSize(const FlowId& id) const {
    const NIC* n = options_.localDelivery ? ownerOf(id.remoteAddress) : nullptr;
    if (!n) n = route(id.remoteAddress);
    // Loopback-style delivery is not bound by a link; use the usual Ethernet-sized path.
    const std::size_t mtu = n ? n->link->mtu() : 1500;
    const std::size_t overhead =
        (id.remoteAddress.v6 ? wire::kIPv6HeaderSize : wire::kIPv4MinHeaderSize) + wire::kTCPMinHeaderSize;
    // A floor so a misconfigured tiny MTU still lets data move.
    const std::size_t mss = mtu > overhead + 64 ? mtu - overhead : 64;
    return static_cast<uint16_t>(std::min<std::size_t>(mss, 0xFFFF));
}

std::shared_ptr<tcp::Endpoint> Stack::Impl::connectTCP(const FullAddress& remote) {
    if (closed_ || !options_.tcp || remote.port == 0) return nullptr;
    if (remote.address.v6 ? !options_.ipv6 : !options_.ipv4) return nullptr;
    const auto local = localAddressFor(remote.address);
    if (!local) return nullptr;
    const auto port = ephemeralPort(tcpPorts_, *local);
    if (!port) return nullptr;
    EntryGuard guard(*this);
    const FlowId id{*local, *port, remote.address, remote.port};
    auto endpoint = tcp::Endpoint::connect(*this, options_.tcpConfig, id);
    if (endpoint) registerTCP(endpoint);
    return endpoint;
}

}  // namespace zavo::netstack
