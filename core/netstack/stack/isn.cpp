/*
 * Derives a TCP starting sequence number by hashing a flow's addresses and ports under a secret
 * key and adding a clock count. generate() lays the flow out as bytes, sipHash24() feeds them
 * through SipState eight at a time, and the low 32 bits of the result become the flow's fixed
 * offset. Only the key outlives a call, so the same flow, time and key give the same number.
 */
#include "stack/isn.hpp"


namespace zavo::netstack {

namespace {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }

    void compress(uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

uint64_t loadLE64(const uint8_t* p, std::size_t n) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace

uint64_t sipHash24(const std::array<uint64_t, 2>& key, wire::Bytes data) {
    SipState s{key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull, key[0] ^ 0x6c7967656e657261ull,
               key[1] ^ 0x7465646279746573ull};
    const std::size_t whole = data.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) s.compress(loadLE64(data.data() + i, 8));
    // The tail is at most 7 bytes, which leaves the top byte free for the length. An IPv4 flow is
    // 12 bytes: one whole block, then 4 tail bytes with 12 in the top byte.
    const uint64_t last = loadLE64(data.data() + whole, data.size() - whole) | (static_cast<uint64_t>(data.size()) << 56);
    s.compress(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint32_t ISNGenerator::generate(const FlowId& id, Instant now) const {
    uint8_t buffer[16 + 2 + 16 + 2];
    std::size_t n = 0;
    auto put = [&](const Address& a, uint16_t port) {
        for (std::size_t i = 0; i < a.length(); ++i) buffer[n++] = a.bytes[i];
        buffer[n++] = static_cast<uint8_t>(port >> 8);
        buffer[n++] = static_cast<uint8_t>(port);
    };
    put(id.localAddress, id.localPort);
    put(id.remoteAddress, id.remotePort);
    const auto hash = static_cast<uint32_t>(sipHash24(key_, wire::Bytes(buffer, n)));
    const auto ticks = static_cast<uint64_t>(now.count()) / 4000;  // 4 µs
    // Unsigned wrap-around is intended, since sequence numbers are modulo 2^32.
    return hash + static_cast<uint32_t>(ticks);
}

}  // namespace zavo::netstack
