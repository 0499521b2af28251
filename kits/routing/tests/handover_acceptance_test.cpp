/*
 * Feeds a tracker with samples of a live tunnel and checks how it moves from a Wi-Fi baseline to
 * cellular and back, which passes the current routing mode. After the baseline, a sample advances
 * the stage only when it has the awaited transport and its handshake, received bytes, sent bytes
 * and handover count all exceed those of the last accepted sample. A new mode or a falling
 * handover count starts the cycle again, while modes already passed are kept. The samples are
 * cumulative and order matters, so each test reads as one timeline.
 */
#include "zavo/routing/handover_acceptance.hpp"

#include <gtest/gtest.h>

namespace zavo {
namespace {

using Stage = HandoverAcceptanceStage;

// One byte value fills both the received and the sent counter. Cases where only one of them may
// grow build HandoverSample directly.
HandoverSample sample(RoutingMode mode, std::optional<std::string> transport, int64_t handshake, uint64_t bytes,
                      uint64_t handovers) {
    return HandoverSample{mode, std::move(transport), handshake, bytes, bytes, handovers};
}

HandoverSample wifi(RoutingMode mode, int64_t handshake, uint64_t bytes, uint64_t handovers) {
    return sample(mode, "wifi", handshake, bytes, handovers);
}

HandoverSample cellular(RoutingMode mode, int64_t handshake, uint64_t bytes, uint64_t handovers) {
    return sample(mode, "cellular", handshake, bytes, handovers);
}

// Wi-Fi, cellular, Wi-Fi, each with a new handover, a newer handshake and more traffic.
void passCycle(HandoverAcceptanceTracker& tracker, RoutingMode mode) {
    // The first sample has nothing to exceed and needs only a handshake and traffic in both
    // directions. The next two must beat the sample before them in every counter, hence the steps
    // 100, 200, 300 and 10, 20, 30.
    tracker.observe(wifi(mode, 100, 10, 0));
    tracker.observe(cellular(mode, 200, 20, 1));
    tracker.observe(wifi(mode, 300, 30, 2));
}

TEST(HandoverAcceptanceTest, StageRawValues) {
    // The round trip covers all four stages; two of the names are also pinned as text below, so
    // renaming those on both sides of the conversion would still fail.
    for (const auto stage : {Stage::waitingForWiFiBaseline, Stage::waitingForCellular, Stage::waitingForReturnWiFi,
                             Stage::passedCurrentMode}) {
        EXPECT_EQ(handoverAcceptanceStageFromRawValue(rawValue(stage)), stage);
    }
    EXPECT_EQ(rawValue(Stage::waitingForWiFiBaseline), "waitingForWiFiBaseline");
    EXPECT_EQ(rawValue(Stage::passedCurrentMode), "passedCurrentMode");
}

TEST(HandoverAcceptanceTest, InitialState) {
    // Before the first sample there is no active mode, because the tracker learns it from what it
    // observes.
    const HandoverAcceptanceTracker tracker;
    EXPECT_EQ(tracker.stage(), Stage::waitingForWiFiBaseline);
    EXPECT_FALSE(tracker.activeMode());
    EXPECT_TRUE(tracker.passedModes().empty());
    EXPECT_FALSE(tracker.baseline());
    EXPECT_FALSE(tracker.passedAllModes());
}

// One row per observation: the sample and the stage it leaves behind.
TEST(HandoverAcceptanceTest, StageTable) {
    // The text names the row in a failure message, since one loop runs them all.
    struct Step {
        const char* what;
        HandoverSample sample;
        Stage expected;
    };
    const auto m = RoutingMode::full;
    // The rows share one tracker, so each starts from the stage the rows above left and cannot be
    // reordered freely. The baseline is 100, 10 and 3: cellular with 200, 20 and 3 fails on the
    // handover count alone, and 200, 20 and 4 is accepted. That sample then becomes the one to
    // beat, so Wi-Fi with 300, 30 and 4 is refused and 300, 30 and 5 passes.
    const Step steps[] = {
        {"wifi without handshake", wifi(m, 0, 10, 0), Stage::waitingForWiFiBaseline},
        {"wifi without received bytes", HandoverSample{m, "wifi", 100, 0, 10, 0}, Stage::waitingForWiFiBaseline},
        {"wifi without sent bytes", HandoverSample{m, "wifi", 100, 10, 0, 0}, Stage::waitingForWiFiBaseline},
        {"cellular before a baseline", cellular(m, 100, 10, 0), Stage::waitingForWiFiBaseline},
        {"ethernet baseline", sample(m, "ethernet", 100, 10, 0), Stage::waitingForWiFiBaseline},
        {"transport unknown", sample(m, std::nullopt, 100, 10, 0), Stage::waitingForWiFiBaseline},
        {"Wi-Fi in capitals", sample(m, "WiFi", 100, 10, 0), Stage::waitingForWiFiBaseline},
        {"wifi baseline", wifi(m, 100, 10, 3), Stage::waitingForCellular},
        {"cellular, no new handover", cellular(m, 200, 20, 3), Stage::waitingForCellular},
        {"cellular, same handshake", cellular(m, 100, 20, 4), Stage::waitingForCellular},
        {"cellular, no new traffic received", HandoverSample{m, "cellular", 200, 10, 20, 4}, Stage::waitingForCellular},
        {"cellular, no new traffic sent", HandoverSample{m, "cellular", 200, 20, 10, 4}, Stage::waitingForCellular},
        {"ethernet, every counter grown", sample(m, "ethernet", 200, 20, 4), Stage::waitingForCellular},
        {"wifi again, every counter grown", wifi(m, 200, 20, 4), Stage::waitingForCellular},
        {"cellular, every counter grown", cellular(m, 200, 20, 4), Stage::waitingForReturnWiFi},
        {"cellular again", cellular(m, 300, 30, 5), Stage::waitingForReturnWiFi},
        {"wifi, no new handover", wifi(m, 300, 30, 4), Stage::waitingForReturnWiFi},
        {"wifi, unknown transport", sample(m, std::nullopt, 300, 30, 5), Stage::waitingForReturnWiFi},
        {"wifi, every counter grown", wifi(m, 300, 30, 5), Stage::passedCurrentMode},
        {"anything after passing", wifi(m, 400, 40, 6), Stage::passedCurrentMode},
    };
    HandoverAcceptanceTracker tracker;
    for (const auto& step : steps) {
        tracker.observe(step.sample);
        EXPECT_EQ(tracker.stage(), step.expected) << step.what;
        // The mode is taken from the very first row, although that sample is refused as a
        // baseline.
        EXPECT_EQ(tracker.activeMode(), m) << step.what;
    }
    EXPECT_EQ(tracker.passedModes(), std::set<RoutingMode>{m});
    // The baseline is the last accepted sample, not the last one seen.
    EXPECT_EQ(tracker.baseline(), wifi(m, 300, 30, 5));
}

TEST(HandoverAcceptanceTest, FallingHandoverCountRestartsAndTheSameSampleCanBeTheNewBaseline) {
    HandoverAcceptanceTracker tracker;
    tracker.observe(wifi(RoutingMode::smart, 100, 10, 5));
    ASSERT_EQ(tracker.stage(), Stage::waitingForCellular);
    // The count falls from 5 to 0, so the old baseline is dropped. The same call then tests this
    // sample as a first one, and it qualifies.
    tracker.observe(wifi(RoutingMode::smart, 50, 5, 0));
    EXPECT_EQ(tracker.stage(), Stage::waitingForCellular);
    // The stage is the same before and after the restart; only the baseline shows that one took
    // place.
    EXPECT_EQ(tracker.baseline(), wifi(RoutingMode::smart, 50, 5, 0));
}

TEST(HandoverAcceptanceTest, FallingHandoverCountLeavesNoBaselineWhenTheSampleIsNoBaseline) {
    HandoverAcceptanceTracker tracker;
    tracker.observe(wifi(RoutingMode::smart, 100, 10, 5));
    // Handshake and traffic both grow here, so the drop from 5 to 4 is the only cause of the
    // restart. A cellular sample cannot be a baseline, which leaves the tracker without one.
    tracker.observe(cellular(RoutingMode::smart, 200, 20, 4));
    EXPECT_EQ(tracker.stage(), Stage::waitingForWiFiBaseline);
    EXPECT_FALSE(tracker.baseline());
}

TEST(HandoverAcceptanceTest, FallingHandoverCountRestartsEvenAfterPassing) {
    HandoverAcceptanceTracker tracker;
    passCycle(tracker, RoutingMode::sites);
    ASSERT_EQ(tracker.stage(), Stage::passedCurrentMode);
    // The passed cycle ended at handover count 2, and this sample has 1. Passing otherwise holds
    // the stage, as the last row of the table shows, but a falling count is checked even then.
    tracker.observe(cellular(RoutingMode::sites, 900, 90, 1));
    EXPECT_EQ(tracker.stage(), Stage::waitingForWiFiBaseline);
    EXPECT_FALSE(tracker.baseline());
    // A restart clears the cycle, not the record of modes passed.
    EXPECT_EQ(tracker.passedModes(), std::set<RoutingMode>{RoutingMode::sites});
}

TEST(HandoverAcceptanceTest, ModeChangeRestartsCycleKeepsPassedModesAndMayBecomeBaseline) {
    HandoverAcceptanceTracker tracker;
    passCycle(tracker, RoutingMode::full);
    // The counters start low again after the full cycle ended at 300, 30 and 2. This is allowed
    // because a mode change discards the old baseline instead of comparing with it.
    tracker.observe(wifi(RoutingMode::smart, 100, 10, 0));
    tracker.observe(cellular(RoutingMode::smart, 200, 20, 1));
    ASSERT_EQ(tracker.stage(), Stage::waitingForReturnWiFi);

    // Mid-cycle switch to sites: the sample itself is the new Wi-Fi baseline
    // even though its handover count is lower.
    tracker.observe(wifi(RoutingMode::sites, 150, 15, 0));
    EXPECT_EQ(tracker.activeMode(), RoutingMode::sites);
    EXPECT_EQ(tracker.stage(), Stage::waitingForCellular);
    EXPECT_EQ(tracker.baseline(), wifi(RoutingMode::sites, 150, 15, 0));
    // Smart was one step from passing when the mode changed, and an unfinished cycle earns
    // nothing.
    EXPECT_EQ(tracker.passedModes(), std::set<RoutingMode>{RoutingMode::full});

    // A mode change to a sample that is no baseline leaves no baseline.
    tracker.observe(cellular(RoutingMode::smart, 300, 30, 2));
    // Coming back to smart does not resume its earlier progress; the cycle begins at the first
    // stage.
    EXPECT_EQ(tracker.stage(), Stage::waitingForWiFiBaseline);
    EXPECT_FALSE(tracker.baseline());
}

TEST(HandoverAcceptanceTest, HandshakeComparisonIsSigned) {
    HandoverAcceptanceTracker tracker;
    tracker.observe(wifi(RoutingMode::full, 100, 10, 0));
    // Read as unsigned, -1 would be the largest value and beat 100, and the other counters have
    // grown, so the stage would wrongly advance.
    tracker.observe(cellular(RoutingMode::full, -1, 20, 1));
    EXPECT_EQ(tracker.stage(), Stage::waitingForCellular);
}

TEST(HandoverAcceptanceTest, AllModesAndReset) {
    HandoverAcceptanceTracker tracker;
    passCycle(tracker, RoutingMode::smart);
    passCycle(tracker, RoutingMode::full);
    // Two of three modes are not enough. Passed modes add up across mode changes, and their order
    // does not matter.
    EXPECT_FALSE(tracker.passedAllModes());
    passCycle(tracker, RoutingMode::sites);
    EXPECT_TRUE(tracker.passedAllModes());

    // With true the current cycle, its mode and its baseline are cleared, but the passed modes
    // survive.
    tracker.resetCurrentCycle(true);
    EXPECT_TRUE(tracker.passedAllModes());
    EXPECT_EQ(tracker.stage(), Stage::waitingForWiFiBaseline);
    EXPECT_FALSE(tracker.activeMode());
    EXPECT_FALSE(tracker.baseline());

    // With false the passed modes go as well, leaving a tracker equal to a new one.
    tracker.resetCurrentCycle(false);
    EXPECT_FALSE(tracker.passedAllModes());
    EXPECT_TRUE(tracker.passedModes().empty());
    EXPECT_EQ(tracker, HandoverAcceptanceTracker());
}

}  // namespace
}  // namespace zavo
