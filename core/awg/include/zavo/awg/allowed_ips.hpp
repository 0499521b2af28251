// Cryptokey routing: which peer owns which inner prefix. Outbound packets go
// to the peer with the longest matching prefix of their destination; inbound
// packets are accepted only when their source maps back to the peer that
// sent them. A prefix belongs to one peer at a time: inserting it for
// another peer moves it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "zavo/common/ip_address.hpp"

namespace zavo::awg {

using PeerId = uint64_t;

class AllowedIPs {
public:
    void insert(const net::IPPrefix& prefix, PeerId peer);
    // Removes the prefix only when `peer` holds it.
    void remove(const net::IPPrefix& prefix, PeerId peer);
    void removePeer(PeerId peer);
    void clear();

    std::optional<PeerId> lookup(const net::IPAddress& address) const;
    std::vector<net::IPPrefix> prefixesOf(PeerId peer) const;  // in address order
    std::size_t size() const { return entries_.size(); }

private:
    struct Key {
        std::array<uint8_t, 16> bytes;
        uint8_t length;
        bool v6;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };
    static Key keyOf(const net::IPPrefix& p) { return Key{p.address.bytes, p.length, p.address.v6}; }
    void recountLengths();

    std::map<net::IPPrefix, PeerId> entries_;  // ordered for listing
    std::unordered_map<Key, PeerId, KeyHash> index_;
    // Prefix lengths in use per family, longest first, so a lookup probes
    // only lengths that exist (usually one or two).
    std::vector<uint8_t> lengths4_;
    std::vector<uint8_t> lengths6_;
};

}  // namespace zavo::awg
