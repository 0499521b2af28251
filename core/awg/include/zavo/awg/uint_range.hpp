// An inclusive range of 32-bit values as the configuration protocol writes
// it: "N" or "N-M". [0,0] means "unset".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zavo/awg/random.hpp"

namespace zavo::awg {

struct UintRange {
    uint32_t lo = 0;
    uint32_t hi = 0;

    static constexpr UintRange single(uint32_t v) { return {v, v}; }
    // Plain decimal uint32 values (leading zeros allowed, no sign or spaces);
    // nothing for M < N, an empty text or more than one "-".
    static std::optional<UintRange> parse(std::string_view text);

    bool isZero() const { return lo == 0 && hi == 0; }
    bool contains(uint32_t v) const { return v >= lo && v <= hi; }
    bool overlaps(const UintRange& o) const { return lo <= o.hi && o.lo <= hi; }
    // Uniform over [lo, hi], both ends included (64-bit arithmetic, so the
    // full 32-bit range works too).
    uint32_t pick(Random& random) const {
        return lo + static_cast<uint32_t>(random.uniform(static_cast<uint64_t>(hi) - lo + 1));
    }
    std::string toString() const;

    friend bool operator==(const UintRange&, const UintRange&) = default;
};

}  // namespace zavo::awg
