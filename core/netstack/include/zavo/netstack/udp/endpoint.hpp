// One connected UDP flow of a stack: datagrams from the remote peer queue up
// for read(); send() goes to the remote peer. Owned by the stack's loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>

#include "zavo/netstack/base.hpp"

namespace zavo::netstack::udp {

namespace event {
inline constexpr uint32_t kReadable = 1;
inline constexpr uint32_t kClosed = 8;
}  // namespace event

class Endpoint {
public:
    virtual ~Endpoint() = default;
    virtual const FlowId& id() const = 0;
    // Copies the oldest datagram out (truncated to out.size()) and drops it;
    // nullopt when none is queued.
    virtual std::optional<std::size_t> read(std::span<uint8_t> out) = 0;
    virtual std::size_t queued() const = 0;
    // To the remote peer, from the local address and port. False when closed,
    // too large for one IP datagram, or the link queue is full.
    virtual bool send(std::span<const uint8_t> payload) = 0;
    virtual void close() = 0;
    virtual bool closed() const = 0;
    virtual void setObserver(std::function<void(uint32_t events)> observer) = 0;
};

}  // namespace zavo::netstack::udp
