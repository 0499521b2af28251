// mac1/mac2 and cookie replies: the protocol's defence against handshake
// floods. The responder side (CookieChecker) hands out cookies bound to the
// sender's address when under load; the initiator side (CookieGenerator, one
// per peer) stores a received cookie and puts mac2 on later messages.
#pragma once

#include <cstdint>
#include <optional>

#include "zavo/awg/clock.hpp"
#include "zavo/awg/crypto.hpp"
#include "zavo/awg/messages.hpp"
#include "zavo/awg/random.hpp"
#include "zavo/common/ip_address.hpp"

namespace zavo::awg {

inline constexpr Duration kCookieRefreshTime = std::chrono::seconds(120);

// Where mac1 and mac2 sit in a handshake message.
struct MacOffsets {
    std::size_t mac1;
    std::size_t mac2;
};
inline constexpr MacOffsets kInitiationMacs{kInitiationMac1Offset, kInitiationMac2Offset};
inline constexpr MacOffsets kResponseMacs{kResponseMac1Offset, kResponseMac2Offset};

class CookieChecker {
public:
    // `mac1Key` and `cookieKey` are the device's own (from its public key).
    void setKeys(const Hash& mac1Key, const Hash& cookieKey) {
        mac1Key_ = mac1Key;
        cookieKey_ = cookieKey;
    }

    bool checkMac1(ByteView message, MacOffsets offsets) const;
    // Valid only while the secret is fresh (younger than two minutes).
    bool checkMac2(ByteView message, MacOffsets offsets, const net::Endpoint& source, Instant now) const;
    // A cookie reply to `message` (a handshake message with a valid mac1),
    // addressed to its sender index. Renews the secret when it is stale.
    MessageCookieReply createReply(ByteView message, MacOffsets offsets, const net::Endpoint& source,
                                   uint32_t type, Instant now, Random& random);

private:
    MAC cookieFor(const net::Endpoint& source) const;

    Hash mac1Key_{};
    Hash cookieKey_{};
    SymmetricKey secret_;
    std::optional<Instant> secretSetAt_;
};

class CookieGenerator {
public:
    // `mac1Key` and `cookieKey` are the peer's (from its public key).
    void setKeys(const Hash& mac1Key, const Hash& cookieKey) {
        mac1Key_ = mac1Key;
        cookieKey_ = cookieKey;
    }
    // Writes mac1 and, with a fresh cookie, mac2 into a serialised message.
    void addMacs(MutableByteView message, MacOffsets offsets, Instant now);
    // Stores the cookie when the reply decrypts against the last mac1 sent.
    bool consumeReply(const MessageCookieReply& reply, Instant now);

    bool hasFreshCookie(Instant now) const {
        return cookieSetAt_ && now - *cookieSetAt_ < kCookieRefreshTime;
    }

private:
    Hash mac1Key_{};
    Hash cookieKey_{};
    std::optional<MAC> lastMac1Sent_;
    MAC cookie_{};
    std::optional<Instant> cookieSetAt_;
};

}  // namespace zavo::awg
