// Decides from status samples whether each routing mode survived a full
// network handover cycle: Wi-Fi, then cellular, then Wi-Fi again, with a new
// handover, a newer handshake and growing traffic at each switch.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "zavo/routing/routing_settings.hpp"

namespace zavo {

struct HandoverSample {
    RoutingMode mode = RoutingMode::full;
    std::optional<std::string> physicalTransport;  // "wifi", "cellular", "ethernet"; absent when unknown
    int64_t handshakeEpochSeconds = 0;
    uint64_t receivedBytes = 0;
    uint64_t sentBytes = 0;
    uint64_t handoverCount = 0;

    friend bool operator==(const HandoverSample&, const HandoverSample&) = default;
};

enum class HandoverAcceptanceStage { waitingForWiFiBaseline, waitingForCellular, waitingForReturnWiFi, passedCurrentMode };

std::string_view rawValue(HandoverAcceptanceStage stage);
std::optional<HandoverAcceptanceStage> handoverAcceptanceStageFromRawValue(std::string_view raw);

class HandoverAcceptanceTracker {
public:
    HandoverAcceptanceTracker() = default;

    void observe(const HandoverSample& sample);
    void resetCurrentCycle(bool keepPassedModes);
    bool passedAllModes() const;

    HandoverAcceptanceStage stage() const { return stage_; }
    const std::optional<RoutingMode>& activeMode() const { return activeMode_; }
    const std::set<RoutingMode>& passedModes() const { return passedModes_; }
    const std::optional<HandoverSample>& baseline() const { return baseline_; }

    friend bool operator==(const HandoverAcceptanceTracker&, const HandoverAcceptanceTracker&) = default;

private:
    bool progressed(const HandoverSample& sample) const;

    HandoverAcceptanceStage stage_ = HandoverAcceptanceStage::waitingForWiFiBaseline;
    std::optional<RoutingMode> activeMode_;
    std::set<RoutingMode> passedModes_;
    std::optional<HandoverSample> baseline_;
};

}  // namespace zavo
