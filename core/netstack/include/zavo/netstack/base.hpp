// Types every layer of the stack shares: time, addresses, flow identities and
// packets. The stack is sans-I/O: it reads time from an injectable clock and
// reports deadlines; only its owner's loop does I/O.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zavo/wire/bytes.hpp"

namespace zavo::netstack {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::nanoseconds;  // since an arbitrary monotonic origin

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

class SystemClock final : public Clock {
public:
    Instant now() const override {
        return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now().time_since_epoch());
    }
    static SystemClock& shared() {
        static SystemClock clock;
        return clock;
    }
};

// Moves only when told to; for tests.
class ManualClock final : public Clock {
public:
    Instant now() const override { return now_; }
    void advance(Duration d) { now_ += d; }
    void set(Instant t) { now_ = t; }

private:
    Instant now_{std::chrono::hours(1)};
};

// Link-layer protocol numbers of inbound packets.
inline constexpr uint16_t kProtocolIPv4 = 0x0800;
inline constexpr uint16_t kProtocolIPv6 = 0x86DD;

struct Address {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4

    static Address fromV4(const wire::IPv4Address& a);
    static Address fromV6(const wire::IPv6Address& a);
    // 4 or 16 bytes; nullopt otherwise.
    static std::optional<Address> fromBytes(wire::Bytes raw);
    static std::optional<Address> parse(std::string_view text);

    std::size_t length() const { return v6 ? 16 : 4; }
    wire::Bytes view() const { return wire::Bytes(bytes.data(), length()); }
    wire::IPv4Address v4Bytes() const { return {bytes[0], bytes[1], bytes[2], bytes[3]}; }
    wire::IPv6Address v6Bytes() const { return bytes; }
    bool isUnspecified() const;
    std::string toString() const;

    friend bool operator==(const Address&, const Address&) = default;
    friend auto operator<=>(const Address&, const Address&) = default;
};

struct FullAddress {
    Address address;
    uint16_t port = 0;
    // "a.b.c.d:port" or "[v6]:port"
    std::string toString() const;
    friend bool operator==(const FullAddress&, const FullAddress&) = default;
    friend auto operator<=>(const FullAddress&, const FullAddress&) = default;
};

// A transport endpoint's identity as the stack sees it: local is this stack's
// side (for a promiscuous NIC, the destination the peer dialled), remote is
// the peer.
struct FlowId {
    Address localAddress;
    uint16_t localPort = 0;
    Address remoteAddress;
    uint16_t remotePort = 0;

    FullAddress local() const { return {localAddress, localPort}; }
    FullAddress remote() const { return {remoteAddress, remotePort}; }
    friend bool operator==(const FlowId&, const FlowId&) = default;
};

struct FlowIdHash {
    std::size_t operator()(const FlowId& id) const noexcept;
};

// An IP packet, owned; the first nibble tells its version.
using Packet = std::vector<uint8_t>;

}  // namespace zavo::netstack
