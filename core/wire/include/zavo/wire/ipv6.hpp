// IPv6 header (RFC 8200): a checked view, a value type, and a walk over the
// extension-header chain to the upper-layer protocol.
#pragma once

#include <cstdint>
#include <optional>

#include "zavo/wire/bytes.hpp"

namespace zavo::wire {

inline constexpr std::size_t kIPv6HeaderSize = 40;
inline constexpr std::size_t kIPv6FragmentHeaderSize = 8;

class IPv6Header {
public:
    // Version 6, 40 header bytes, header + payload length within the buffer.
    // Bytes past the payload length are left out of the view.
    static std::optional<IPv6Header> check(Bytes packet);

    uint8_t version() const { return bytes_[0] >> 4; }
    uint8_t trafficClass() const { return static_cast<uint8_t>((loadBE16(&bytes_[0]) >> 4) & 0xFF); }
    uint32_t flowLabel() const { return loadBE32(&bytes_[0]) & 0xFFFFF; }
    uint16_t payloadLength() const { return loadBE16(&bytes_[4]); }
    uint8_t nextHeader() const { return bytes_[6]; }
    uint8_t hopLimit() const { return bytes_[7]; }
    IPv6Address source() const;
    IPv6Address destination() const;
    Bytes payload() const { return bytes_.subspan(kIPv6HeaderSize); }
    Bytes bytes() const { return bytes_; }

private:
    explicit IPv6Header(Bytes bytes) : bytes_(bytes) {}
    Bytes bytes_;  // exactly 40 + payloadLength() bytes
};

struct IPv6Repr {
    IPv6Address source{};
    IPv6Address destination{};
    uint8_t nextHeader = 0;
    uint8_t hopLimit = 64;
    uint8_t trafficClass = 0;
    uint32_t flowLabel = 0;  // 20 bits
    uint16_t payloadLength = 0;

    static IPv6Repr parse(const IPv6Header& header);

    std::size_t headerLength() const { return kIPv6HeaderSize; }
    // Writes the 40-byte header; the payload is the caller's. False, writing
    // nothing, when out is short or the flow label exceeds 20 bits.
    bool emit(MutableBytes out) const;

    bool operator==(const IPv6Repr&) const = default;
};

struct IPv6Fragment {
    uint16_t offset = 0;  // 8-byte units, 13 bits
    bool moreFragments = false;
    uint32_t identification = 0;

    // Writes the 8-byte fragment header announcing `nextHeader`. False,
    // writing nothing, when out is short or the offset exceeds 13 bits.
    bool emit(MutableBytes out, uint8_t nextHeader) const;

    bool operator==(const IPv6Fragment&) const = default;
};

// Where the extension chain ends.
struct IPv6UpperLayer {
    // The upper-layer protocol, or No Next Header (59) with an empty payload.
    uint8_t protocol = 0;
    std::size_t offset = 0;  // from the start of the IPv6 header
    Bytes payload;
    // Set when a fragment header was crossed. For a non-first fragment the
    // walk stops there: payload is fragment data, not an upper-layer header.
    std::optional<IPv6Fragment> fragment;
    // With `fragment`: the fragment header's Next Header and everything after
    // that header (the fragmentable part this packet carries), which is what
    // reassembly joins, whatever the walk found beyond it.
    uint8_t fragmentNextHeader = 0;
    Bytes fragmentData;
};

// Skips hop-by-hop (first only), routing, destination options, fragment and
// AH headers. Nullopt for a truncated or misplaced header or a chain longer
// than the walk allows.
std::optional<IPv6UpperLayer> findUpperLayer(const IPv6Header& header);

}  // namespace zavo::wire
