// A connection attempt the TCP forwarder holds: the SYN (payload copied, since
// the packet it came in is gone by the time the handler decides) and the
// in-flight slot, which complete() or the destructor gives back.
#pragma once

#include <vector>

#include "zavo/netstack/stack.hpp"

namespace zavo::netstack {

class TCPForwarderRequestImpl final : public TCPForwarderRequest {
public:
    TCPForwarderRequestImpl(Stack::Impl& stack, const FlowId& id, const wire::TCPRepr& syn);
    ~TCPForwarderRequestImpl() override;

    const FlowId& id() const override { return id_; }
    std::shared_ptr<tcp::Endpoint> createEndpoint() override;
    void complete(bool reset) override;

    // From the stack.
    const wire::TCPRepr& syn() const { return syn_; }
    bool endpointCreated() const { return created_; }
    void stackClosed() { stack_ = nullptr; }

private:
    Stack::Impl* stack_;
    FlowId id_;
    std::vector<uint8_t> payload_;
    wire::TCPRepr syn_;
    bool created_ = false;
};

}  // namespace zavo::netstack
