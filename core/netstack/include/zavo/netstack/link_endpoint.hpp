// The link under a NIC: a packet queue with no link-layer address. Inbound
// packets are injected by the owner (the engine's TUN reader, the tunnel
// device) and go straight up into the stack; outbound packets wait in a
// bounded queue until the owner takes them. Owned by one loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "zavo/netstack/base.hpp"

namespace zavo::netstack {

class LinkEndpoint {
public:
    // The NIC side: where inbound packets go.
    using Dispatcher = std::function<void(uint16_t protocol, Packet&& packet, bool tcpChecksumTrusted)>;

    LinkEndpoint(std::size_t queueCapacity, std::size_t mtu) : capacity_(queueCapacity), mtu_(mtu) {}
    LinkEndpoint(const LinkEndpoint&) = delete;
    LinkEndpoint& operator=(const LinkEndpoint&) = delete;

    std::size_t mtu() const { return mtu_; }
    std::size_t capacity() const { return capacity_; }

    // Owner → stack. False (packet dropped) when closed or no NIC is attached.
    // tcpChecksumTrusted: the owner computed the packet's TCP checksum itself
    // (a large segment from the local kernel), so the stack skips checking it.
    bool injectInbound(uint16_t protocol, Packet packet, bool tcpChecksumTrusted = false);

    // Stack → owner. Nullopt when the queue is empty.
    std::optional<Packet> readOutbound();
    std::size_t outboundQueued() const { return queue_.size(); }
    // The packet readOutbound() would return next, left queued; null when none.
    const Packet* peekOutbound() const { return queue_.empty() ? nullptr : &queue_.front(); }
    // Runs when a packet is queued into an empty queue, and once on close().
    void setOutboundNotify(std::function<void()> notify) { notify_ = std::move(notify); }

    // Stops both directions and drops what is queued; idempotent.
    void close();
    bool closed() const { return closed_; }

    // Used by the NIC.
    void attach(Dispatcher dispatcher) { dispatcher_ = std::move(dispatcher); }
    void detach() { dispatcher_ = nullptr; }
    // False (and counted) when the queue is full or closed.
    bool queueOutbound(Packet packet);
    uint64_t droppedOutbound() const { return droppedOutbound_; }

private:
    std::size_t capacity_;
    std::size_t mtu_;
    bool closed_ = false;
    std::deque<Packet> queue_;
    Dispatcher dispatcher_;
    std::function<void()> notify_;
    uint64_t droppedOutbound_ = 0;
};

}  // namespace zavo::netstack
