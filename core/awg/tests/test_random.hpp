// A deterministic Random for tests: first the queued bytes, then a fixed
// pseudo-random stream (splitmix64), so runs are reproducible.
#pragma once

#include <deque>
#include <vector>

#include "zavo/awg/random.hpp"

namespace zavo::awg::testing {

class TestRandom final : public Random {
public:
    explicit TestRandom(uint64_t seed = 1) : state_(seed) {}
    void queue(const std::vector<uint8_t>& bytes) { queued_.insert(queued_.end(), bytes.begin(), bytes.end()); }
    void fill(MutableByteView out) override {
        for (uint8_t& b : out) {
            if (!queued_.empty()) {
                b = queued_.front();
                queued_.pop_front();
            } else {
                b = static_cast<uint8_t>(next());
            }
        }
    }

private:
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    uint64_t state_;
    std::deque<uint8_t> queued_;
};

}  // namespace zavo::awg::testing
