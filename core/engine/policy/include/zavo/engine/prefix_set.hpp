// Sets of IP prefixes for the routing policy: a membership test is a handful
// of hash probes, one per prefix length present in the set, instead of a scan
// over tens of thousands of networks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zavo/common/ip_address.hpp"

namespace zavo::engine {

// An open-addressing hash set of fixed-size keys; built once, then read by
// many threads at once without locks.
template <typename Key, typename Hash>
class FlatKeySet {
  public:
    void reserve(std::size_t count);
    bool insert(const Key& key);  // false when already present
    bool contains(const Key& key) const;
    std::size_t size() const { return size_; }

  private:
    struct Slot {
        Key key{};
        bool used = false;
    };
    void grow();

    std::vector<Slot> slots_;  // capacity is a power of two (or zero)
    std::size_t size_ = 0;
};

struct IPv4PrefixKey {
    uint32_t address = 0;  // host order, host bits cleared
    uint8_t length = 0;
    friend bool operator==(const IPv4PrefixKey&, const IPv4PrefixKey&) = default;
};

struct IPv6PrefixKey {
    uint64_t high = 0;  // host order, host bits cleared
    uint64_t low = 0;
    uint8_t length = 0;
    friend bool operator==(const IPv6PrefixKey&, const IPv6PrefixKey&) = default;
};

struct PrefixKeyHash {
    std::size_t operator()(const IPv4PrefixKey& key) const noexcept;
    std::size_t operator()(const IPv6PrefixKey& key) const noexcept;
};

// Parses "address/length" (IPv4 or IPv6, no zone, decimal length without sign
// or leading zeros, within the family's width) and clears the host bits.
std::optional<net::IPPrefix> parsePrefixRule(std::string_view text);

class prefixSet {
  public:
    // An empty set.
    prefixSet() = default;

    // Nothing (the invalid address) is never contained; an IPv4-mapped IPv6
    // address is looked up as the IPv4 address.
    bool contains(const std::optional<net::IPAddress>& ip) const;
    bool contains(const net::IPAddress& ip) const;

    void reserve(std::size_t v4Count, std::size_t v6Count);
    void insert(const net::IPPrefix& prefix);  // any host bits are cleared first
    std::size_t size() const { return v4_.size() + v6_.size(); }
    bool empty() const { return size() == 0; }

  private:
    FlatKeySet<IPv4PrefixKey, PrefixKeyHash> v4_;
    FlatKeySet<IPv6PrefixKey, PrefixKeyHash> v6_;
    // The prefix lengths present in each family, longest first: only these are
    // probed, so a lookup costs one probe per distinct length.
    std::vector<uint8_t> v4Lengths_;
    std::vector<uint8_t> v6Lengths_;
    // Gates in front of the long lengths: the leading 16 (IPv4) or 32 (IPv6)
    // bits of every stored prefix at least that long. An address whose leading
    // bits are not there skips all the long lengths with one check, which is
    // the common case for addresses outside the set.
    std::vector<uint64_t> v4Gate_;  // bitmap over the leading 16 bits, empty when unused
    FlatKeySet<IPv6PrefixKey, PrefixKeyHash> v6Gate_;
};

// Throws PolicyError::invalidIPRule() on the first text that does not parse.
prefixSet newPrefixSet(std::span<const std::string> list);

}  // namespace zavo::engine
