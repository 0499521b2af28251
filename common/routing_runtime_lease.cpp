/*
 * Random tokens identify the holders of a lease that has at most one owner at a time. Callers
 * reach the common instance through shared(), and one mutex guards the owner for acquire, release
 * and owner().
 */
#include "zavo/common/routing_runtime_lease.hpp"

#include <random>

namespace zavo {

RuntimeToken RuntimeToken::random() {
    // Identity, not secrecy: the token only tells adapters of one process apart.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    RuntimeToken token;
    for (std::size_t i = 0; i < token.bytes.size(); i += 8) {
        const uint64_t value = generator();
        for (std::size_t j = 0; j < 8; ++j) token.bytes[i + j] = static_cast<uint8_t>(value >> (8 * j));
    }
    // Sets the version 4 and variant bits of a random UUID: 0xab in byte 6 becomes 0x4b, and 0xff
    // in byte 8 becomes 0xbf.
    token.bytes[6] = static_cast<uint8_t>((token.bytes[6] & 0x0f) | 0x40);
    token.bytes[8] = static_cast<uint8_t>((token.bytes[8] & 0x3f) | 0x80);
    return token;
}

std::string RuntimeToken::text() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

RoutingRuntimeLease& RoutingRuntimeLease::shared() {
    static RoutingRuntimeLease lease;
    return lease;
}

bool RoutingRuntimeLease::acquire(const RuntimeToken& token) {
    std::lock_guard guard(lock_);
    // The current owner may acquire again; calls are not counted, so one release frees the lease.
    if (owner_ && *owner_ != token) return false;
    owner_ = token;
    return true;
}

void RoutingRuntimeLease::release(const RuntimeToken& token) {
    std::lock_guard guard(lock_);
    // A token that does not hold the lease changes nothing.
    if (owner_ == token) owner_.reset();
}

std::optional<RuntimeToken> RoutingRuntimeLease::owner() const {
    std::lock_guard guard(lock_);
    return owner_;
}

}  // namespace zavo
