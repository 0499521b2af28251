// Initial sequence numbers (RFC 6528): ISN = M + F(4-tuple, secret), where M
// ticks every 4 µs and F is SipHash-2-4 keyed with the stack's secret, so an
// off-path peer can guess neither a flow's ISN nor another flow's from its own.
#pragma once

#include <array>
#include <cstdint>

#include "zavo/netstack/base.hpp"

namespace zavo::netstack {

class ISNGenerator {
public:
    explicit ISNGenerator(const std::array<uint64_t, 2>& key) : key_(key) {}
    uint32_t generate(const FlowId& id, Instant now) const;

private:
    std::array<uint64_t, 2> key_;
};

// SipHash-2-4 of `data` under a 128-bit key.
uint64_t sipHash24(const std::array<uint64_t, 2>& key, wire::Bytes data);

}  // namespace zavo::netstack
