// A deterministic Random for tests: first the queued bytes, then a seeded
// stream, so runs are reproducible.
#pragma once

#include <deque>
#include <vector>

#include "zavo/awg/random.hpp"

namespace zavo::awg::testing {

class TestRandom final : public Random {
public:
    explicit TestRandom(uint64_t seed = 1) : stream_(seed) {}
    void queue(const std::vector<uint8_t>& bytes) { queued_.insert(queued_.end(), bytes.begin(), bytes.end()); }
    void fill(MutableByteView out) override {
        std::size_t i = 0;
        for (; i < out.size() && !queued_.empty(); ++i) {
            out[i] = queued_.front();
            queued_.pop_front();
        }
        if (i < out.size()) stream_.fill(out.subspan(i));
    }

private:
    SeededRandom stream_;
    std::deque<uint8_t> queued_;
};

}  // namespace zavo::awg::testing
