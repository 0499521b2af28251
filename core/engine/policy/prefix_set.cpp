/*
 * Stores IPv4 and IPv6 networks and tells whether an address lies in one of them. A network
 * becomes a key of masked address bits plus length in an open-addressing hash table, and a lookup
 * masks the address to the lengths present and probes once for each candidate. Long prefixes are
 * guarded by a gate on the leading bits, so that an address far from them skips those probes.
 * Insertion has to update the table, the list of lengths and the gate together, or lookups would
 * miss networks. newPrefixSet parses the whole list before it fills a set, so a bad rule throws
 * before anything is inserted.
 */
#include "zavo/engine/prefix_set.hpp"

#include <algorithm>

#include "zavo/engine/policy.hpp"

namespace zavo::engine {

namespace {

// splitmix64's finaliser: integer keys of masked prefixes share most of their
// bits, so they need real mixing before the power-of-two reduction.
uint64_t mix(uint64_t x) {
    // The shifts carry high bits down to the low ones, which are what the table index uses. Every
    // step can be undone, so two different inputs cannot end up with the same 64-bit result.
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

uint32_t v4Bits(const net::IPAddress& a) {
    return (uint32_t{a.bytes[0]} << 24) | (uint32_t{a.bytes[1]} << 16) | (uint32_t{a.bytes[2]} << 8) |
           uint32_t{a.bytes[3]};
}

uint64_t bigEndian64(const uint8_t* p) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | p[i];
    return value;
}

uint32_t maskV4(uint32_t address, unsigned length) {
    return length == 0 ? 0 : address & (~uint32_t{0} << (32 - length));
}

uint64_t mask64(uint64_t word, unsigned keep) {
    if (keep == 0)
        return 0;
    if (keep >= 64)
        return word;
    return word & (~uint64_t{0} << (64 - keep));
}

// Splits the length over both halves: 48 keeps 48 bits of high and none of low, while 72 keeps the
// whole of high and 8 bits of low.
IPv6PrefixKey v6Key(uint64_t high, uint64_t low, unsigned length) {
    IPv6PrefixKey key;
    key.high = mask64(high, std::min(length, 64u));
    key.low = mask64(low, length > 64 ? length - 64 : 0);
    key.length = static_cast<uint8_t>(length);
    return key;
}

bool isV4Mapped(const net::IPAddress& a) {
    for (int i = 0; i < 10; ++i) {
        if (a.bytes[static_cast<std::size_t>(i)] != 0)
            return false;
    }
    return a.bytes[10] == 0xFF && a.bytes[11] == 0xFF;
}

// Sixteen bits make a bitmap of 65536 bits, which is 1024 words or 8 KiB. A table of 32-bit heads
// would be far larger, so the IPv6 gate is a hash set instead.
constexpr unsigned v4GateBits = 16;
constexpr unsigned v6GateBits = 32;

// Keeps the lengths unique and in descending order: adding 16 to 24, 8 gives 24, 16, 8. A repeated
// length would only repeat a probe.
void addLength(std::vector<uint8_t>& lengths, uint8_t length) {
    const auto at = std::lower_bound(lengths.begin(), lengths.end(), length, std::greater<>());
    if (at == lengths.end() || *at != length)
        lengths.insert(at, length);
}

}  // namespace

// Capacity stays a power of two because probing wraps with a mask. A count of 4 gives 8 slots, a
// count of 5 gives 16. The table does not shrink.
template <typename Key, typename Hash>
void FlatKeySet<Key, Hash>::reserve(std::size_t count) {
    std::size_t capacity = 8;
    // Load factor at most one half keeps probe chains short.
    while (capacity < count * 2)
        capacity *= 2;
    if (capacity <= slots_.size())
        return;
    std::vector<Slot> old = std::move(slots_);
    // Positions depend on the mask, so the old keys are inserted afresh and size_ is counted again
    // from zero. The new table is at least twice the old one, so these inserts do not trigger
    // another growth.
    slots_.assign(capacity, Slot{});
    size_ = 0;
    for (const Slot& slot : old) {
        if (slot.used)
            insert(slot.key);
    }
}

// Asking for as many keys as there are slots doubles the table: 8 slots lead to 16. An empty table
// asks for one key and gets the minimum of 8.
template <typename Key, typename Hash>
void FlatKeySet<Key, Hash>::grow() {
    reserve(std::max<std::size_t>(size_ + 1, slots_.size()));
}

template <typename Key, typename Hash>
bool FlatKeySet<Key, Hash>::insert(const Key& key) {
    // Growth comes before probing, so at least half of the slots are free and the loop below is
    // bound to meet a free slot or the key itself.
    if ((size_ + 1) * 2 > slots_.size())
        grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Hash{}(key)&mask;; i = (i + 1) & mask) {
        Slot& slot = slots_[i];
        if (!slot.used) {
            slot.key = key;
            slot.used = true;
            ++size_;
            return true;
        }
        if (slot.key == key)
            return false;
    }
}

template <typename Key, typename Hash>
bool FlatKeySet<Key, Hash>::contains(const Key& key) const {
    // Also covers a table without slots, where the mask would wrap around and the first probe
    // would read out of bounds.
    if (size_ == 0)
        return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Hash{}(key)&mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        // A free slot proves absence, because insert would have used it. Removing keys by simply
        // clearing slots would break this.
        if (!slot.used)
            return false;
        if (slot.key == key)
            return true;
    }
}

// The member templates are defined in this source file, so the key types used elsewhere have to be
// instantiated here.
template class FlatKeySet<IPv4PrefixKey, PrefixKeyHash>;
template class FlatKeySet<IPv6PrefixKey, PrefixKeyHash>;

std::size_t PrefixKeyHash::operator()(const IPv4PrefixKey& key) const noexcept {
    return static_cast<std::size_t>(mix((uint64_t{key.address} << 8) | key.length));
}

std::size_t PrefixKeyHash::operator()(const IPv6PrefixKey& key) const noexcept {
    return static_cast<std::size_t>(mix(key.high ^ mix(key.low ^ key.length)));
}

std::optional<net::IPPrefix> parsePrefixRule(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    // inet_pton refuses zones, leading zeros in IPv4 parts and anything else
    // that is not a plain address.
    const auto address = net::IPAddress::parse(text.substr(0, slash));
    if (!address)
        return std::nullopt;
    // The prefix length is plain decimal without leading zeros: 0 is accepted, 08 is not. Three
    // digits at most keep the sum below 1000, so it cannot overflow. A second slash would land
    // here and fail as a non-digit.
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits.front() == '0'))
        return std::nullopt;
    unsigned length = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        length = length * 10 + static_cast<unsigned>(c - '0');
    }
    if (length > address->length() * 8)
        return std::nullopt;
    return net::IPPrefix::make(*address, static_cast<uint8_t>(length));
}

void prefixSet::reserve(std::size_t v4Count, std::size_t v6Count) {
    v4_.reserve(v4Count);
    v6_.reserve(v6Count);
    // An upper bound, since several long prefixes can share their first 32 bits.
    v6Gate_.reserve(v6Count);
}

void prefixSet::insert(const net::IPPrefix& prefix) {
    const net::IPAddress& a = prefix.address;
    if (!a.v6) {
        const unsigned length = std::min<unsigned>(prefix.length, 32);
        const uint32_t address = maskV4(v4Bits(a), length);
        v4_.insert(IPv4PrefixKey{address, static_cast<uint8_t>(length)});
        addLength(v4Lengths_, static_cast<uint8_t>(length));
        if (length >= v4GateBits) {
            if (v4Gate_.empty())
                v4Gate_.assign((std::size_t{1} << v4GateBits) / 64, 0);
            const uint32_t head = address >> (32 - v4GateBits);
            v4Gate_[head / 64] |= uint64_t{1} << (head % 64);
        }
    } else {
        const unsigned length = std::min<unsigned>(prefix.length, 128);
        const uint64_t high = bigEndian64(a.bytes.data());
        v6_.insert(v6Key(high, bigEndian64(a.bytes.data() + 8), length));
        addLength(v6Lengths_, static_cast<uint8_t>(length));
        if (length >= v6GateBits)
            v6Gate_.insert(v6Key(high, 0, v6GateBits));
    }
}

bool prefixSet::contains(const std::optional<net::IPAddress>& ip) const {
    return ip && contains(*ip);
}

bool prefixSet::contains(const net::IPAddress& ip) const {
    if (!ip.v6 || isV4Mapped(ip)) {
        const uint32_t address = ip.v6 ? (uint32_t{ip.bytes[12]} << 24) | (uint32_t{ip.bytes[13]} << 16) |
                                             (uint32_t{ip.bytes[14]} << 8) | uint32_t{ip.bytes[15]}
                                       : v4Bits(ip);
        const uint32_t head = address >> (32 - v4GateBits);
        const bool passesGate = !v4Gate_.empty() && (v4Gate_[head / 64] >> (head % 64) & 1) != 0;
        for (const uint8_t length : v4Lengths_) {
            if (length >= v4GateBits && !passesGate)
                continue;
            if (v4_.contains(IPv4PrefixKey{maskV4(address, length), length}))
                return true;
        }
        return false;
    }
    const uint64_t high = bigEndian64(ip.bytes.data());
    const uint64_t low = bigEndian64(ip.bytes.data() + 8);
    const bool passesGate = v6Gate_.contains(v6Key(high, 0, v6GateBits));
    for (const uint8_t length : v6Lengths_) {
        if (length >= v6GateBits && !passesGate)
            continue;
        if (v6_.contains(v6Key(high, low, length)))
            return true;
    }
    return false;
}

// Parsing first yields the count per family, so the tables are sized once and do not rehash while
// being filled.
prefixSet newPrefixSet(std::span<const std::string> list) {
    std::vector<net::IPPrefix> prefixes;
    prefixes.reserve(list.size());
    std::size_t v6Count = 0;
    for (const std::string& text : list) {
        const auto prefix = parsePrefixRule(text);
        if (!prefix)
            throw PolicyError::invalidIPRule();
        prefixes.push_back(*prefix);
        if (prefix->address.v6)
            ++v6Count;
    }
    prefixSet set;
    set.reserve(prefixes.size() - v6Count, v6Count);
    for (const net::IPPrefix& prefix : prefixes)
        set.insert(prefix);
    return set;
}

}  // namespace zavo::engine
