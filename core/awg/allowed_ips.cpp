/*
 * Maps IP prefixes to peers and finds the peer with the longest prefix that covers an address. The
 * entries are the full record, a hash index answers lookups, and two lists hold the prefix lengths
 * in use per address family. All of them have to change together, so the edits update entries and
 * index and then rebuild the lists.
 */
#include "zavo/awg/allowed_ips.hpp"

#include <algorithm>
#include <set>

namespace zavo::awg {

std::size_t AllowedIPs::KeyHash::operator()(const Key& k) const {
    // FNV-1a over the key bytes.
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&](uint8_t b) {
        h ^= b;
        h *= 1099511628211ULL;
    };
    for (uint8_t b : k.bytes) mix(b);
    mix(k.length);
    mix(k.v6 ? 1 : 0);
    return static_cast<std::size_t>(h);
}

void AllowedIPs::recountLengths() {
    // The descending order puts the longest prefix first, which lookup relies on.
    std::set<uint8_t, std::greater<>> v4, v6;
    for (const auto& [prefix, peer] : entries_) (prefix.address.v6 ? v6 : v4).insert(prefix.length);
    lengths4_.assign(v4.begin(), v4.end());
    lengths6_.assign(v6.begin(), v6.end());
}

void AllowedIPs::insert(const net::IPPrefix& prefix, PeerId peer) {
    const net::IPPrefix masked = net::IPPrefix::make(prefix.address, prefix.length);
    // Inserting a prefix that already exists moves it to the new peer.
    entries_[masked] = peer;
    index_[keyOf(masked)] = peer;
    recountLengths();
}

void AllowedIPs::remove(const net::IPPrefix& prefix, PeerId peer) {
    const net::IPPrefix masked = net::IPPrefix::make(prefix.address, prefix.length);
    const auto it = entries_.find(masked);
    // A peer cannot remove a prefix that has since moved to another one.
    if (it == entries_.end() || it->second != peer) return;
    entries_.erase(it);
    index_.erase(keyOf(masked));
    recountLengths();
}

void AllowedIPs::removePeer(PeerId peer) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second == peer) {
            // The index goes first because its key is read from the entry erased next.
            index_.erase(keyOf(it->first));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    recountLengths();
}

void AllowedIPs::clear() {
    entries_.clear();
    index_.clear();
    lengths4_.clear();
    lengths6_.clear();
}

std::optional<PeerId> AllowedIPs::lookup(const net::IPAddress& address) const {
    for (uint8_t length : address.v6 ? lengths6_ : lengths4_) {
        const auto it = index_.find(keyOf(net::IPPrefix::make(address, length)));
        if (it != index_.end()) return it->second;
    }
    return std::nullopt;
}

std::vector<net::IPPrefix> AllowedIPs::prefixesOf(PeerId peer) const {
    std::vector<net::IPPrefix> out;
    for (const auto& [prefix, owner] : entries_) {
        if (owner == peer) out.push_back(prefix);
    }
    return out;
}

}  // namespace zavo::awg
