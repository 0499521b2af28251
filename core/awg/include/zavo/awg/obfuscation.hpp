// The obfuscation layer around the four protocol messages:
//
//   handshake / cookie:  [ s random bytes ][ message (148 | 92 | 64) ][ trailer ]
//   transport:           [ s4 random bytes ][ 16-byte header ][ AEAD ciphertext ]
//
// with per-message type values picked from the h1..h4 ranges and, when a
// header-protection key is set, the message (handshake) or header (transport)
// XORed with ChaCha20(key, nonce = the datagram's first 12 bytes, counter 0).
// All defaults give byte-exact plain WireGuard datagrams.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "zavo/awg/crypto.hpp"
#include "zavo/awg/messages.hpp"
#include "zavo/awg/random.hpp"
#include "zavo/awg/signature_packet.hpp"
#include "zavo/awg/uint_range.hpp"

namespace zavo::awg {

enum class MessageKind { initiation = 0, response = 1, cookieReply = 2, transport = 3 };

inline constexpr std::size_t kHeaderProtectionNonceLength = 12;
inline constexpr uint32_t kDefaultUdpWindow = 500;

std::size_t messageSize(MessageKind kind);  // 148, 92, 64; the transport header (16) for transport

struct ObfuscationSettings {
    uint32_t jc = 0;
    uint32_t jmin = 0;
    uint32_t jmax = 0;
    std::array<uint32_t, 4> padding{};  // s1..s4
    std::array<UintRange, 4> headers{UintRange::single(1), UintRange::single(2), UintRange::single(3),
                                     UintRange::single(4)};
    std::array<std::optional<SignaturePacket>, 5> signaturePackets;
    std::optional<SymmetricKey> headerProtectionKey;  // absent: off
    UintRange contentPaddingAddition;                 // [0,0]: off
    bool randomTrailers = false;

    // Nothing when the settings are usable together, else why not: header
    // ranges must not overlap; with header protection every s must be >= 12;
    // s + message must fit a datagram; junk sizes must be ordered and fit.
    std::optional<std::string> validate() const;

    uint32_t prefix(MessageKind kind) const { return padding[static_cast<std::size_t>(kind)]; }
    uint32_t pickType(MessageKind kind, Random& random) const {
        return headers[static_cast<std::size_t>(kind)].pick(random);
    }

    friend bool operator==(const ObfuscationSettings&, const ObfuscationSettings&);
};

// ---- sending ----

// A handshake or cookie datagram: random prefix, the message (its macs
// already computed over the plain bytes), protection, then the trailer.
// `udpWindow` bounds the random trailer (the peer's window; 500 for cookies).
std::vector<uint8_t> frameHandshake(const ObfuscationSettings& settings, Random& random, MessageKind kind,
                                    ByteView message, uint32_t udpWindow);

// How many plaintext bytes a transport packet of `ipLength` bytes becomes:
// content padding if set, else random trailer padding if on, else the
// pad-to-16 rule (all capped by the MTU as the protocol says).
std::size_t transportPlaintextLength(const ObfuscationSettings& settings, Random& random, std::size_t ipLength,
                                     std::size_t mtu, uint32_t udpWindow);

// Fills the random prefix of an outgoing datagram.
void fillPrefix(Random& random, MutableByteView prefix);

// XORs `length` bytes at `offset` of the datagram with the header-protection
// keystream (nonce = datagram[0:12)). No-op when protection is off.
void applyHeaderProtection(const ObfuscationSettings& settings, MutableByteView datagram, std::size_t offset,
                           std::size_t length);

// Junk datagram sizes: jmin + uniform[0, jmax - jmin), exactly jmin when equal.
std::size_t pickJunkSize(const ObfuscationSettings& settings, Random& random);

// ---- receiving ----

struct Classified {
    MessageKind kind;
    std::size_t offset;  // where the message starts in the datagram
    std::size_t length;  // message length (handshake: exact size; transport: to the end)
};

// Classifies by size and header range in the fixed order initiation,
// response, cookie reply, transport, and removes header protection from the
// message bytes in place. Nothing for datagrams that match no kind.
std::optional<Classified> classify(const ObfuscationSettings& settings, MutableByteView datagram);

}  // namespace zavo::awg
