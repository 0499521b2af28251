// The Internet checksum (RFC 1071) and its incremental update (RFC 1624).
// Checksum accumulates across several spans, so a pseudo-header, a header and
// a payload living in different buffers sum as if they were contiguous.
#pragma once

#include <cstdint>

#include "zavo/wire/bytes.hpp"

namespace zavo::wire {

class Checksum {
public:
    // Adds bytes as if they followed everything added before, odd lengths included.
    void add(Bytes bytes);
    void add16(uint16_t value);
    void add32(uint32_t value);

    // The ones' complement sum folded to 16 bits.
    uint16_t fold() const;
    // The value to store in a checksum field: the complement of fold().
    uint16_t finish() const { return static_cast<uint16_t>(~fold()); }

private:
    uint64_t sum_ = 0;
    bool odd_ = false;  // the last byte added sits in a word's high half
};

uint16_t internetChecksum(Bytes bytes);

// True when bytes, checksum field included, sum to all ones.
inline bool checksumValid(Checksum sum) { return sum.fold() == 0xFFFF; }

// RFC 1624 eqn. 3: the checksum after one 16-bit (or 32-bit, e.g. an IPv4
// address or a sequence number) field changed from oldValue to newValue.
uint16_t checksumUpdate16(uint16_t checksum, uint16_t oldValue, uint16_t newValue);
uint16_t checksumUpdate32(uint16_t checksum, uint32_t oldValue, uint32_t newValue);

// The addresses a transport checksum covers, for either IP version.
class PseudoHeader {
public:
    static PseudoHeader v4(const IPv4Address& src, const IPv4Address& dst);
    static PseudoHeader v6(const IPv6Address& src, const IPv6Address& dst);

    bool isIPv6() const { return ipv6_; }
    // The running sum of the pseudo-header for an upper-layer packet of length bytes.
    Checksum sum(uint8_t protocol, uint32_t length) const;

private:
    bool ipv6_ = false;
    IPv6Address src_{};
    IPv6Address dst_{};
};

}  // namespace zavo::wire
