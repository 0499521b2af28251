// The device's source of randomness, injectable so tests can fix ephemeral
// keys, indices, prefixes, junk and picks.
#pragma once

#include <cstdint>

#include "zavo/awg/crypto.hpp"

namespace zavo::awg {

class Random {
public:
    virtual ~Random() = default;
    virtual void fill(MutableByteView out) = 0;

    // Uniform in [0, bound); 0 when bound is 0. Unbiased (rejection sampling).
    uint64_t uniform(uint64_t bound);
    uint32_t next32();
};

// A reproducible stream (splitmix64) for tests and fuzzing; never for keys
// that protect real traffic.
class SeededRandom final : public Random {
public:
    explicit SeededRandom(uint64_t seed = 1) : state_(seed) {}
    void fill(MutableByteView out) override;

private:
    uint64_t state_;
};

// libcrypto's CSPRNG. Small draws (a header type, a padding length: several
// per packet) come from a per-thread pool refilled 4 KiB at a time, because
// each call into libcrypto costs a system call of its own; bytes handed out are
// wiped from the pool, and a forked child starts with an empty one.
class SystemRandom final : public Random {
public:
    void fill(MutableByteView out) override;
    static SystemRandom& shared();
};

}  // namespace zavo::awg
