// The receiving side: delayed ACKs, out-of-order data and the SACK blocks
// that describe it, the advertised window, and sequence wrap-around.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace zavo::netstack::tcp::test {
namespace {

class Receive : public EndpointTest {
protected:
    void SetUp() override { establishPassive(allOptions()); }
    static constexpr std::size_t kFull = 1448;  // 1460 minus timestamps
};

TEST_F(Receive, OneSegmentIsAckedAfterTheDelay) {
    feed(data(0, 100, ours(0), kACK | kPSH));
    EXPECT_TRUE(host.sent.empty());
    EXPECT_NE(events & event::kReadable, 0u);
    host.advance(config.delayedAck - 1ms);
    EXPECT_TRUE(host.sent.empty());
    host.advance(1ms);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().ack(), theirs(100));
    EXPECT_EQ(readAll(), pattern(100));
}

TEST_F(Receive, EverySecondFullSegmentIsAckedAtOnce) {
    feed(data(0, kFull, ours(0)));
    EXPECT_TRUE(host.sent.empty());
    feed(data(kFull, kFull, ours(0)));
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().ack(), theirs(2 * kFull));
    host.sent.clear();
    host.advance(1s);
    EXPECT_TRUE(host.sent.empty()) << "no delayed ACK left over";
}

TEST_F(Receive, OutOfOrderDataIsAckedAtOnceWithSackBlocksNewestFirst) {
    // Holes at [0,100), [200,300), [400,500), [600,700); ranges arrive high to low then one more.
    const uint32_t ranges[] = {700, 500, 300, 100};
    for (uint32_t begin : ranges) {
        feed(data(begin, 100, ours(0)));
        ASSERT_EQ(host.sent.size(), 1u) << begin;
        const auto& ack = host.sent.front().segment;
        EXPECT_EQ(ack.ackNumber, theirs(0));
        ASSERT_GE(ack.options.sackBlockCount, 1);
        EXPECT_EQ(ack.options.sackBlocks[0], (wire::SackBlock{theirs(begin), theirs(begin + 100)}));
        EXPECT_LE(ack.options.sackBlockCount, 3) << "timestamps leave room for three";
        host.sent.clear();
    }
    const auto last = [&] {
        feed(data(0, 0, ours(0)));  // a bare ACK: not new data, no answer
        return host.sent.size();
    }();
    EXPECT_EQ(last, 0u);
    // The newest range first (merged with its neighbour), then the two most recent others.
    feed(data(800, 50, ours(0)));
    const auto& blocks = host.sent.front().segment.options;
    ASSERT_EQ(blocks.sackBlockCount, 3);
    EXPECT_EQ(blocks.sackBlocks[0], (wire::SackBlock{theirs(700), theirs(850)}));
    EXPECT_EQ(blocks.sackBlocks[1], (wire::SackBlock{theirs(100), theirs(200)}));
    EXPECT_EQ(blocks.sackBlocks[2], (wire::SackBlock{theirs(300), theirs(400)}));
    host.sent.clear();
    EXPECT_EQ(endpoint->readable(), 0u);
    EXPECT_EQ(endpoint->info().outOfOrderQueued, 450u);

    // Filling the first hole: an immediate ACK up to the next hole, blocks for the rest.
    feed(data(0, 100, ours(0)));
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().ack(), theirs(200));
    EXPECT_EQ(host.sent.front().segment.options.sackBlockCount, 3);
    host.sent.clear();
    // Overlapping retransmission covering every hole at once.
    feed(data(150, 700, ours(0)));
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().ack(), theirs(850));
    EXPECT_EQ(host.sent.front().segment.options.sackBlockCount, 0);
    EXPECT_EQ(readAll(), pattern(850));
    EXPECT_EQ(endpoint->info().outOfOrderQueued, 0u);
}

TEST_F(Receive, WithoutTimestampsFourBlocksFit) {
    host.sent.clear();
    peerIss = 9000;
    auto options = allOptions();
    options.timestamps.reset();
    establishPassive(options);
    for (uint32_t begin : {100u, 300u, 500u, 700u, 900u}) feed(data(begin, 50, ours(0)));
    EXPECT_EQ(host.sent.back().segment.options.sackBlockCount, 4);
}

TEST_F(Receive, DuplicateAndOutOfWindowDataIsAckedNotKept) {
    feed(data(0, 100, ours(0)));
    host.advance(1s);
    host.sent.clear();
    feed(data(0, 100, ours(0)));  // duplicate
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().ack(), theirs(100));
    host.sent.clear();
    feed(data(100 + (64u << 20), 100, ours(0)));  // far beyond the window
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().ack(), theirs(100));
    EXPECT_EQ(endpoint->info().outOfOrderQueued, 0u);
    EXPECT_EQ(readAll(), pattern(100));
}

TEST_F(Receive, AckOfUnsentDataIsAnsweredAndIgnored) {
    feed(data(0, 100, ours(0) + 5000));
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().ack(), theirs(0));
    EXPECT_EQ(endpoint->readable(), 0u);
}

TEST_F(Receive, OldTimestampIsRejectedByPaws) {
    tsValue = 1000;
    feed(data(0, 100, ours(0)));
    tsValue = 900;
    host.advance(1s);
    host.sent.clear();
    feed(data(100, 100, ours(0)));
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().ack(), theirs(100));
    EXPECT_EQ(endpoint->readable(), 100u);
    EXPECT_EQ(host.sent.front().segment.options.timestamps->echoReply, 1000u);
}

class Window : public EndpointTest {
protected:
    void SetUp() override {
        config.receiveBufferSize = 8000;
        config.delayedAck = 0ms;
        establishPassive(noOptions());
    }
};

TEST_F(Window, ShrinksWithUnreadDataAndReopensWhenRead) {
    feed(data(0, 536, ours(0)));
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.back().segment.windowSize, 8000 - 536);
    for (uint32_t offset = 536; offset < 8000; offset += 536) feed(data(offset, std::min<uint32_t>(536, 8000 - offset), ours(0)));
    EXPECT_EQ(host.sent.back().ack(), theirs(8000));
    EXPECT_EQ(host.sent.back().segment.windowSize, 0);
    host.sent.clear();

    // Data past a closed window is dropped and answered.
    feed(data(8000, 100, ours(0)));
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().ack(), theirs(8000));
    EXPECT_EQ(endpoint->readable(), 8000u);
    host.sent.clear();

    // Reading a little does not advertise a silly window...
    std::array<uint8_t, 100> small;
    EXPECT_EQ(endpoint->read(small), 100u);
    EXPECT_TRUE(host.sent.empty());
    feed(data(8000, 1, ours(0)));  // the sender's window probe
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().segment.windowSize, 0) << "100 bytes are not worth advertising";
    host.sent.clear();
    // ...reading enough sends a window update at once.
    std::array<uint8_t, 2000> more;
    EXPECT_EQ(endpoint->read(more), 2000u);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().ack(), theirs(8000));
    EXPECT_EQ(host.sent.front().segment.windowSize, 2100);
}

// Reads advertise the reopened window only when the peer's view of it has
// fallen to half and the update at least doubles it: not an ACK per read.
TEST_F(Window, ReadsSendAnUpdateOnlyWhenItDoublesTheWindow) {
    for (uint32_t offset = 0; offset < 3000; offset += 500) feed(data(offset, 500, ours(0)));
    EXPECT_EQ(host.sent.back().segment.windowSize, 5000);
    host.sent.clear();
    std::array<uint8_t, 4000> buffer;
    EXPECT_EQ(endpoint->read(std::span<uint8_t>(buffer).first(3000)), 3000u);
    EXPECT_TRUE(host.sent.empty()) << "5000 of 8000 still open";

    for (uint32_t offset = 3000; offset < 7000; offset += 500) feed(data(offset, 500, ours(0)));
    EXPECT_EQ(host.sent.back().segment.windowSize, 4000);
    host.sent.clear();
    EXPECT_EQ(endpoint->read(buffer), 4000u);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().ack(), theirs(7000));
    EXPECT_EQ(host.sent.front().segment.windowSize, 8000);
}

TEST_F(EndpointTest, SequenceNumbersWrapBothWays) {
    host.iss = 0xFFFFFF00u;
    peerIss = 0xFFFFFFF0u;
    config.delayedAck = 0ms;
    establishPassive(allOptions());
    // Peer to us: 64 KB starting 15 bytes before the wrap.
    for (uint32_t offset = 0; offset < 65536; offset += 1000) {
        feed(data(offset, std::min<uint32_t>(1000, 65536 - offset), ours(0)));
        ASSERT_EQ(host.sent.back().ack(), theirs(std::min<uint32_t>(offset + 1000, 65536)));
    }
    EXPECT_EQ(readAll(), pattern(65536));
    host.sent.clear();
    // Us to the peer: every segment's sequence follows on, across 2^32.
    const auto bytes = pattern(20000, 3);
    EXPECT_EQ(endpoint->write(bytes), bytes.size());
    uint32_t expected = ours(0);
    std::vector<uint8_t> received;
    while (!host.sent.empty()) {
        const auto sent = host.take();
        for (const auto& segment : sent) {
            ASSERT_EQ(segment.seq(), expected);
            expected += static_cast<uint32_t>(segment.payload.size());
            received.insert(received.end(), segment.payload.begin(), segment.payload.end());
        }
        feed(ackOf(expected, 65536));
    }
    EXPECT_EQ(received, bytes);
    EXPECT_EQ(endpoint->info().bytesAcked, bytes.size());
    EXPECT_EQ(endpoint->info().sendQueued, 0u);
}

}  // namespace
}  // namespace zavo::netstack::tcp::test
