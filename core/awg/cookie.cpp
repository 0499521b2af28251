/*
 * Implements both sides of the cookie exchange that makes a sender prove it can receive at its
 * address. The checker verifies mac1, derives a cookie from a rotating secret and the source
 * endpoint, and sends it encrypted. The generator opens that reply with the mac1 it last sent and
 * then uses the cookie to key mac2. Cookies are recomputed from the secret, so nothing is stored
 * per sender.
 */
#include "zavo/awg/cookie.hpp"

#include <algorithm>
#include <cstring>

#include "zavo/awg/endian.hpp"

namespace zavo::awg {

namespace {

// Address bytes followed by the port in little-endian: any injective
// encoding works, since it never leaves this device.
std::array<uint8_t, 18> sourceBytes(const net::Endpoint& source, std::size_t& length) {
    std::array<uint8_t, 18> out{};
    const std::size_t addressLength = source.address.length();
    std::memcpy(out.data(), source.address.bytes.data(), addressLength);
    // Port 443 (0x01BB) is written as BB 01 right after the address, and length excludes the
    // unused tail of the array.
    out[addressLength] = static_cast<uint8_t>(source.port);
    out[addressLength + 1] = static_cast<uint8_t>(source.port >> 8);
    length = addressLength + 2;
    return out;
}

}  // namespace

bool CookieChecker::checkMac1(ByteView message, MacOffsets offsets) const {
    // mac2 follows mac1, so this bound covers both fields.
    if (message.size() < offsets.mac2 + kMACLength) return false;
    const MAC expected = blake2sMAC(mac1Key_, {message.first(offsets.mac1)});
    return constantTimeEqual(expected, message.subspan(offsets.mac1, kMACLength));
}

MAC CookieChecker::cookieFor(const net::Endpoint& source) const {
    std::size_t length = 0;
    const auto bytes = sourceBytes(source, length);
    return blake2sMAC(secret_, {ByteView(bytes.data(), length)});
}

bool CookieChecker::checkMac2(ByteView message, MacOffsets offsets, const net::Endpoint& source,
                              Instant now) const {
    // Once the secret has expired, cookies made from it no longer count, and createReply picks a
    // new secret.
    if (!secretSetAt_ || now - *secretSetAt_ >= kCookieRefreshTime) return false;
    if (message.size() < offsets.mac2 + kMACLength) return false;
    const MAC cookie = cookieFor(source);
    const MAC expected = blake2sMAC(cookie, {message.first(offsets.mac2)});
    return constantTimeEqual(expected, message.subspan(offsets.mac2, kMACLength));
}

MessageCookieReply CookieChecker::createReply(ByteView message, MacOffsets offsets,
                                              const net::Endpoint& source, uint32_t type, Instant now,
                                              Random& random) {
    if (!secretSetAt_ || now - *secretSetAt_ >= kCookieRefreshTime) {
        random.fill(secret_);
        secretSetAt_ = now;
    }
    MessageCookieReply reply;
    reply.type = type;
    // Reads bytes 4 to 7 without a length check, so the message must have passed checkMac1 first.
    reply.receiver = loadLE32(message.data() + 4);
    random.fill(reply.nonce);
    const MAC cookie = cookieFor(source);
    // The received mac1 is the associated data, which ties the reply to that one message.
    xaeadSeal(cookieKey_, reply.nonce, cookie, message.subspan(offsets.mac1, kMACLength), reply.encryptedCookie);
    return reply;
}

void CookieGenerator::addMacs(MutableByteView message, MacOffsets offsets, Instant now) {
    // mac1 has to be written before mac2 is computed, because mac2 also covers the mac1 field.
    const MAC mac1 = blake2sMAC(mac1Key_, {message.first(offsets.mac1)});
    std::copy(mac1.begin(), mac1.end(), message.begin() + static_cast<std::ptrdiff_t>(offsets.mac1));
    lastMac1Sent_ = mac1;
    // mac2 stays all zero when there is no fresh cookie.
    MAC mac2{};
    if (hasFreshCookie(now)) mac2 = blake2sMAC(cookie_, {message.first(offsets.mac2)});
    std::copy(mac2.begin(), mac2.end(), message.begin() + static_cast<std::ptrdiff_t>(offsets.mac2));
}

bool CookieGenerator::consumeReply(const MessageCookieReply& reply, Instant now) {
    if (!lastMac1Sent_) return false;
    // Decrypts into a local, so a reply that fails to open leaves the current cookie untouched.
    MAC cookie{};
    if (!xaeadOpen(cookieKey_, reply.nonce, reply.encryptedCookie, *lastMac1Sent_, cookie)) return false;
    cookie_ = cookie;
    cookieSetAt_ = now;
    return true;
}

}  // namespace zavo::awg
