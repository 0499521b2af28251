// The device's configuration as a value: what the configuration protocol
// sets and prints. A set request is applied to a copy and committed only when
// every line and the final checks pass, so a refused request changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zavo/awg/allowed_ips.hpp"
#include "zavo/awg/clock.hpp"
#include "zavo/awg/crypto.hpp"
#include "zavo/awg/obfuscation.hpp"
#include "zavo/awg/uint_range.hpp"
#include "zavo/common/ip_address.hpp"

namespace zavo::awg {

// Timing overrides; [0,0] keeps the protocol's default.
struct TimingOverrides {
    UintRange rekeyAfterTime;
    UintRange rekeyTimeout;
    UintRange rejectAfterTime;
    UintRange keepaliveTimeout;
    UintRange maxHandshakeAttempts;
    friend bool operator==(const TimingOverrides&, const TimingOverrides&) = default;
};

// The protocol's timer values with the overrides applied.
class Timing {
public:
    explicit Timing(const TimingOverrides& o) : o_(o) {}
    Duration retransmit(Random& r) const { return pickSeconds(o_.rekeyTimeout, 5, r) + jitter(r); }
    Duration suppression() const { return lowSeconds(o_.rekeyTimeout, 5); }
    Duration passiveKeepalive(Random& r) const { return pickSeconds(o_.keepaliveTimeout, 10, r); }
    Duration newHandshake(Random& r) const {
        return highSeconds(o_.keepaliveTimeout, 10) + pickSeconds(o_.rekeyTimeout, 5, r) + jitter(r);
    }
    Duration rekeyAfter(Random& r) const { return pickSeconds(o_.rekeyAfterTime, 120, r); }
    Duration rejectAfter() const { return highSeconds(o_.rejectAfterTime, 180); }
    Duration lastMinuteRekey(Random& r) const;
    uint32_t maxAttempts(Random& r) const {
        return o_.maxHandshakeAttempts.isZero() ? 18 : o_.maxHandshakeAttempts.pick(r);
    }
    static Duration jitter(Random& r) { return std::chrono::milliseconds(r.uniform(334)); }

private:
    static Duration seconds(uint64_t s) { return std::chrono::seconds(s); }
    static Duration pickSeconds(const UintRange& range, uint32_t fallback, Random& r) {
        return seconds(range.isZero() ? fallback : range.pick(r));
    }
    static Duration lowSeconds(const UintRange& range, uint32_t fallback) {
        return seconds(range.isZero() ? fallback : range.lo);
    }
    static Duration highSeconds(const UintRange& range, uint32_t fallback) {
        return seconds(range.isZero() ? fallback : range.hi);
    }
    TimingOverrides o_;
};

struct PeerConfig {
    PeerId id = 0;
    PublicKey publicKey{};
    SymmetricKey presharedKey;
    std::optional<net::Endpoint> endpoint;
    UintRange persistentKeepalive;
};

struct DeviceConfig {
    std::optional<PrivateKey> privateKey;
    uint16_t listenPort = 0;
    uint32_t fwmark = 0;
    ObfuscationSettings obfuscation;
    TimingOverrides timing;
    bool disableCookies = false;
    std::vector<PeerConfig> peers;  // in the order they were added
    AllowedIPs allowedIPs;
    PeerId nextPeerId = 1;

    PeerConfig* findPeer(const PublicKey& key);
    const PeerConfig* findPeer(const PublicKey& key) const;
    std::optional<PublicKey> ownPublicKey() const;
};

inline constexpr int kErrnoOK = 0;
inline constexpr int kErrnoIO = -5;
inline constexpr int kErrnoInvalid = -22;
inline constexpr int kErrnoNoBufferSpace = -55;
inline constexpr int kErrnoProtocol = -71;
inline constexpr int kErrnoAddressInUse = -98;

struct ConfigResult {
    int errnoValue = kErrnoOK;
    std::string message;  // why a request was refused
    bool ok() const { return errnoValue == kErrnoOK; }
};

inline constexpr std::size_t kMaxPeers = 65536;

// Applies the body of a set request (key=value lines joined by "\n", without
// the "set=1" line) to `config`. On failure `config` is left half-changed and
// must be thrown away: callers pass a copy.
ConfigResult applySetRequest(DeviceConfig& config, std::string_view body);

// Lower-case hex of 32 bytes, and its inverse (either case).
std::string toHex32(ByteView bytes);
bool fromHex32(std::string_view text, MutableByteView out);

}  // namespace zavo::awg
