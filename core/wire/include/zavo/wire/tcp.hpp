// TCP segment (RFC 9293): a checked view, the options the stack uses
// (RFC 7323 window scale and timestamps, RFC 2018 SACK), and a value type
// that emits a segment with its pseudo-header checksum.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "zavo/wire/bytes.hpp"
#include "zavo/wire/checksum.hpp"

namespace zavo::wire {

inline constexpr std::size_t kTCPMinHeaderSize = 20;
inline constexpr std::size_t kTCPMaxOptionsSize = 40;

namespace tcpflag {
inline constexpr uint8_t kFIN = 0x01;
inline constexpr uint8_t kSYN = 0x02;
inline constexpr uint8_t kRST = 0x04;
inline constexpr uint8_t kPSH = 0x08;
inline constexpr uint8_t kACK = 0x10;
inline constexpr uint8_t kURG = 0x20;
inline constexpr uint8_t kECE = 0x40;
inline constexpr uint8_t kCWR = 0x80;
}  // namespace tcpflag

class TCPHeader {
public:
    // Data offset >= 5 and the header within the buffer; the rest is payload.
    static std::optional<TCPHeader> check(Bytes segment);

    uint16_t sourcePort() const { return loadBE16(&bytes_[0]); }
    uint16_t destinationPort() const { return loadBE16(&bytes_[2]); }
    uint32_t sequenceNumber() const { return loadBE32(&bytes_[4]); }
    uint32_t ackNumber() const { return loadBE32(&bytes_[8]); }
    std::size_t headerLength() const { return static_cast<std::size_t>(bytes_[12] >> 4) * 4; }
    uint8_t flags() const { return bytes_[13]; }
    bool fin() const { return (flags() & tcpflag::kFIN) != 0; }
    bool syn() const { return (flags() & tcpflag::kSYN) != 0; }
    bool rst() const { return (flags() & tcpflag::kRST) != 0; }
    bool psh() const { return (flags() & tcpflag::kPSH) != 0; }
    bool ack() const { return (flags() & tcpflag::kACK) != 0; }
    bool urg() const { return (flags() & tcpflag::kURG) != 0; }
    uint16_t windowSize() const { return loadBE16(&bytes_[14]); }
    uint16_t checksum() const { return loadBE16(&bytes_[16]); }
    uint16_t urgentPointer() const { return loadBE16(&bytes_[18]); }
    Bytes options() const { return bytes_.subspan(kTCPMinHeaderSize, headerLength() - kTCPMinHeaderSize); }
    Bytes payload() const { return bytes_.subspan(headerLength()); }
    Bytes bytes() const { return bytes_; }

    bool checksumValid(const PseudoHeader& pseudo) const;

private:
    explicit TCPHeader(Bytes bytes) : bytes_(bytes) {}
    Bytes bytes_;
};

struct SackBlock {
    uint32_t left = 0;
    uint32_t right = 0;
    bool operator==(const SackBlock&) const = default;
};

struct TCPTimestamps {
    uint32_t value = 0;
    uint32_t echoReply = 0;
    bool operator==(const TCPTimestamps&) const = default;
};

struct TCPOptions {
    std::optional<uint16_t> maxSegmentSize;
    std::optional<uint8_t> windowScale;
    bool sackPermitted = false;
    std::array<SackBlock, 4> sackBlocks{};
    uint8_t sackBlockCount = 0;
    std::optional<TCPTimestamps> timestamps;

    // Nullopt when an option's length byte is missing, below 2, past the end,
    // or wrong for its kind. Unknown kinds are skipped; EOL ends the list.
    // A repeated option keeps its last value.
    static std::optional<TCPOptions> parse(Bytes options);

    // Encoded size, padded to a multiple of 4.
    std::size_t size() const;
    // Writes size() bytes (EOL-padded). False, writing nothing, when out is
    // short or the options need more than 40 bytes.
    bool emit(MutableBytes out) const;

    bool operator==(const TCPOptions&) const = default;
};

struct TCPRepr {
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    uint32_t sequenceNumber = 0;
    uint32_t ackNumber = 0;
    uint8_t flags = 0;
    uint16_t windowSize = 0;
    uint16_t urgentPointer = 0;
    TCPOptions options;
    Bytes payload;  // borrowed from the parsed buffer or the sender

    // Refuses a bad checksum (unless the caller computed it itself and says
    // so) and malformed options.
    static std::optional<TCPRepr> parse(const TCPHeader& header, const PseudoHeader& pseudo,
                                        bool verifyChecksum = true);

    std::size_t headerLength() const { return kTCPMinHeaderSize + options.size(); }
    std::size_t bufferLength() const { return headerLength() + payload.size(); }
    // Writes header, options and payload with the checksum. False, writing
    // nothing, when out is shorter than bufferLength() or options do not fit.
    bool emit(MutableBytes out, const PseudoHeader& pseudo) const;

    // Fields and payload bytes equal.
    bool sameAs(const TCPRepr& other) const;
};

}  // namespace zavo::wire
