/*
 * Follows a tunnel through a Wi-Fi, cellular, Wi-Fi cycle and records the routing modes that
 * completed it. Samples go to observe in the order they were taken; it first decides whether the
 * cycle must restart and then moves forward by at most one stage. The baseline is the sample that
 * completed the last step, and progress is measured against it.
 */
#include "zavo/routing/handover_acceptance.hpp"

#include <array>

namespace zavo {

namespace {

constexpr std::array<std::pair<HandoverAcceptanceStage, std::string_view>, 4> stageNames{{
    {HandoverAcceptanceStage::waitingForWiFiBaseline, "waitingForWiFiBaseline"},
    {HandoverAcceptanceStage::waitingForCellular, "waitingForCellular"},
    {HandoverAcceptanceStage::waitingForReturnWiFi, "waitingForReturnWiFi"},
    {HandoverAcceptanceStage::passedCurrentMode, "passedCurrentMode"},
}};

bool onTransport(const HandoverSample& sample, std::string_view transport) {
    return sample.physicalTransport && *sample.physicalTransport == transport;
}

}  // namespace

std::string_view rawValue(HandoverAcceptanceStage stage) {
    for (const auto& [value, name] : stageNames) {
        if (value == stage) return name;
    }
    // An empty name marks a stage that the table does not list.
    return {};
}

std::optional<HandoverAcceptanceStage> handoverAcceptanceStageFromRawValue(std::string_view raw) {
    for (const auto& [value, name] : stageNames) {
        if (name == raw) return value;
    }
    return std::nullopt;
}

// All four values must have strictly risen since the baseline. A changed transport alone is not
// enough: there must also be a newer handshake and traffic in both directions.
bool HandoverAcceptanceTracker::progressed(const HandoverSample& sample) const {
    if (!baseline_ || !sample.physicalTransport) return false;
    return sample.handoverCount > baseline_->handoverCount &&
           sample.handshakeEpochSeconds > baseline_->handshakeEpochSeconds &&
           sample.receivedBytes > baseline_->receivedBytes && sample.sentBytes > baseline_->sentBytes;
}

void HandoverAcceptanceTracker::observe(const HandoverSample& sample) {
    // After a restart the same sample still goes through the switch below, so it can become the
    // new baseline at once.
    if (!activeMode_ || *activeMode_ != sample.mode) {
        activeMode_ = sample.mode;
        stage_ = HandoverAcceptanceStage::waitingForWiFiBaseline;
        baseline_.reset();
    } else if (baseline_ && sample.handoverCount < baseline_->handoverCount) {
        // The counters went back (a tunnel restart): the cycle starts over.
        stage_ = HandoverAcceptanceStage::waitingForWiFiBaseline;
        baseline_.reset();
    }

    switch (stage_) {
        case HandoverAcceptanceStage::waitingForWiFiBaseline:
            // A tunnel without a handshake or with traffic in one direction only is no starting
            // point.
            if (onTransport(sample, "wifi") && sample.handshakeEpochSeconds >= 1 && sample.receivedBytes != 0 &&
                sample.sentBytes != 0) {
                baseline_ = sample;
                stage_ = HandoverAcceptanceStage::waitingForCellular;
            }
            break;
        case HandoverAcceptanceStage::waitingForCellular:
            if (onTransport(sample, "cellular") && progressed(sample)) {
                // Moving the baseline makes the return leg prove its own progress: with 3
                // handovers at the start and 4 on cellular, the return needs at least 5.
                baseline_ = sample;
                stage_ = HandoverAcceptanceStage::waitingForReturnWiFi;
            }
            break;
        case HandoverAcceptanceStage::waitingForReturnWiFi:
            if (onTransport(sample, "wifi") && progressed(sample)) {
                passedModes_.insert(sample.mode);
                // Kept after passing so that a later drop in the handover count is still noticed
                // and starts a new cycle.
                baseline_ = sample;
                stage_ = HandoverAcceptanceStage::passedCurrentMode;
            }
            break;
        case HandoverAcceptanceStage::passedCurrentMode:
            break;
    }
}

void HandoverAcceptanceTracker::resetCurrentCycle(bool keepPassedModes) {
    stage_ = HandoverAcceptanceStage::waitingForWiFiBaseline;
    // Clearing the mode makes the next sample start a cycle even if its mode is unchanged.
    activeMode_.reset();
    baseline_.reset();
    if (!keepPassedModes) passedModes_.clear();
}

// Passed modes add up across mode changes and restarts, since observe does not remove them.
bool HandoverAcceptanceTracker::passedAllModes() const {
    for (const auto mode : allRoutingModes) {
        if (passedModes_.count(mode) == 0) return false;
    }
    return true;
}

}  // namespace zavo
