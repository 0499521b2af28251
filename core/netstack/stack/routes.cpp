// Route lookup (longest prefix over the table, NIC must exist), the choice of
// a local address for an active open, and ephemeral ports.
#include "stack/stack_impl.hpp"

namespace zavo::netstack {

namespace {

// IANA's dynamic range (RFC 6335).
constexpr uint32_t kFirstEphemeral = 49152;
constexpr uint32_t kEphemeralCount = 65536 - kFirstEphemeral;

bool prefixMatches(const Address& prefix, uint8_t length, const Address& address) {
    if (prefix.v6 != address.v6 || length > address.length() * 8) return false;
    const std::size_t whole = length / 8;
    for (std::size_t i = 0; i < whole; ++i) {
        if (prefix.bytes[i] != address.bytes[i]) return false;
    }
    const unsigned rest = length % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (prefix.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

}  // namespace

const NIC* Stack::Impl::route(const Address& destination) const {
    const NIC* best = nullptr;
    int bestLength = -1;
    for (const Route& r : routes_) {
        if (r.prefixLength <= bestLength || !prefixMatches(r.destination, r.prefixLength, destination)) continue;
        const auto it = nics_.find(r.nic);
        if (it == nics_.end()) continue;
        best = it->second.get();
        bestLength = r.prefixLength;
    }
    return best;
}

std::optional<Address> Stack::Impl::localAddressFor(const Address& remote) {
    // Our own address needs no route when local delivery keeps it inside.
    if (options_.localDelivery && ownerOf(remote)) return remote;
    const NIC* n = route(remote);
    if (!n) {
        ++stats_.noRoute;
        return std::nullopt;
    }
    for (const Address& a : n->addresses) {
        if (a.v6 == remote.v6) return a;
    }
    return std::nullopt;
}

std::optional<uint16_t> Stack::Impl::ephemeralPort(const std::map<FullAddress, int>& inUse, const Address& local) {
    const auto start = static_cast<uint32_t>(random_() % kEphemeralCount);
    for (uint32_t i = 0; i < kEphemeralCount; ++i) {
        const auto port = static_cast<uint16_t>(kFirstEphemeral + (start + i) % kEphemeralCount);
        if (inUse.count(FullAddress{local, port}) == 0) return port;
    }
    return std::nullopt;
}

}  // namespace zavo::netstack
