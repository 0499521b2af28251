// IPv4 header (RFC 791): a checked view over received bytes and a value type
// that emits an option-less header with its checksum.
#pragma once

#include <cstdint>
#include <optional>

#include "zavo/wire/bytes.hpp"

namespace zavo::wire {

inline constexpr std::size_t kIPv4MinHeaderSize = 20;

class IPv4Header {
public:
    // Version 4, IHL >= 5, header within the buffer, header <= total length <=
    // buffer. Bytes past the total length (link padding) are left out of the view.
    static std::optional<IPv4Header> check(Bytes packet);

    uint8_t version() const { return bytes_[0] >> 4; }
    std::size_t headerLength() const { return static_cast<std::size_t>(bytes_[0] & 0x0F) * 4; }
    uint8_t dscp() const { return bytes_[1] >> 2; }
    uint8_t ecn() const { return bytes_[1] & 0x03; }
    uint8_t typeOfService() const { return bytes_[1]; }
    uint16_t totalLength() const { return loadBE16(&bytes_[2]); }
    uint16_t identification() const { return loadBE16(&bytes_[4]); }
    bool dontFragment() const { return (bytes_[6] & 0x40) != 0; }
    bool moreFragments() const { return (bytes_[6] & 0x20) != 0; }
    // In 8-byte units.
    uint16_t fragmentOffset() const { return loadBE16(&bytes_[6]) & 0x1FFF; }
    uint8_t ttl() const { return bytes_[8]; }
    uint8_t protocol() const { return bytes_[9]; }
    uint16_t checksum() const { return loadBE16(&bytes_[10]); }
    IPv4Address source() const;
    IPv4Address destination() const;
    Bytes options() const { return bytes_.subspan(kIPv4MinHeaderSize, headerLength() - kIPv4MinHeaderSize); }
    Bytes header() const { return bytes_.first(headerLength()); }
    Bytes payload() const { return bytes_.subspan(headerLength()); }
    Bytes bytes() const { return bytes_; }

    bool checksumValid() const;

private:
    explicit IPv4Header(Bytes bytes) : bytes_(bytes) {}
    Bytes bytes_;  // exactly totalLength() bytes
};

struct IPv4Repr {
    IPv4Address source{};
    IPv4Address destination{};
    uint8_t protocol = 0;
    uint8_t ttl = 64;
    uint8_t typeOfService = 0;
    uint16_t payloadLength = 0;
    uint16_t identification = 0;
    bool dontFragment = false;
    bool moreFragments = false;
    uint16_t fragmentOffset = 0;  // 8-byte units, 13 bits

    // Refuses a header whose checksum does not verify. Options are not kept.
    static std::optional<IPv4Repr> parse(const IPv4Header& header);

    std::size_t headerLength() const { return kIPv4MinHeaderSize; }
    // Writes the 20-byte header (the payload is the caller's) with a correct
    // checksum. False, writing nothing, when out is short or a field is out of range.
    bool emit(MutableBytes out) const;

    bool operator==(const IPv4Repr&) const = default;
};

}  // namespace zavo::wire
