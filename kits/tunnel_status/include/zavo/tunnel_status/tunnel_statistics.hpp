// Traffic and handshake record of a running tunnel: the service's reply to a
// statistics request, also readable from the tunnel device's runtime status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zavo {

struct TunnelStatistics {
    // A handshake at most this many seconds old counts as recent.
    static constexpr double recentHandshakeInterval = 180;

    uint64_t receivedBytes = 0;
    uint64_t sentBytes = 0;
    // Seconds since 1970-01-01 UTC; absent when no handshake completed.
    std::optional<double> lastHandshake;

    // Reads "key=value" runtime status lines (several peers allowed): byte
    // counters are summed with saturation, the handshake time is the latest.
    // Never fails; malformed lines are skipped.
    static TunnelStatistics parseRuntime(std::string_view text);

    bool hasRecentHandshake(double nowSecondsSince1970) const;

    // Compact JSON: receivedBytes, sentBytes and, when present, lastHandshake.
    std::string encodeJSON() const;
    // Nothing when a counter is missing or not a non-negative integer that
    // fits 64 bits, or lastHandshake is not a number.
    static std::optional<TunnelStatistics> decodeJSON(std::string_view json);

    friend bool operator==(const TunnelStatistics&, const TunnelStatistics&) = default;
};

}  // namespace zavo
