/*
 * Collects fragments per key until they cover a whole datagram, then joins them in offset order.
 * add() rejects bad shapes and sizes first, then checks the memory budget, then compares the
 * fragment with its neighbours, and only then stores it. Refusals other than exact repeats go
 * through drop(), which also throws away what was held for that key. used_ must equal the sum of
 * charged over the held datagrams, so each removal gives its charge back.
 */
#include "stack/reassembly.hpp"

#include <algorithm>

namespace zavo::netstack {

// Reuses the flow hash by putting the identification's two halves where the ports go: 0x00012345
// becomes 1 and 0x2345.
std::size_t FragmentKeyHash::operator()(const FragmentKey& key) const noexcept {
    FlowIdHash flows;
    const FlowId asFlow{key.source, static_cast<uint16_t>(key.identification >> 16), key.destination,
                        static_cast<uint16_t>(key.identification)};
    return flows(asFlow) ^ (static_cast<std::size_t>(key.protocol) << 1);
}

Reassembler::Reassembler(TimerQueue& timers, const Clock& clock, std::size_t memoryLimit, Duration timeout,
                         uint64_t& dropped)
    : timers_(timers), clock_(clock), memoryLimit_(memoryLimit), timeout_(timeout), dropped_(dropped) {}

void Reassembler::clear() {
    datagrams_.clear();
    used_ = 0;
}

// extra counts the fragment in hand, which was never stored: with three pieces held, a bad fourth
// adds 4, while a time-out passes 0. The key may belong to the timer callback that the erase
// destroys, so don't read it afterwards.
void Reassembler::drop(const FragmentKey& key, std::size_t extra) {
    dropped_ += extra;
    const auto it = datagrams_.find(key);
    if (it == datagrams_.end()) return;
    dropped_ += it->second->pieces.size();
    used_ -= it->second->charged;
    datagrams_.erase(it);
}

std::optional<Reassembled> Reassembler::add(const FragmentKey& key, const Fragment& fragment, std::size_t maxSize) {
    const std::size_t size = fragment.data.size();
    const std::size_t end = fragment.offset + size;
    // Every piece but the last is a whole number of 8-byte units and not empty.
    const bool shapeBad = fragment.more && (size == 0 || size % 8 != 0);
    auto it = datagrams_.find(key);
    if (shapeBad || end > maxSize) {
        drop(key, 1);
        return std::nullopt;
    }
    const std::size_t charge = size + kFragmentCharge;
    if (used_ + charge > memoryLimit_) {
        // Holding part of a datagram that can no longer complete only wastes
        // memory until its time-out, so it goes too.
        drop(key, 1);
        return std::nullopt;
    }
    if (it == datagrams_.end()) {
        auto datagram = std::make_unique<Datagram>(timers_, [this, key] { drop(key, 0); });
        // Armed only on creation, so later fragments don't extend the wait.
        datagram->timer.arm(clock_.now() + timeout_);
        it = datagrams_.emplace(key, std::move(datagram)).first;
    }
    Datagram& d = *it->second;

    const auto next = d.pieces.lower_bound(fragment.offset);
    if (next != d.pieces.end() && next->first == fragment.offset && next->second.size() == size &&
        std::equal(next->second.begin(), next->second.end(), fragment.data.begin())) {
        ++dropped_;  // a duplicate of a piece we hold
        return std::nullopt;
    }
    // Held pieces are sorted and disjoint, so checking the two neighbours is enough. With bytes 0
    // to 1480 held, a fragment at 1472 overlaps the previous piece.
    const bool overlapsNext = next != d.pieces.end() && next->first < end;
    const bool overlapsPrevious =
        next != d.pieces.begin() && std::prev(next)->first + std::prev(next)->second.size() > fragment.offset;
    const bool pastTotal = d.total && end > *d.total;
    // A last fragment must agree with an earlier last one, or end no sooner than the furthest
    // piece: ending at 2000 conflicts with a piece reaching 2960.
    const bool totalConflict = !fragment.more && (d.total ? *d.total != end : d.highest > end);
    if (overlapsNext || overlapsPrevious || pastTotal || totalConflict || d.pieces.size() >= kMaxFragments) {
        drop(key, 1);
        return std::nullopt;
    }

    d.pieces.emplace(fragment.offset, std::vector<uint8_t>(fragment.data.begin(), fragment.data.end()));
    d.received += size;
    d.charged += charge;
    used_ += charge;
    d.highest = std::max(d.highest, end);
    if (!fragment.more) d.total = end;
    if (fragment.offset == 0) {
        d.haveFirst = true;
        d.protocol = fragment.protocol;
    }
    // Without overlaps, as many bytes as the total means no holes.
    if (!d.total || d.received != *d.total || !d.haveFirst) return std::nullopt;

    Reassembled out;
    out.protocol = d.protocol;
    out.data.resize(*d.total);
    for (const auto& [offset, bytes] : d.pieces) std::copy(bytes.begin(), bytes.end(), out.data.begin() + static_cast<std::ptrdiff_t>(offset));
    used_ -= d.charged;
    datagrams_.erase(it);
    return out;
}

}  // namespace zavo::netstack
