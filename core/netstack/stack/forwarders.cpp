// The TCP forwarder: a bare SYN that matches no endpoint becomes a request
// handed to the owner, at most maxInFlight at a time. While a request for a
// 4-tuple is pending, that tuple's retransmitted SYNs are ignored; once the
// endpoint exists the demultiplexer sends them to it.
#include "stack/forwarders.hpp"

#include "stack/stack_impl.hpp"

namespace zavo::netstack {

TCPForwarderRequestImpl::TCPForwarderRequestImpl(Stack::Impl& stack, const FlowId& id, const wire::TCPRepr& syn)
    : stack_(&stack), id_(id), payload_(syn.payload.begin(), syn.payload.end()), syn_(syn) {
    syn_.payload = payload_;
}

TCPForwarderRequestImpl::~TCPForwarderRequestImpl() { complete(false); }

std::shared_ptr<tcp::Endpoint> TCPForwarderRequestImpl::createEndpoint() {
    if (!stack_ || created_) return nullptr;
    auto endpoint = stack_->acceptForwarded(*this);
    if (endpoint) created_ = true;
    return endpoint;
}

void TCPForwarderRequestImpl::complete(bool reset) {
    if (!stack_) return;
    Stack::Impl* stack = stack_;
    stack_ = nullptr;
    stack->completeForwarded(*this, reset);
}

void Stack::Impl::offerSYN(const FlowId& id, const wire::TCPRepr& syn) {
    if (pending_.count(id) != 0) return;  // a retransmission of a SYN we hold
    if (pending_.size() >= tcpMaxInFlight_) {
        ++stats_.tcpForwarderIgnored;
        return;
    }
    auto request = std::make_shared<TCPForwarderRequestImpl>(*this, id, syn);
    pending_.emplace(id, request.get());
    auto handler = tcpForwarder_;
    handler(std::move(request));
}

std::shared_ptr<tcp::Endpoint> Stack::Impl::acceptForwarded(TCPForwarderRequestImpl& request) {
    if (closed_ || tcp_.count(request.id()) != 0) return nullptr;
    EntryGuard guard(*this);
    auto endpoint = tcp::Endpoint::accept(*this, options_.tcpConfig, request.id(), request.syn());
    if (endpoint) registerTCP(endpoint);
    return endpoint;
}

void Stack::Impl::completeForwarded(TCPForwarderRequestImpl& request, bool reset) {
    const auto it = pending_.find(request.id());
    if (it != pending_.end() && it->second == &request) pending_.erase(it);
    if (reset && !request.endpointCreated() && !closed_) {
        EntryGuard guard(*this);
        sendReset(request.id(), request.syn());
    }
}

}  // namespace zavo::netstack
