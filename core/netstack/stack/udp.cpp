// UDP: demultiplexing by 4-tuple to connected endpoints, the forwarder for
// the first datagram of an unknown flow, and datagram output.
#include <algorithm>

#include "stack/stack_impl.hpp"
#include "stack/udp_endpoint.hpp"
#include "zavo/wire/udp.hpp"

namespace zavo::netstack {

// An endpoint closed earlier has stack_ cleared and skips this. One that was never closed must
// leave here, because udp_ holds a raw pointer that would dangle.
UDPEndpointImpl::~UDPEndpointImpl() {
    if (stack_) stack_->unregisterUDP(*this);
}

// Takes one whole datagram per call. If out is shorter, the rest is lost with the popped entry:
// 100 queued bytes read into 40 return 40 and leave nothing behind. An empty datagram returns 0,
// while nullopt means the queue is empty.
std::optional<std::size_t> UDPEndpointImpl::read(std::span<uint8_t> out) {
    if (queue_.empty()) return std::nullopt;
    const std::vector<uint8_t>& front = queue_.front();
    const std::size_t n = std::min(out.size(), front.size());
    std::copy_n(front.begin(), n, out.begin());
    queuedBytes_ -= front.size();
    queue_.pop_front();
    return n;
}

bool UDPEndpointImpl::send(std::span<const uint8_t> payload) {
    if (closed_ || !stack_) return false;
    return stack_->sendUDP(id_, payload);
}

// Stops sending and delivery, but datagrams already queued can still be read. Clearing stack_
// keeps the destructor from unregistering again.
void UDPEndpointImpl::close() {
    if (closed_) return;
    closed_ = true;
    if (stack_) stack_->unregisterUDP(*this);
    stack_ = nullptr;
}

void UDPEndpointImpl::deliver(wire::Bytes payload) {
    // Either bound alone refuses the datagram: with 256 queued, even a one-byte payload is dropped
    // and counted.
    if (closed_ || queue_.size() >= kMaxQueuedDatagrams || queuedBytes_ + payload.size() > kMaxQueuedBytes) {
        ++dropped_;
        return;
    }
    queue_.emplace_back(payload.begin(), payload.end());
    queuedBytes_ += payload.size();
    // Last: the observer may drop the final reference to us.
    if (observer_) observer_(udp::event::kReadable);
}

void UDPEndpointImpl::stackClosed() {
    stack_ = nullptr;
    if (closed_) return;
    closed_ = true;
    if (observer_) {
        // Call a copy, since the callback may replace observer_ while it runs.
        auto observer = observer_;
        observer(udp::event::kClosed);
    }
}

namespace {

class UDPForwarderRequestImpl final : public UDPForwarderRequest {
public:
    UDPForwarderRequestImpl(Stack::Impl& stack, const FlowId& id, wire::Bytes first)
        : stack_(stack), id_(id), first_(first) {}

    const FlowId& id() const override { return id_; }

    std::shared_ptr<udp::Endpoint> createEndpoint() override {
        // Only a weak reference is held: a repeated call returns the same endpoint while someone
        // owns it, and nullptr once it is gone, because used_ stays set.
        if (auto existing = endpoint_.lock()) return existing;
        if (used_ || stack_.closed_ || stack_.udp_.count(id_) != 0) return nullptr;
        used_ = true;
        auto endpoint = stack_.makeUDPEndpoint(id_);
        // No observer can be set yet, so the first datagram raises no event; the handler finds it
        // with queued() or read().
        endpoint->deliver(first_);
        endpoint_ = endpoint;
        return endpoint;
    }

    bool created() const { return used_; }

private:
    Stack::Impl& stack_;
    FlowId id_;
    wire::Bytes first_;
    bool used_ = false;
    std::weak_ptr<UDPEndpointImpl> endpoint_;
};

}  // namespace

// The caller owns the result. The id must not be in use, or the assignment would displace a live
// endpoint and count its port twice.
std::shared_ptr<UDPEndpointImpl> Stack::Impl::makeUDPEndpoint(const FlowId& id) {
    auto endpoint = std::make_shared<UDPEndpointImpl>(*this, id);
    udp_[id] = endpoint.get();
    ++udpPorts_[id.local()];
    return endpoint;
}

void Stack::Impl::unregisterUDP(UDPEndpointImpl& endpoint) {
    const auto it = udp_.find(endpoint.id());
    // The pointer must match too, so that an endpoint cannot remove another one registered under
    // the same 4-tuple.
    if (it == udp_.end() || it->second != &endpoint) return;
    udp_.erase(it);
    const auto port = udpPorts_.find(endpoint.id().local());
    // Flows can share a local address and port: with two of them the count drops from 2 to 1 and
    // the port stays taken until the second leaves.
    if (port != udpPorts_.end() && --port->second == 0) udpPorts_.erase(port);
}

void Stack::Impl::inputUDP(const Address& source, const Address& destination, wire::Bytes datagram) {
    const auto header = wire::UDPHeader::check(datagram);
    const wire::PseudoHeader pseudo = destination.v6 ? wire::PseudoHeader::v6(source.v6Bytes(), destination.v6Bytes())
                                                     : wire::PseudoHeader::v4(source.v4Bytes(), destination.v4Bytes());
    const auto udp = header ? wire::UDPRepr::parse(*header, pseudo) : std::nullopt;
    if (!udp || udp->destinationPort == 0) {
        ++stats_.malformed;
        return;
    }
    // The datagram's destination is our local side, so the addresses swap roles here.
    const FlowId id{destination, udp->destinationPort, source, udp->sourcePort};
    if (const auto it = udp_.find(id); it != udp_.end()) {
        it->second->deliver(udp->payload);
        return;
    }
    if (!udpForwarder_) {
        ++stats_.udpNoEndpoint;
        return;
    }
    // The request lives in this frame and its payload is a view into the datagram, so the handler
    // must call createEndpoint() before it returns.
    UDPForwarderRequestImpl request(*this, id, udp->payload);
    // A copy: the handler may replace the forwarder while it runs.
    auto handler = udpForwarder_;
    handler(request);
    if (!request.created()) ++stats_.udpNoEndpoint;
}

std::shared_ptr<udp::Endpoint> Stack::Impl::connectUDP(const FullAddress& remote) {
    if (closed_ || !options_.udp || remote.port == 0) return nullptr;
    if (remote.address.v6 ? !options_.ipv6 : !options_.ipv4) return nullptr;
    const auto local = localAddressFor(remote.address);
    if (!local) return nullptr;
    const auto port = ephemeralPort(udpPorts_, *local);
    if (!port) return nullptr;
    return makeUDPEndpoint(FlowId{*local, *port, remote.address, remote.port});
}

bool Stack::Impl::sendUDP(const FlowId& id, wire::Bytes payload) {
    EntryGuard guard(*this);
    wire::UDPRepr udp;
    udp.sourcePort = id.localPort;
    udp.destinationPort = id.remotePort;
    udp.payload = payload;
    TransportOut out;
    out.source = id.localAddress;
    out.destination = id.remoteAddress;
    out.protocol = wire::ipproto::kUDP;
    out.length = udp.bufferLength();
    out.fragmentable = true;
    // The lambda refers to the local udp, so it must not be called after this function returns.
    out.emit = [&udp](wire::MutableBytes bytes, const wire::PseudoHeader& pseudo) { return udp.emit(bytes, pseudo); };
    return sendTransport(out);
}

}  // namespace zavo::netstack
