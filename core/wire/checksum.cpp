/*
 * Computes ones' complement checksums over data that arrives in pieces. Checksum::add() gathers
 * whole 16-bit words through nativeWordSum() and remembers a dangling byte, so the next piece
 * continues the same word. PseudoHeader::sum() returns such a running sum for the caller to extend
 * with the message, and the update functions adjust a finished checksum without the data.
 */
#include "zavo/wire/checksum.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zavo::wire {

namespace {

// Repeats because adding the carry can carry again: 0x1FFFF gives 0x10000, then 1.
uint16_t foldSum(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// The ones' complement sum does not depend on byte order (RFC 1071 2(B)):
// summing native 64-bit words and swapping the folded result once gives the
// big-endian sum, several times faster than word-by-word loads.
uint16_t nativeWordSum(const uint8_t* p, std::size_t n) {
    uint64_t acc = 0;
    for (; n >= 32; p += 32, n -= 32) {
        uint64_t w[4];
        std::memcpy(w, p, 32);
        for (uint64_t v : w) {
            acc += v;
            acc += acc < v;  // end-around carry
        }
    }
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        acc += v;
        acc += acc < v;
    }
    // At most three words remain here, so tail itself cannot overflow.
    uint64_t tail = 0;
    for (; n >= 2; p += 2, n -= 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        tail += v;
    }
    acc += tail;
    acc += acc < tail;
    uint16_t folded = foldSum((acc & 0xFFFFFFFF) + (acc >> 32));
    if constexpr (std::endian::native == std::endian::little) {
        folded = static_cast<uint16_t>((folded >> 8) | (folded << 8));
    }
    return folded;
}

}  // namespace

void Checksum::add(Bytes bytes) {
    std::size_t i = 0;
    // The pending byte took the high half of its word, so this one fills the low half: 0x12 then
    // 0x34 adds 0x1234 in total.
    if (odd_ && !bytes.empty()) {
        sum_ += bytes[0];
        odd_ = false;
        i = 1;
    }
    const std::size_t words = (bytes.size() - i) & ~std::size_t{1};
    // 64-bit accumulator of folded 16-bit parts: never overflows in practice.
    sum_ += nativeWordSum(bytes.data() + i, words);
    i += words;
    if (i < bytes.size()) {
        sum_ += static_cast<uint64_t>(bytes[i]) << 8;
        odd_ = true;
    }
}

// Goes through add() so that a value following an odd byte is split across two words.
void Checksum::add16(uint16_t value) {
    uint8_t b[2];
    storeBE16(b, value);
    add(b);
}

void Checksum::add32(uint32_t value) {
    uint8_t b[4];
    storeBE32(b, value);
    add(b);
}

uint16_t Checksum::fold() const { return foldSum(sum_); }

uint16_t internetChecksum(Bytes bytes) {
    Checksum sum;
    sum.add(bytes);
    return sum.finish();
}

// Subtracts the old value by adding its complement. With checksum 0xFFFE, changing 1 to 3 sums 1 +
// 0xFFFE + 3 = 0x10002, which folds to 3 and returns 0xFFFC. The casts drop the high bits that ~
// sets after promotion to int.
uint16_t checksumUpdate16(uint16_t checksum, uint16_t oldValue, uint16_t newValue) {
    const uint64_t sum = static_cast<uint16_t>(~checksum) + static_cast<uint64_t>(static_cast<uint16_t>(~oldValue)) +
                         newValue;
    return static_cast<uint16_t>(~foldSum(sum));
}

uint16_t checksumUpdate32(uint16_t checksum, uint32_t oldValue, uint32_t newValue) {
    const uint16_t high = checksumUpdate16(checksum, static_cast<uint16_t>(oldValue >> 16),
                                           static_cast<uint16_t>(newValue >> 16));
    return checksumUpdate16(high, static_cast<uint16_t>(oldValue), static_cast<uint16_t>(newValue));
}

// An IPv4 address fills only the first four bytes of each array, which is all sum() reads for it.
PseudoHeader PseudoHeader::v4(const IPv4Address& src, const IPv4Address& dst) {
    PseudoHeader p;
    std::copy(src.begin(), src.end(), p.src_.begin());
    std::copy(dst.begin(), dst.end(), p.dst_.begin());
    return p;
}

PseudoHeader PseudoHeader::v6(const IPv6Address& src, const IPv6Address& dst) {
    PseudoHeader p;
    p.ipv6_ = true;
    p.src_ = src;
    p.dst_ = dst;
    return p;
}

Checksum PseudoHeader::sum(uint8_t protocol, uint32_t length) const {
    Checksum sum;
    const std::size_t addressSize = ipv6_ ? 16 : 4;
    sum.add(Bytes(src_.data(), addressSize));
    sum.add(Bytes(dst_.data(), addressSize));
    if (ipv6_) {
        sum.add32(length);
        sum.add32(protocol);
    } else {
        // IPv4 carries the length in 16 bits; callers never pass more.
        sum.add16(protocol);
        sum.add16(static_cast<uint16_t>(length));
    }
    return sum;
}

}  // namespace zavo::wire
