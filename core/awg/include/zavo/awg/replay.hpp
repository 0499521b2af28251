// Sliding-window replay filter for transport counters (RFC 6479): a ring of
// 128 64-bit words covering 8128 counters behind the largest one accepted.
// Run it only after a packet authenticated, so forgeries cannot move it.
#pragma once

#include <array>
#include <cstdint>

namespace zavo::awg {

inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;

class ReplayFilter {
public:
    static constexpr std::size_t kRingWords = 128;
    static constexpr uint64_t kWindowSize = (kRingWords - 1) * 64;

    void reset() {
        last_ = 0;
        ring_.fill(0);
    }

    // True (and remembered) for a counter not seen before and not too old.
    bool accept(uint64_t counter, uint64_t limit = kRejectAfterMessages) {
        if (counter >= limit) return false;
        uint64_t block = counter >> 6;
        if (counter > last_) {
            const uint64_t current = last_ >> 6;
            uint64_t diff = block - current;
            if (diff > kRingWords) diff = kRingWords;
            for (uint64_t i = current + 1; i <= current + diff; ++i) ring_[i & (kRingWords - 1)] = 0;
            last_ = counter;
        } else if (last_ - counter > kWindowSize) {
            return false;
        }
        block &= kRingWords - 1;
        const uint64_t bit = uint64_t{1} << (counter & 63);
        const uint64_t old = ring_[block];
        ring_[block] = old | bit;
        return (old & bit) == 0;
    }

private:
    uint64_t last_ = 0;
    std::array<uint64_t, kRingWords> ring_{};
};

}  // namespace zavo::awg
