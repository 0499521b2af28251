// Per-peer state of the device: identity, handshake, the three keypair
// slots, cookies, timers and counters. Owned by Device, touched only by it.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "zavo/awg/device.hpp"

namespace zavo::awg {

struct Device::Keypair {
    AEADKey send;
    AEADKey receive;
    uint64_t sendCounter = 0;
    ReplayFilter replay;
    bool isInitiator = false;
    Instant created{};
    uint32_t localIndex = 0;
    uint32_t remoteIndex = 0;
};

struct Device::Peer {
    PeerId id = 0;
    RemoteIdentity identity;
    Handshake handshake;
    std::unique_ptr<Keypair> previous;
    std::unique_ptr<Keypair> current;
    std::unique_ptr<Keypair> next;
    CookieGenerator cookies;
    std::optional<net::Endpoint> endpoint;
    bool endpointConfigured = false;
    UintRange persistentKeepalive;
    bool running = false;

    // packets waiting for a usable keypair; the oldest go first when full
    std::deque<std::vector<uint8_t>> staged;
    static constexpr std::size_t kMaxStaged = 1024;

    // counters
    uint64_t rxBytes = 0;
    uint64_t txBytes = 0;
    int64_t lastHandshakeUnixNanos = 0;
    uint32_t udpWindow = kDefaultUdpWindow;

    // handshake pacing
    std::optional<Instant> lastSentHandshake;
    std::optional<Instant> lastInitiationConsumed;
    uint32_t handshakeAttempts = 0;
    uint32_t maxHandshakeAttempts = 18;
    bool sentLastMinuteHandshake = false;

    // timers: absent = not pending
    std::optional<Instant> retransmitHandshake;
    std::optional<Instant> sendKeepalive;
    std::optional<Instant> newHandshake;
    std::optional<Instant> zeroKeyMaterial;
    std::optional<Instant> persistentKeepaliveAt;
    bool needAnotherKeepalive = false;
};

}  // namespace zavo::awg
