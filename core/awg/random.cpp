/*
 * Supplies random bytes and numbers, and parses numeric ranges. Random builds its integers on
 * fill, which SeededRandom implements as a repeatable sequence and SystemRandom with system
 * randomness. SystemRandom serves small requests from a per-thread pool, so threads share no
 * buffer and need no lock, and aborts if the system gives no bytes.
 */
#include "zavo/awg/random.hpp"

#include <pthread.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "zavo/awg/uint_range.hpp"

namespace zavo::awg {

uint64_t Random::uniform(uint64_t bound) {
    if (bound <= 1) return 0;
    // Largest multiple of bound that fits; values above it are redrawn.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    for (;;) {
        uint64_t v = 0;
        fill(MutableByteView(reinterpret_cast<uint8_t*>(&v), sizeof v));
        if (v < limit) return v % bound;
    }
}

uint32_t Random::next32() {
    uint32_t v = 0;
    fill(MutableByteView(reinterpret_cast<uint8_t*>(&v), sizeof v));
    return v;
}

void SeededRandom::fill(MutableByteView out) {
    for (uint8_t& b : out) {
        // One SplitMix64 step per byte, so two fills of 2 bytes give the same bytes as one fill of
        // 4.
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        b = static_cast<uint8_t>(z ^ (z >> 31));
    }
}

namespace {

constexpr std::size_t kPoolSize = 4096;
constexpr std::size_t kPooledDraw = 64;  // larger draws go to libcrypto directly

struct Pool {
    std::array<uint8_t, kPoolSize> bytes{};
    // Bytes from this position on have not been handed out; those before it are wiped.
    std::size_t used = kPoolSize;  // empty until first use

    ~Pool() { secureWipe(bytes.data(), bytes.size()); }
};

thread_local Pool pool;

void emptyPoolInChild() {
    // Parent and child would otherwise hand out the same bytes.
    secureWipe(pool.bytes.data(), pool.bytes.size());
    pool.used = kPoolSize;
}

void systemBytes(MutableByteView out) {
    if (!randomBytes(out)) {
        // Without randomness no key, index or nonce is safe to use.
        std::abort();
    }
}

}  // namespace

void SystemRandom::fill(MutableByteView out) {
    if (out.size() > kPooledDraw) {
        systemBytes(out);
        return;
    }
    // Registered once, before this thread's pool is first filled. The handler runs in the forking
    // thread, the one thread that the child keeps.
    static const int atfork = ::pthread_atfork(nullptr, nullptr, emptyPoolInChild);
    (void)atfork;
    // A leftover too short for the request is overwritten, not combined with new bytes.
    if (kPoolSize - pool.used < out.size()) {
        systemBytes(MutableByteView(pool.bytes));
        pool.used = 0;
    }
    uint8_t* from = pool.bytes.data() + pool.used;
    std::memcpy(out.data(), from, out.size());
    secureWipe(from, out.size());
    pool.used += out.size();
}

SystemRandom& SystemRandom::shared() {
    static SystemRandom random;
    return random;
}

std::optional<UintRange> UintRange::parse(std::string_view text) {
    auto number = [](std::string_view digits) -> std::optional<uint32_t> {
        if (digits.empty()) return std::nullopt;
        uint64_t v = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<uint64_t>(c - '0');
            // Checked after each digit, so v stays far below the 64-bit limit however long the
            // text is.
            if (v > UINT32_MAX) return std::nullopt;
        }
        return static_cast<uint32_t>(v);
    };
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        const auto v = number(text);
        if (!v) return std::nullopt;
        return UintRange{*v, *v};
    }
    // "5-9" gives 5 to 9, while "5-", "-9" and "9-5" are refused.
    const auto lo = number(text.substr(0, dash));
    const auto hi = number(text.substr(dash + 1));  // a second "-" fails here
    if (!lo || !hi || *hi < *lo) return std::nullopt;
    return UintRange{*lo, *hi};
}

std::string UintRange::toString() const {
    return lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
}

}  // namespace zavo::awg
