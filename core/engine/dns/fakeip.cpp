/*
 * Maps (host, real address) pairs to synthetic addresses and back by storing each pair's slot
 * index inside the address. allocate() finds a known pair through forward_ or takes a slot, while
 * resolve() and resolveAndHold() compute the slot from the address alone. The slots also form a
 * linked list ordered by last hand-out, which decides what is reused once the table is full. mu_
 * guards slots, map and list together.
 */
#include "zavo/engine/fakeip.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

#include "zavo/engine/ip_class.hpp"

namespace zavo::engine {

namespace {

constexpr uint8_t kSyntheticIPv6Prefix[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};

}  // namespace

bool isSyntheticAddress(const net::IPAddress& ip) {
    // The mask drops the lowest bit, so second bytes 18 and 19 both match, which is the whole /15.
    if (!ip.v6) return ip.bytes[0] == 198 && (ip.bytes[1] & 0xfe) == 18;
    return std::equal(std::begin(kSyntheticIPv6Prefix), std::end(kSyntheticIPv6Prefix), ip.bytes.begin());
}

net::IPAddress syntheticAddress(uint32_t c, bool v6) {
    net::IPAddress a;
    a.v6 = v6;
    if (!v6) {
        // 198.18.0.0 + c: the counter never exceeds the /15.
        a.bytes[0] = 198;
        a.bytes[1] = static_cast<uint8_t>(18 + c / 65536);
        a.bytes[2] = static_cast<uint8_t>((c / 256) % 256);
        a.bytes[3] = static_cast<uint8_t>(c % 256);
        return a;
    }
    std::copy(std::begin(kSyntheticIPv6Prefix), std::end(kSyntheticIPv6Prefix), a.bytes.begin());
    a.bytes[12] = static_cast<uint8_t>(c >> 24);
    a.bytes[13] = static_cast<uint8_t>(c >> 16);
    a.bytes[14] = static_cast<uint8_t>(c >> 8);
    a.bytes[15] = static_cast<uint8_t>(c);
    return a;
}

// An empty clock falls back to the steady clock.
FakeRegistry::FakeRegistry(uint32_t capacity, Clock clock)
    : capacity_(capacity), clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {}

std::size_t FakeRegistry::DestinationHash::operator()(const destination& d) const noexcept {
    std::size_t h = std::hash<std::string>{}(d.Host);
    for (std::size_t i = 0; i < d.IP.length(); ++i) h = h * 131 + d.IP.bytes[i];
    return h ^ (d.IP.v6 ? 0x9e3779b97f4a7c15ULL : 0);
}

// Inverse of syntheticAddress(). The caller must hold mu_ and have checked isSyntheticAddress(),
// since the IPv4 arithmetic relies on a second byte of 18 or 19.
std::optional<uint32_t> FakeRegistry::slotOf(const net::IPAddress& ip) const {
    uint32_t c = 0;
    if (!ip.v6) {
        c = static_cast<uint32_t>(ip.bytes[1] - 18) * 65536 + ip.bytes[2] * 256u + ip.bytes[3];
    } else {
        // Without this check, many addresses in the /48 would lead to the same slot.
        for (std::size_t i = sizeof kSyntheticIPv6Prefix; i < 12; ++i) {
            if (ip.bytes[i] != 0) return std::nullopt;
        }
        c = static_cast<uint32_t>(ip.bytes[12]) << 24 | static_cast<uint32_t>(ip.bytes[13]) << 16 |
            static_cast<uint32_t>(ip.bytes[14]) << 8 | ip.bytes[15];
    }
    // A slot of the other family is another address.
    if (c >= slots_.size() || slots_[c].target.IP.v6 != ip.v6) return std::nullopt;
    return c;
}

// A missing neighbour means the slot is an end of the list, so oldest_ or newest_ moves instead of
// a neighbour's link.
void FakeRegistry::unlink(uint32_t slot) {
    Slot& s = slots_[slot];
    (s.older == kNone ? oldest_ : slots_[s.older].newer) = s.newer;
    (s.newer == kNone ? newest_ : slots_[s.newer].older) = s.older;
    s.older = s.newer = kNone;
}

// The slot must not be in the list already. In an empty list it becomes both ends.
void FakeRegistry::linkNewest(uint32_t slot) {
    Slot& s = slots_[slot];
    s.older = newest_;
    s.newer = kNone;
    (newest_ == kNone ? oldest_ : slots_[newest_].newer) = slot;
    newest_ = slot;
}

// Oldest first; pairs with open flows are skipped (a few thousand at most,
// the engine's flow limit), and the first one handed out too recently ends
// the search since every later one is newer still.
std::optional<uint32_t> FakeRegistry::reusable(std::chrono::steady_clock::time_point now) const {
    for (uint32_t slot = oldest_; slot != kNone; slot = slots_[slot].newer) {
        const Slot& s = slots_[slot];
        // A pair handed out 599 s ago stops the search; at exactly 600 s it may be reused.
        if (now - s.handedOut < kReuseAfter) return std::nullopt;
        if (s.flows == 0) return slot;
    }
    return std::nullopt;
}

Result<net::IPAddress> FakeRegistry::allocate(std::string_view host, const net::IPAddress& ip) {
    destination key{std::string(host), ip};
    const auto now = clock_();
    std::unique_lock lock(mu_);
    if (const auto found = forward_.find(key); found != forward_.end()) {
        const uint32_t slot = found->second;
        // The time and the list position change together, because reusable() depends on the list
        // being sorted by handedOut.
        slots_[slot].handedOut = now;
        unlink(slot);
        linkNewest(slot);
        return syntheticAddress(slot, ip.v6);
    }
    uint32_t slot = 0;
    // Unused numbers go first. Slots are never removed, so an index keeps naming the same slot.
    if (slots_.size() < capacity_) {
        slot = static_cast<uint32_t>(slots_.size());
        slots_.emplace_back();
    } else {
        const auto old = reusable(now);
        if (!old) return DNSError::capacityExceeded();
        slot = *old;
        // The old key must go before target is overwritten below, or forward_ would keep sending
        // the old pair to this slot.
        forward_.erase(slots_[slot].target);
        unlink(slot);
        ++reused_;
    }
    // Taken only after emplace_back(), which may move the slots in memory.
    Slot& s = slots_[slot];
    s.target = key;
    s.handedOut = now;
    linkNewest(slot);
    forward_.emplace(std::move(key), slot);
    return syntheticAddress(slot, ip.v6);
}

Result<destination> FakeRegistry::resolve(const net::IPAddress& address) const {
    const net::IPAddress ip = unmapIPv4(address);
    if (!isSyntheticAddress(ip)) return destination{{}, ip};
    std::shared_lock lock(mu_);
    // The destination is copied into the result while the lock is held, so later reuse of the slot
    // cannot change it.
    if (const auto slot = slotOf(ip)) return slots_[*slot].target;
    return DNSError::expiredMapping();
}

Result<FakeRegistry::Held> FakeRegistry::resolveAndHold(const net::IPAddress& address) {
    const net::IPAddress ip = unmapIPv4(address);
    if (!isSyntheticAddress(ip)) return Held{destination{{}, ip}, Hold{}};
    // Exclusive because flows changes. Lookup and count share one lock, so allocate() cannot reuse
    // the slot between them.
    std::unique_lock lock(mu_);
    const auto slot = slotOf(ip);
    if (!slot) return DNSError::expiredMapping();
    ++slots_[*slot].flows;
    return Held{slots_[*slot].target, Hold{this, *slot}};
}

// The slot keeps its place in the list; at zero flows it merely becomes eligible for reuse again.
void FakeRegistry::release(uint32_t slot) {
    std::unique_lock lock(mu_);
    --slots_[slot].flows;
}

// Clearing the source's pointer ensures that one hold is released once.
FakeRegistry::Hold::Hold(Hold&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), slot_(other.slot_) {}

FakeRegistry::Hold& FakeRegistry::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        // The pair held so far is let go before the new one is taken over.
        if (registry_) registry_->release(slot_);
        registry_ = std::exchange(other.registry_, nullptr);
        slot_ = other.slot_;
    }
    return *this;
}

// release() locks mu_, so a hold must not be destroyed while its registry's lock is held, and the
// registry must outlive it.
FakeRegistry::Hold::~Hold() {
    if (registry_) registry_->release(slot_);
}

uint32_t FakeRegistry::size() const {
    std::shared_lock lock(mu_);
    return static_cast<uint32_t>(forward_.size());
}

uint64_t FakeRegistry::reused() const {
    std::shared_lock lock(mu_);
    return reused_;
}

FakeRegistry& registry() {
    // Constructed once on the first call, even when several threads arrive together.
    static FakeRegistry instance;
    return instance;
}

namespace {
// The registry exists from load on, before any engine starts.
[[maybe_unused]] const FakeRegistry& kLoadedRegistry = registry();
}  // namespace

}  // namespace zavo::engine
