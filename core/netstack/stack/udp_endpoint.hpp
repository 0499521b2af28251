// A connected UDP flow. The stack's demultiplexer knows it by a plain
// pointer: the endpoint leaves the demultiplexer when closed or destroyed,
// and the stack cuts the tie (stackClosed) when it closes first.
#pragma once

#include <deque>
#include <vector>

#include "zavo/netstack/stack.hpp"
#include "zavo/netstack/udp/endpoint.hpp"

namespace zavo::netstack {

class UDPEndpointImpl final : public udp::Endpoint {
public:
    // Bounds of the receive queue; a datagram that does not fit is dropped.
    static constexpr std::size_t kMaxQueuedDatagrams = 256;
    static constexpr std::size_t kMaxQueuedBytes = 4u << 20;

    UDPEndpointImpl(Stack::Impl& stack, const FlowId& id) : stack_(&stack), id_(id) {}
    ~UDPEndpointImpl() override;

    const FlowId& id() const override { return id_; }
    std::optional<std::size_t> read(std::span<uint8_t> out) override;
    std::size_t queued() const override { return queue_.size(); }
    bool send(std::span<const uint8_t> payload) override;
    void close() override;
    bool closed() const override { return closed_; }
    void setObserver(std::function<void(uint32_t events)> observer) override { observer_ = std::move(observer); }

    // From the stack.
    void deliver(wire::Bytes payload);
    void stackClosed();
    uint64_t dropped() const { return dropped_; }

private:
    Stack::Impl* stack_;
    FlowId id_;
    bool closed_ = false;
    std::deque<std::vector<uint8_t>> queue_;
    std::size_t queuedBytes_ = 0;
    uint64_t dropped_ = 0;
    std::function<void(uint32_t)> observer_;
};

}  // namespace zavo::netstack
