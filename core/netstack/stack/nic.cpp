// NICs: where packets enter from a link. Inbound packets are checked against
// the link protocol number and go to IPv4/IPv6 input; packets this stack
// sends to its own addresses come back in through the local-delivery queue.
#include <algorithm>

#include "stack/stack_impl.hpp"

namespace zavo::netstack {

namespace {

// Bounds what sending to ourselves can pile up between two advance() calls.
constexpr std::size_t kLocalQueueLimit = 1024;

}  // namespace

bool NIC::owns(const Address& a) const { return std::find(addresses.begin(), addresses.end(), a) != addresses.end(); }

bool Stack::Impl::createNIC(int id, LinkEndpoint& link) {
    if (closed_ || nics_.count(id) != 0) return false;
    auto nic = std::make_unique<NIC>();
    nic->id = id;
    nic->link = &link;
    nics_.emplace(id, std::move(nic));
    link.attach([this, id](uint16_t protocol, Packet&& packet, bool tcpChecksumTrusted) {
        inbound(id, protocol, std::move(packet), tcpChecksumTrusted);
    });
    return true;
}

NIC* Stack::Impl::nic(int id) {
    const auto it = nics_.find(id);
    return it == nics_.end() ? nullptr : it->second.get();
}

const NIC* Stack::Impl::ownerOf(const Address& address) const {
    for (const auto& [id, nic] : nics_) {
        if (nic->owns(address)) return nic.get();
    }
    return nullptr;
}

bool Stack::Impl::accepts(const NIC& n, const Address& destination) const {
    return n.promiscuous || n.owns(destination);
}

void Stack::Impl::inbound(int nicId, uint16_t protocol, Packet&& packet, bool tcpChecksumTrusted) {
    if (closed_) return;
    EntryGuard guard(*this);
    // For this packet only, whatever runs inside.
    struct Trust {
        bool& flag;
        bool saved;
        ~Trust() { flag = saved; }
    } trust{tcpChecksumTrusted_, tcpChecksumTrusted_};
    tcpChecksumTrusted_ = tcpChecksumTrusted;
    NIC* n = nic(nicId);
    if (!n) return;
    const wire::Bytes bytes(packet);
    if (protocol == kProtocolIPv4) {
        if (!options_.ipv4) {
            ++stats_.unknownProtocol;
            return;
        }
        inputIPv4(*n, bytes);
    } else if (protocol == kProtocolIPv6) {
        if (!options_.ipv6) {
            ++stats_.unknownProtocol;
            return;
        }
        inputIPv6(*n, bytes);
    } else {
        ++stats_.unknownProtocol;
    }
}

void Stack::Impl::deliverLocally(int nicId, Packet&& packet) {
    if (local_.size() >= kLocalQueueLimit) {
        ++stats_.linkDropped;
        return;
    }
    local_.emplace_back(nicId, std::move(packet));
    // Due at once: the owner's loop runs it on its next turn.
    if (!localTimer_.armed()) localTimer_.arm(clock_->now());
}

void Stack::Impl::drainLocal() {
    // Only what is queued now; replies queue again and re-arm the timer,
    // which fires within the same advance().
    auto batch = std::move(local_);
    local_.clear();
    for (auto& [nicId, packet] : batch) {
        if (closed_) return;
        const uint16_t protocol = !packet.empty() && (packet[0] >> 4) == 6 ? kProtocolIPv6 : kProtocolIPv4;
        inbound(nicId, protocol, std::move(packet));
    }
}

}  // namespace zavo::netstack
