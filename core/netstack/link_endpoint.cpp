/*
 * Passes inbound packets straight to the dispatcher and keeps outbound ones in a bounded FIFO
 * until a reader takes them; close() empties the queue and makes both directions refuse further
 * packets.
 */
#include "zavo/netstack/link_endpoint.hpp"

namespace zavo::netstack {

bool LinkEndpoint::injectInbound(uint16_t protocol, Packet packet, bool tcpChecksumTrusted) {
    if (closed_ || !dispatcher_) return false;
    dispatcher_(protocol, std::move(packet), tcpChecksumTrusted);
    return true;
}

std::optional<Packet> LinkEndpoint::readOutbound() {
    if (queue_.empty()) return std::nullopt;
    Packet packet = std::move(queue_.front());
    queue_.pop_front();
    return packet;
}

bool LinkEndpoint::queueOutbound(Packet packet) {
    if (closed_ || queue_.size() >= capacity_) {
        ++droppedOutbound_;
        return false;
    }
    const bool wasEmpty = queue_.empty();
    queue_.push_back(std::move(packet));
    // Only the step from empty to non-empty notifies, so a reader must drain until nullopt.
    if (wasEmpty && notify_) notify_();
    return true;
}

void LinkEndpoint::close() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    dispatcher_ = nullptr;
    if (notify_) notify_();
}

}  // namespace zavo::netstack
