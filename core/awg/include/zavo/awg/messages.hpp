// Layouts of the four protocol messages. Byte offsets live here and nowhere
// else: parse() checks the length once, serialize() writes every field.
// The 32-bit type field is carried as a plain value; which value a message
// gets (1..4, or a pick from an obfuscation range) is the sender's business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "zavo/awg/crypto.hpp"

namespace zavo::awg {

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kMinTransportSize = kTransportHeaderSize + kTagLength;  // a keepalive
inline constexpr std::size_t kMaxDatagramSize = 65535;

inline constexpr std::size_t kInitiationMac1Offset = 116;
inline constexpr std::size_t kInitiationMac2Offset = 132;
inline constexpr std::size_t kResponseMac1Offset = 60;
inline constexpr std::size_t kResponseMac2Offset = 76;

using Timestamp = std::array<uint8_t, 12>;  // TAI64N

// TAI64N with the low 24 bits of the nanoseconds cleared, so the timestamp
// does not reveal the exact clock.
Timestamp tai64n(int64_t unixSeconds, uint32_t nanoseconds);

struct MessageInitiation {
    uint32_t type = 1;
    uint32_t sender = 0;
    PublicKey ephemeral{};
    std::array<uint8_t, kKeyLength + kTagLength> encryptedStatic{};
    std::array<uint8_t, 12 + kTagLength> encryptedTimestamp{};
    MAC mac1{};
    MAC mac2{};

    void serialize(std::span<uint8_t, kInitiationSize> out) const;
    static std::optional<MessageInitiation> parse(ByteView bytes);  // exactly 148 bytes
};

struct MessageResponse {
    uint32_t type = 2;
    uint32_t sender = 0;
    uint32_t receiver = 0;
    PublicKey ephemeral{};
    std::array<uint8_t, kTagLength> encryptedNothing{};
    MAC mac1{};
    MAC mac2{};

    void serialize(std::span<uint8_t, kResponseSize> out) const;
    static std::optional<MessageResponse> parse(ByteView bytes);  // exactly 92 bytes
};

struct MessageCookieReply {
    uint32_t type = 3;
    uint32_t receiver = 0;
    std::array<uint8_t, kXNonceLength> nonce{};
    std::array<uint8_t, kMACLength + kTagLength> encryptedCookie{};

    void serialize(std::span<uint8_t, kCookieReplySize> out) const;
    static std::optional<MessageCookieReply> parse(ByteView bytes);  // exactly 64 bytes
};

// The transport header; the AEAD ciphertext follows it to the end of the datagram.
struct TransportHeader {
    uint32_t type = 4;
    uint32_t receiver = 0;
    uint64_t counter = 0;

    void serialize(std::span<uint8_t, kTransportHeaderSize> out) const;
    static std::optional<TransportHeader> parse(ByteView bytes);  // at least 32 bytes
};

}  // namespace zavo::awg
