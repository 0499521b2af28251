// Selective acknowledgements, both ways (RFC 2018).
//
// Sending side: the scoreboard holds the ranges above SND.UNA the peer
// reported, sorted and merged; RFC 6675 decides from it which bytes count as
// lost (IsLost), how much is still in the network (pipe) and what to resend
// next (NextSeg, holes first).
// Receiving side: the out-of-order queue, a map from sequence to bytes with
// no overlap, drained into the receive ring as RCV.NXT reaches it; the SACK
// blocks we send describe it, the most recently changed range first.
#include <algorithm>

#include "connection.hpp"

namespace zavo::netstack::tcp {

namespace {
constexpr std::size_t kMaxScoreboard = 128;   // ranges; a peer cannot make us grow without bound
constexpr std::size_t kMaxOutOfOrder = 1024;  // stored pieces
constexpr int kDupThresh = 3;
}  // namespace

void Connection::addSackBlocks(const wire::TCPOptions& options) {
    const uint8_t count = std::min<uint8_t>(options.sackBlockCount, 4);
    for (uint8_t i = 0; i < count; ++i) {
        uint64_t begin = ackFromWire(options.sackBlocks[i].left);
        const uint64_t end = ackFromWire(options.sackBlocks[i].right);
        if (end <= begin || end > sndMax_ || end <= sndUna_) continue;  // bogus, or a D-SACK
        begin = std::max(begin, sndUna_);
        auto it = std::lower_bound(scoreboard_.begin(), scoreboard_.end(), begin,
                                   [](const Interval& range, uint64_t at) { return range.end < at; });
        Interval merged{begin, end};
        auto last = it;
        while (last != scoreboard_.end() && last->begin <= merged.end) {
            merged.begin = std::min(merged.begin, last->begin);
            merged.end = std::max(merged.end, last->end);
            ++last;
        }
        if (it == last && scoreboard_.size() >= kMaxScoreboard) continue;
        it = scoreboard_.erase(it, last);
        scoreboard_.insert(it, merged);
    }
}

void Connection::trimScoreboard() {
    auto firstKept = std::find_if(scoreboard_.begin(), scoreboard_.end(),
                                  [this](const Interval& range) { return range.end > sndUna_; });
    scoreboard_.erase(scoreboard_.begin(), firstKept);
    if (!scoreboard_.empty()) scoreboard_.front().begin = std::max(scoreboard_.front().begin, sndUna_);
}

uint64_t Connection::lossBoundary() const {
    // Bytes below the returned sequence count as lost: at least DupThresh
    // ranges, or more than (DupThresh - 1) * MSS bytes, were SACKed above them.
    const uint64_t threshold = uint64_t{kDupThresh - 1} * effectiveMSS();
    uint64_t bytes = 0;
    int ranges = 0;
    for (auto it = scoreboard_.rbegin(); it != scoreboard_.rend(); ++it) {
        bytes += it->end - it->begin;
        ++ranges;
        if (ranges >= kDupThresh || bytes > threshold) return it->begin;
    }
    return sndUna_;
}

uint64_t Connection::sackedIn(uint64_t begin, uint64_t end) const {
    uint64_t total = 0;
    for (const auto& range : scoreboard_) {
        if (range.begin >= end) break;
        const uint64_t from = std::max(range.begin, begin);
        const uint64_t to = std::min(range.end, end);
        if (to > from) total += to - from;
    }
    return total;
}

uint64_t Connection::pipe() const {
    uint64_t lost = lossBoundary();
    if (inRecovery_) lost = std::max(lost, sndUna_ + 1);
    lost = std::min(lost, sndMax_);
    // Not lost and not SACKed: still in flight; lost but resent: in flight again.
    const uint64_t notLost = (sndMax_ - lost) - sackedIn(lost, sndMax_);
    const uint64_t resentEnd = std::min(highRxt_, lost);
    const uint64_t resent = resentEnd > sndUna_ ? (resentEnd - sndUna_) - sackedIn(sndUna_, resentEnd) : 0;
    return notLost + resent;
}

std::optional<Interval> Connection::nextLostHole() const {
    uint64_t lost = lossBoundary();
    if (inRecovery_) lost = std::max(lost, sndUna_ + 1);
    lost = std::min(lost, sndMax_);
    uint64_t start = std::max(highRxt_, sndUna_);
    for (const auto& range : scoreboard_) {
        if (range.end <= start) continue;
        if (range.begin <= start) {
            start = range.end;
            continue;
        }
        if (start >= lost) return std::nullopt;
        return Interval{start, range.begin};
    }
    if (start >= lost) return std::nullopt;
    return Interval{start, sndMax_};
}

uint64_t Connection::skipSacked(uint64_t seq, uint64_t& runEnd) const {
    runEnd = UINT64_MAX;
    for (const auto& range : scoreboard_) {
        if (range.end <= seq) continue;
        if (range.begin <= seq) {
            seq = range.end;
            continue;
        }
        runEnd = range.begin;
        break;
    }
    return seq;
}

void Connection::storeOutOfOrder(uint64_t seq, wire::Bytes data) {
    uint64_t cursor = seq;
    const uint64_t end = seq + data.size();
    auto it = outOfOrder_.upper_bound(cursor);
    if (it != outOfOrder_.begin()) {
        const auto before = std::prev(it);
        cursor = std::max(cursor, before->first + before->second.size());
    }
    while (cursor < end) {
        const uint64_t pieceEnd = it == outOfOrder_.end() ? end : std::min(end, it->first);
        if (pieceEnd > cursor) {
            if (outOfOrder_.size() >= kMaxOutOfOrder) break;
            const auto from = data.begin() + static_cast<std::ptrdiff_t>(cursor - seq);
            const auto to = data.begin() + static_cast<std::ptrdiff_t>(pieceEnd - seq);
            outOfOrder_.emplace_hint(it, cursor, std::vector<uint8_t>(from, to));
            outOfOrderBytes_ += pieceEnd - cursor;
        }
        if (it == outOfOrder_.end()) break;
        cursor = std::max(cursor, it->first + it->second.size());
        ++it;
    }
    // Remember this range as the newest for the first SACK block.
    auto* first = recentBlocks_.begin();
    auto* last = recentBlocks_.begin() + recentBlockCount_;
    auto* found = std::find(first, last, seq);
    if (found == last) {
        if (recentBlockCount_ < recentBlocks_.size()) ++recentBlockCount_;
        found = recentBlocks_.begin() + recentBlockCount_ - 1;
    }
    std::move_backward(first, found, found + 1);
    recentBlocks_[0] = seq;
}

void Connection::drainOutOfOrder() {
    while (!outOfOrder_.empty() && outOfOrder_.begin()->first <= rcvNxt_) {
        auto node = outOfOrder_.extract(outOfOrder_.begin());
        const uint64_t begin = node.key();
        const auto& bytes = node.mapped();
        outOfOrderBytes_ -= bytes.size();
        const uint64_t end = begin + bytes.size();
        if (end <= rcvNxt_) continue;
        const auto skip = static_cast<std::size_t>(rcvNxt_ - begin);
        receiveBuffer_.append(wire::Bytes(bytes).subspan(skip));
        bytesReceived_ += end - rcvNxt_;
        rcvNxt_ = end;
    }
    // Forget recent ranges that are now in order.
    uint8_t kept = 0;
    for (uint8_t i = 0; i < recentBlockCount_; ++i) {
        if (recentBlocks_[i] > rcvNxt_) recentBlocks_[kept++] = recentBlocks_[i];
    }
    recentBlockCount_ = kept;
}

uint8_t Connection::fillSackBlocks(std::array<wire::SackBlock, 4>& blocks, uint8_t room) const {
    if (outOfOrder_.empty() || room == 0) return 0;
    // Any change to the queue changes its piece count or byte count, and any
    // change of the newest ranges shows in recentBlocks_.
    SackCache& cache = sackCache_;
    if (cache.valid && cache.pieces == outOfOrder_.size() && cache.bytes == outOfOrderBytes_ &&
        cache.recent == recentBlocks_ && cache.recentCount == recentBlockCount_ && cache.room == room) {
        blocks = cache.blocks;
        return cache.count;
    }
    // Merged ranges of the queue; small, since the queue holds few holes.
    std::array<Interval, 4> chosen{};
    uint8_t count = 0;
    auto rangeAround = [this](uint64_t seq) -> std::optional<Interval> {
        auto it = outOfOrder_.upper_bound(seq);
        if (it == outOfOrder_.begin()) return std::nullopt;
        --it;
        if (it->first + it->second.size() <= seq) return std::nullopt;
        Interval range{it->first, it->first + it->second.size()};
        // Extend over touching pieces both ways.
        for (auto back = it; back != outOfOrder_.begin();) {
            --back;
            if (back->first + back->second.size() != range.begin) break;
            range.begin = back->first;
        }
        for (auto next = std::next(it); next != outOfOrder_.end() && next->first == range.end; ++next) {
            range.end = next->first + next->second.size();
        }
        return range;
    };
    auto add = [&](const Interval& range) {
        for (uint8_t i = 0; i < count; ++i) {
            if (chosen[i].begin == range.begin) return;
        }
        if (count < room) chosen[count++] = range;
    };
    for (uint8_t i = 0; i < recentBlockCount_ && count < room; ++i) {
        if (auto range = rangeAround(recentBlocks_[i])) add(*range);
    }
    for (auto it = outOfOrder_.begin(); it != outOfOrder_.end() && count < room;) {
        auto range = rangeAround(it->first);
        if (!range) break;
        add(*range);
        it = outOfOrder_.lower_bound(range->end);
    }
    for (uint8_t i = 0; i < count; ++i) {
        blocks[i] = {irs_ + static_cast<uint32_t>(chosen[i].begin), irs_ + static_cast<uint32_t>(chosen[i].end)};
    }
    cache = {true, outOfOrder_.size(), outOfOrderBytes_, recentBlocks_, recentBlockCount_, room, count, blocks};
    return count;
}

}  // namespace zavo::netstack::tcp
