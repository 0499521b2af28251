// UDP datagram (RFC 768; RFC 8200 §8.1 for IPv6): a checked view and a value
// type emitting the datagram with its pseudo-header checksum.
#pragma once

#include <cstdint>
#include <optional>

#include "zavo/wire/bytes.hpp"
#include "zavo/wire/checksum.hpp"

namespace zavo::wire {

inline constexpr std::size_t kUDPHeaderSize = 8;

class UDPHeader {
public:
    // 8 <= length field <= buffer; bytes past the length field are left out.
    static std::optional<UDPHeader> check(Bytes datagram);

    uint16_t sourcePort() const { return loadBE16(&bytes_[0]); }
    uint16_t destinationPort() const { return loadBE16(&bytes_[2]); }
    uint16_t length() const { return loadBE16(&bytes_[4]); }
    uint16_t checksum() const { return loadBE16(&bytes_[6]); }
    Bytes payload() const { return bytes_.subspan(kUDPHeaderSize); }
    Bytes bytes() const { return bytes_; }

    // A zero checksum means "not computed": accepted over IPv4, refused over IPv6.
    bool checksumValid(const PseudoHeader& pseudo) const;

private:
    explicit UDPHeader(Bytes bytes) : bytes_(bytes) {}
    Bytes bytes_;  // exactly length() bytes
};

struct UDPRepr {
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    Bytes payload;  // borrowed

    static std::optional<UDPRepr> parse(const UDPHeader& header, const PseudoHeader& pseudo);

    std::size_t bufferLength() const { return kUDPHeaderSize + payload.size(); }
    // Always computes the checksum; a computed 0 is sent as 0xFFFF. False,
    // writing nothing, when out is short or the datagram exceeds 65535 bytes.
    bool emit(MutableBytes out, const PseudoHeader& pseudo) const;

    bool sameAs(const UDPRepr& other) const;
};

}  // namespace zavo::wire
