// The sending side: SACK- and duplicate-ACK-driven loss recovery, the
// retransmission time-out and its back-off, and zero-window probing.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace zavo::netstack::tcp::test {
namespace {

class Send : public EndpointTest {
protected:
    static constexpr uint32_t kSeg = 1448;  // 1460 minus timestamps

    // Ten full segments in flight (the initial window).
    void sendTen() {
        ASSERT_EQ(endpoint->write(pattern(20 * kSeg)), 20 * kSeg);
        ASSERT_EQ(host.sent.size(), 10u);
        for (std::size_t i = 0; i < 10; ++i) ASSERT_EQ(host.sent[i].seq(), ours(static_cast<uint32_t>(i * kSeg)));
        host.sent.clear();
    }
    Seg sackAck(uint32_t ack, std::vector<std::pair<uint32_t, uint32_t>> blocks) {
        Seg segment = ackOf(ack);
        for (const auto& [left, right] : blocks) {
            segment.options.sackBlocks[segment.options.sackBlockCount++] = {left, right};
        }
        return segment;
    }
    std::vector<Captured> retransmissions(uint32_t below) {
        std::vector<Captured> out;
        for (const auto& segment : host.sent) {
            if (static_cast<int32_t>(segment.seq() - below) < 0) out.push_back(segment);
        }
        return out;
    }
};

TEST_F(Send, SackRetransmitsOnlyTheHoles) {
    establishPassive(allOptions());
    sendTen();
    // Segments 0 and 3 are lost; the peer SACKs the rest one by one.
    const auto seg = [&](uint32_t i) { return ours(i * kSeg); };
    feed(sackAck(seg(0), {{seg(1), seg(2)}}));
    feed(sackAck(seg(0), {{seg(1), seg(3)}}));
    // SACKed segments left the network, so new data may follow (RFC 3042),
    // but two duplicates are not a loss yet.
    EXPECT_TRUE(retransmissions(seg(10)).empty());
    host.sent.clear();
    feed(sackAck(seg(0), {{seg(4), seg(5)}, {seg(1), seg(3)}}));
    // Three SACKed segments above segment 0: it is lost, and it is the only one resent.
    ASSERT_FALSE(host.sent.empty());
    EXPECT_EQ(host.sent.front().seq(), seg(0));
    EXPECT_EQ(host.sent.front().payload, pattern(kSeg, 0));
    EXPECT_EQ(retransmissions(seg(10)).size(), 1u);
    host.sent.clear();
    for (uint32_t i = 6; i <= 10; ++i) feed(sackAck(seg(0), {{seg(4), seg(i)}, {seg(1), seg(3)}}));
    // Segment 3 is now lost too (more than 2 MSS SACKed above it): it is next, nothing else old.
    const auto resent = retransmissions(seg(10));
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent.front().seq(), seg(3));
    EXPECT_EQ(resent.front().payload.size(), kSeg);
    const Info info = endpoint->info();
    EXPECT_EQ(info.fastRecoveries, 1u);
    EXPECT_EQ(info.sackRecoveredSegments, 2u);
    EXPECT_EQ(info.retransmittedSegments, 2u);
    EXPECT_LT(info.congestionWindow, 10 * kSeg);
    // The holes filled: recovery ends, the whole window is acknowledged.
    host.sent.clear();
    feed(ackOf(seg(10)));
    EXPECT_EQ(endpoint->info().sendQueued, 10 * kSeg);
}

TEST_F(Send, NewRenoRetransmitsOnThreeDuplicatesAndOnPartialAcks) {
    config.sack = false;
    config.congestion = CongestionControl::newReno;
    establishPassive(allOptions());
    sendTen();
    const auto seg = [&](uint32_t i) { return ours(i * kSeg); };
    feed(ackOf(seg(0)));
    feed(ackOf(seg(0)));
    EXPECT_TRUE(host.sent.empty());
    feed(ackOf(seg(0)));
    ASSERT_FALSE(host.sent.empty());
    EXPECT_EQ(host.sent.front().seq(), seg(0));
    EXPECT_EQ(retransmissions(seg(10)).size(), 1u);
    host.sent.clear();
    // A partial ACK: segment 4 was lost as well and goes out at once.
    feed(ackOf(seg(4)));
    const auto resent = retransmissions(seg(10));
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent.front().seq(), seg(4));
    EXPECT_EQ(endpoint->info().fastRecoveries, 1u);
}

TEST_F(Send, RetransmissionTimeoutBacksOffDoublesCapsAndGivesUp) {
    config.minRTO = 200ms;
    config.maxRTO = 2s;
    config.maxRetransmits = 6;
    establishPassive(noOptions());  // handshake RTT 0: the RTO is the minimum
    EXPECT_EQ(endpoint->write(pattern(100)), 100u);
    ASSERT_EQ(host.sent.size(), 1u);
    const Instant first = host.sent.front().at;
    host.sent.clear();
    host.advance(30s);
    auto sent = host.take();
    ASSERT_EQ(sent.size(), 7u);  // six retransmissions, then the RST
    std::vector<Duration> gaps;
    Instant previous = first;
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(sent[i].seq(), ours(0));
        EXPECT_EQ(sent[i].payload, pattern(100));
        gaps.push_back(sent[i].at - previous);
        previous = sent[i].at;
    }
    EXPECT_EQ(gaps, (std::vector<Duration>{200ms, 400ms, 800ms, 1600ms, 2s, 2s}));
    EXPECT_TRUE(sent[6].has(kRST));
    EXPECT_EQ(sent[6].at - previous, 2s);
    EXPECT_EQ(endpoint->state(), State::closed);
    EXPECT_EQ(endpoint->error(), Error::timedOut);
    EXPECT_TRUE(endpoint->readClosed());
    EXPECT_TRUE(endpoint->writeClosed());
    EXPECT_EQ(host.releases, 1);
    EXPECT_EQ(endpoint->info().timeouts, 6u);
    EXPECT_EQ(host.queue.size(), 0u);
}

TEST_F(Send, AnAckAfterATimeoutResetsTheBackOffAndResumes) {
    establishPassive(noOptions());
    EXPECT_EQ(endpoint->write(pattern(2000)), 2000u);  // 536-byte segments
    host.sent.clear();
    host.advance(200ms);  // first time-out: the head again, alone
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().seq(), ours(0));
    EXPECT_EQ(host.sent.front().payload.size(), 536u);
    host.sent.clear();
    feed(ackOf(ours(536)));
    // Slow start from one segment: the next two go out (go-back-N).
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[0].seq(), ours(536));
    EXPECT_EQ(host.sent[1].seq(), ours(1072));
    EXPECT_EQ(endpoint->info().congestionWindow, 2 * 536u);
}

TEST_F(Send, AcksAfterATimeoutCarryTheHighestSequence) {
    establishPassive(noOptions());
    EXPECT_EQ(endpoint->write(pattern(3 * 536)), 3 * 536u);
    host.advance(200ms);  // the time-out resends the head; three segments are still out
    host.sent.clear();
    feed(data(0, 10, ours(0)));
    host.advance(config.delayedAck);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_TRUE(host.sent.front().payload.empty());
    // The peer may hold all three: a lower sequence would be unacceptable to it.
    EXPECT_EQ(host.sent.front().seq(), ours(3 * 536));
}

TEST_F(Send, ZeroWindowIsProbedWithBackOffUntilItOpens) {
    config.minRTO = 200ms;
    window = 0;
    establishPassive(noOptions());
    EXPECT_EQ(endpoint->write(pattern(1000)), 1000u);
    EXPECT_TRUE(host.sent.empty());
    host.advance(3100ms);
    auto probes = host.take();
    ASSERT_EQ(probes.size(), 4u);  // at 200, 600, 1400, 3000 ms
    Instant previous = probes[0].at - 200ms;
    Duration gap = 200ms;
    for (const auto& probe : probes) {
        EXPECT_TRUE(probe.payload.empty());
        EXPECT_EQ(probe.seq(), ours(0) - 1) << "outside the window, so the peer answers";
        EXPECT_EQ(probe.at - previous, gap);
        previous = probe.at;
        gap *= 2;
    }
    // An answer that keeps the window closed keeps the probing going, still
    // backed off, and for longer than the retransmission limit.
    feed(ackOf(ours(0)));
    EXPECT_TRUE(host.sent.empty());
    host.advance(3200ms);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().at - probes.back().at, 3200ms);
    for (int i = 0; i < 20; ++i) {
        feed(ackOf(ours(0)));
        host.advance(config.maxRTO);
    }
    EXPECT_EQ(endpoint->state(), State::established);
    host.sent.clear();
    // The window opens: data flows at once.
    window = 600;
    feed(ackOf(ours(0)));
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().payload.size(), 536u);
}

TEST_F(Send, UnansweredWindowProbesTimeOut) {
    config.maxRetransmits = 3;
    window = 0;
    establishPassive(noOptions());
    EXPECT_EQ(endpoint->write(pattern(1000)), 1000u);
    host.advance(2999ms);
    EXPECT_EQ(host.take().size(), 3u);
    EXPECT_EQ(endpoint->state(), State::established);
    host.advance(1ms);
    EXPECT_EQ(endpoint->error(), Error::timedOut);
    EXPECT_EQ(host.releases, 1);
}

TEST_F(Send, SenderWaitsRatherThanSendingSillySegments) {
    window = 600;
    establishPassive(noOptions());
    EXPECT_EQ(endpoint->write(pattern(3000)), 3000u);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().payload.size(), 536u);
    host.sent.clear();
    // 64 bytes of window left while 536 are in flight: no tiny segment.
    feed(ackOf(ours(0)));
    EXPECT_TRUE(host.sent.empty());
    feed(ackOf(ours(536)));
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().payload.size(), 536u);
}

TEST_F(Send, WriteStopsAtTheSendBufferAndSpaceReturnsWithAcks) {
    config.sendBufferSize = 4000;
    establishPassive(noOptions());
    EXPECT_EQ(endpoint->write(pattern(10000)), 4000u);
    EXPECT_EQ(endpoint->writable(), 0u);
    EXPECT_EQ(endpoint->write(pattern(10)), 0u);
    events = 0;
    feed(ackOf(ours(1000)));
    EXPECT_NE(events & event::kWritable, 0u);
    EXPECT_EQ(endpoint->writable(), 1000u);
}

TEST_F(Send, KeepAliveProbesAnIdleConnectionThenGivesUp) {
    config.keepAlive = true;
    config.keepAliveIdle = 60s;
    config.keepAliveInterval = 10s;
    config.keepAliveCount = 3;
    establishPassive(noOptions());
    host.advance(59s);
    EXPECT_TRUE(host.sent.empty());
    host.advance(1s);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().seq(), ours(0) - 1);
    host.sent.clear();
    feed(ackOf(ours(0)));  // answered: idle again
    host.advance(59s);
    EXPECT_TRUE(host.sent.empty());
    host.advance(31s);
    EXPECT_EQ(host.sent.size(), 4u);  // three probes, then the RST
    EXPECT_EQ(endpoint->error(), Error::timedOut);
    EXPECT_EQ(host.releases, 1);
}

}  // namespace
}  // namespace zavo::netstack::tcp::test
