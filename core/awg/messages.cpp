/*
 * Converts the handshake, cookie and transport messages between structs and their fixed wire
 * layout, with little-endian integers and byte arrays copied as they are. Serializing and parsing
 * use the same offsets, so a layout change must be made in both. Parsing checks only the length:
 * the type is stored unchecked, and no cryptography happens here.
 */
#include "zavo/awg/messages.hpp"

#include "zavo/awg/endian.hpp"

#include <algorithm>
#include <cstring>

namespace zavo::awg {

// Builds a 12-byte TAI64N stamp, big-endian so that comparing bytes compares times. Clearing the
// low 24 bits makes nanoseconds advance in steps of about 16.8 ms: 500000000 becomes 486539264,
// and two calls within one step give equal stamps.
Timestamp tai64n(int64_t unixSeconds, uint32_t nanoseconds) {
    Timestamp out{};
    const uint64_t seconds = 0x400000000000000AULL + static_cast<uint64_t>(unixSeconds);
    const uint32_t nanos = nanoseconds & ~0xFFFFFFu;
    storeBE64(out.data(), seconds);
    storeBE32(out.data() + 8, nanos);
    return out;
}

namespace {

// The length comes from the array itself and nothing is bounds-checked; callers rely on the
// fixed-size span or on the length check made before.
template <typename Array>
void put(uint8_t* out, std::size_t offset, const Array& a) {
    std::memcpy(out + offset, a.data(), a.size());
}

template <typename Array>
void get(const uint8_t* in, std::size_t offset, Array& a) {
    std::memcpy(a.data(), in + offset, a.size());
}

}  // namespace

// The MACs are copied from the struct, not computed.
void MessageInitiation::serialize(std::span<uint8_t, kInitiationSize> out) const {
    uint8_t* p = out.data();
    storeLE32(p, type);
    storeLE32(p + 4, sender);
    put(p, 8, ephemeral);
    put(p, 40, encryptedStatic);
    put(p, 88, encryptedTimestamp);
    put(p, kInitiationMac1Offset, mac1);
    put(p, kInitiationMac2Offset, mac2);
}

std::optional<MessageInitiation> MessageInitiation::parse(ByteView bytes) {
    // The length must match exactly, so any extra bytes around the message have to be removed
    // first.
    if (bytes.size() != kInitiationSize) return std::nullopt;
    const uint8_t* p = bytes.data();
    MessageInitiation m;
    m.type = loadLE32(p);
    m.sender = loadLE32(p + 4);
    get(p, 8, m.ephemeral);
    get(p, 40, m.encryptedStatic);
    get(p, 88, m.encryptedTimestamp);
    get(p, kInitiationMac1Offset, m.mac1);
    get(p, kInitiationMac2Offset, m.mac2);
    return m;
}

void MessageResponse::serialize(std::span<uint8_t, kResponseSize> out) const {
    uint8_t* p = out.data();
    storeLE32(p, type);
    storeLE32(p + 4, sender);
    storeLE32(p + 8, receiver);
    put(p, 12, ephemeral);
    put(p, 44, encryptedNothing);
    put(p, kResponseMac1Offset, mac1);
    put(p, kResponseMac2Offset, mac2);
}

std::optional<MessageResponse> MessageResponse::parse(ByteView bytes) {
    if (bytes.size() != kResponseSize) return std::nullopt;
    const uint8_t* p = bytes.data();
    MessageResponse m;
    m.type = loadLE32(p);
    m.sender = loadLE32(p + 4);
    m.receiver = loadLE32(p + 8);
    get(p, 12, m.ephemeral);
    get(p, 44, m.encryptedNothing);
    get(p, kResponseMac1Offset, m.mac1);
    get(p, kResponseMac2Offset, m.mac2);
    return m;
}

void MessageCookieReply::serialize(std::span<uint8_t, kCookieReplySize> out) const {
    uint8_t* p = out.data();
    storeLE32(p, type);
    storeLE32(p + 4, receiver);
    put(p, 8, nonce);
    put(p, 32, encryptedCookie);
}

std::optional<MessageCookieReply> MessageCookieReply::parse(ByteView bytes) {
    if (bytes.size() != kCookieReplySize) return std::nullopt;
    const uint8_t* p = bytes.data();
    MessageCookieReply m;
    m.type = loadLE32(p);
    m.receiver = loadLE32(p + 4);
    get(p, 8, m.nonce);
    get(p, 32, m.encryptedCookie);
    return m;
}

void TransportHeader::serialize(std::span<uint8_t, kTransportHeaderSize> out) const {
    storeLE32(out.data(), type);
    storeLE32(out.data() + 4, receiver);
    storeLE64(out.data() + 8, counter);
}

// Here the length is a minimum, because a payload of varying size follows. Only the first 16 bytes
// are read: type, receiver and an 8-byte counter.
std::optional<TransportHeader> TransportHeader::parse(ByteView bytes) {
    if (bytes.size() < kMinTransportSize) return std::nullopt;
    TransportHeader h;
    h.type = loadLE32(bytes.data());
    h.receiver = loadLE32(bytes.data() + 4);
    h.counter = loadLE64(bytes.data() + 8);
    return h;
}

}  // namespace zavo::awg
