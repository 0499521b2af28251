// ICMP echo request and reply, for ICMPv4 (RFC 792) and ICMPv6 (RFC 4443,
// whose checksum covers the pseudo-header). Both share one 8-byte layout.
#pragma once

#include <cstdint>
#include <optional>

#include "zavo/wire/bytes.hpp"
#include "zavo/wire/checksum.hpp"

namespace zavo::wire {

inline constexpr std::size_t kICMPEchoHeaderSize = 8;

namespace icmptype {
inline constexpr uint8_t kV4EchoReply = 0;
inline constexpr uint8_t kV4EchoRequest = 8;
inline constexpr uint8_t kV6EchoRequest = 128;
inline constexpr uint8_t kV6EchoReply = 129;
}  // namespace icmptype

// Any ICMP message of at least 8 bytes; the echo fields are meaningful only
// for echo types.
class ICMPHeader {
public:
    static std::optional<ICMPHeader> check(Bytes message);

    uint8_t type() const { return bytes_[0]; }
    uint8_t code() const { return bytes_[1]; }
    uint16_t checksum() const { return loadBE16(&bytes_[2]); }
    uint16_t identifier() const { return loadBE16(&bytes_[4]); }
    uint16_t sequenceNumber() const { return loadBE16(&bytes_[6]); }
    Bytes payload() const { return bytes_.subspan(kICMPEchoHeaderSize); }
    Bytes bytes() const { return bytes_; }

    bool checksumValidV4() const;
    bool checksumValidV6(const PseudoHeader& pseudo) const;

private:
    explicit ICMPHeader(Bytes bytes) : bytes_(bytes) {}
    Bytes bytes_;
};

struct ICMPEchoRepr {
    bool reply = false;
    uint16_t identifier = 0;
    uint16_t sequenceNumber = 0;
    Bytes payload;  // borrowed

    // Nullopt unless an echo request/reply with code 0 and a valid checksum.
    static std::optional<ICMPEchoRepr> parseV4(const ICMPHeader& header);
    static std::optional<ICMPEchoRepr> parseV6(const ICMPHeader& header, const PseudoHeader& pseudo);

    std::size_t bufferLength() const { return kICMPEchoHeaderSize + payload.size(); }
    // False, writing nothing, when out is short (or, for v6, past 2^32 bytes).
    bool emitV4(MutableBytes out) const;
    bool emitV6(MutableBytes out, const PseudoHeader& pseudo) const;

    bool sameAs(const ICMPEchoRepr& other) const;
};

}  // namespace zavo::wire
