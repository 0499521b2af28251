// Opening handshakes both ways: which options we offer and accept, what they
// change afterwards, SYN retransmission and the RSTs of SYN-SENT.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace zavo::netstack::tcp::test {
namespace {

// Drives an endpoint through active, passive and simultaneous opens against a scripted peer, then
// checks what it sends, which state it reaches and what was agreed. A test opens an endpoint on
// the fake host, feeds it segments by hand and inspects host.sent. Two tests take their rows from
// tables: one crosses peer options with our own switches, the other sends a single segment into
// SYN-SENT. Captured segments pile up in host.sent, so it is cleared between phases to make later
// counts start from zero.
struct NegotiationCase {
    const char* name;
    bool active;
    wire::TCPOptions peer;
    bool ourSack = true;
    bool ourTimestamps = true;
    bool ourScaling = true;
    // Expected after the handshake.
    bool sack;
    bool timestamps;
    uint16_t window;       // the window field of our first ACK (4 MB buffer; the right edge stays put)
    // Timestamps cost 12 bytes per segment, so a peer MSS of 1400 leaves 1388 when they are agreed
    // and 1400 when they are not.
    std::size_t segment;   // data bytes per full segment we send
};

wire::TCPOptions optionsOf(std::optional<uint16_t> mss, std::optional<uint8_t> scale, bool sack, bool timestamps) {
    wire::TCPOptions options;
    options.maxSegmentSize = mss;
    options.windowScale = scale;
    options.sackPermitted = sack;
    if (timestamps) options.timestamps = wire::TCPTimestamps{500, 0};
    return options;
}

class Negotiation : public EndpointTest, public ::testing::WithParamInterface<NegotiationCase> {};

TEST_P(Negotiation, OptionsFollowThePeer) {
    const auto& c = GetParam();
    config.sack = c.ourSack;
    config.timestamps = c.ourTimestamps;
    config.windowScaling = c.ourScaling;
    auto peer = c.peer;
    if (c.active) {
        endpoint = Endpoint::connect(host, config, testFlow());
        ASSERT_EQ(host.sent.size(), 1u);
        const auto& syn = host.sent.front().segment;
        EXPECT_EQ(syn.flags, kSYN);
        EXPECT_EQ(syn.sequenceNumber, host.iss);
        EXPECT_EQ(syn.options.maxSegmentSize, std::optional<uint16_t>(1460));
        EXPECT_EQ(syn.options.windowScale.has_value(), c.ourScaling);
        EXPECT_EQ(syn.options.sackPermitted, c.ourSack);
        EXPECT_EQ(syn.options.timestamps.has_value(), c.ourTimestamps);
        EXPECT_EQ(endpoint->state(), State::synSent);
        // The peer's SYN-ACK must echo the timestamp of our SYN. It is read here, before
        // host.sent.clear(), because syn refers to an element of that deque and dangles
        // afterwards.
        if (peer.timestamps) peer.timestamps->echoReply = syn.options.timestamps ? syn.options.timestamps->value : 0;
        host.sent.clear();
        // From here on data() and ackOf() stamp their segments only if timestamps were agreed, as
        // they read this fixture field.
        timestamps = c.timestamps;
        feed(Seg{.flags = kSYN | kACK, .seq = peerIss, .ack = ours(0), .window = 65535, .options = peer});
        ASSERT_EQ(host.sent.size(), 1u);
        EXPECT_EQ(host.sent.front().flags(), kACK);
        host.sent.clear();
    } else {
        endpoint = Endpoint::accept(host, config, testFlow(), Seg{.flags = kSYN, .seq = peerIss, .options = peer}.repr());
        ASSERT_EQ(host.sent.size(), 1u);
        const auto& synAck = host.sent.front().segment;
        EXPECT_EQ(synAck.flags, kSYN | kACK);
        EXPECT_EQ(synAck.ackNumber, peerIss + 1);
        // Scaling works only if both SYNs carry it, so a shift is returned only to a peer that
        // sent one.
        EXPECT_EQ(synAck.options.windowScale.has_value(), c.ourScaling && peer.windowScale.has_value());
        EXPECT_EQ(synAck.options.sackPermitted, c.sack);
        EXPECT_EQ(synAck.options.timestamps.has_value(), c.timestamps);
        EXPECT_EQ(endpoint->state(), State::synReceived);
        host.sent.clear();
        timestamps = c.timestamps;
        feed(ackOf(ours(0)));
        EXPECT_TRUE(host.sent.empty());
    }
    EXPECT_EQ(endpoint->state(), State::established);

    // One byte in: our ACK shows the window encoding and timestamps.
    feed(data(0, 1, ours(0), kACK | kPSH));
    host.advance(config.delayedAck);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().segment.windowSize, c.window);
    EXPECT_EQ(host.sent.front().segment.options.timestamps.has_value(), c.timestamps);
    host.sent.clear();

    // A long write goes out in segments of the negotiated size.
    const auto bytes = pattern(3 * c.segment);
    EXPECT_EQ(endpoint->write(bytes), bytes.size());
    ASSERT_EQ(host.sent.size(), 3u);
    for (const auto& segment : host.sent) EXPECT_EQ(segment.payload.size(), c.segment);
    EXPECT_EQ(endpoint->info().sendMSS, c.segment);
}

// 4 MB of receive buffer needs a shift of 7: 4194303 >> 7 = 32767 after one byte.
const wire::TCPOptions kAll = optionsOf(1400, 7, true, true);
// Without a shift the field tops out at 65535, so after one byte it reads 65534 although the
// buffer is far larger. A peer that names no MSS gets the IPv4 default of 536. A peer that names
// 9000 is held to the host's own 1460, less 12 for timestamps: 1448.
INSTANTIATE_TEST_SUITE_P(
    Handshakes, Negotiation,
    ::testing::Values(
        NegotiationCase{"passiveAll", false, kAll, true, true, true, true, true, 32767, 1388},
        NegotiationCase{"activeAll", true, kAll, true, true, true, true, true, 32767, 1388},
        NegotiationCase{"passiveBare", false, {}, true, true, true, false, false, 65534, 536},
        NegotiationCase{"activeBare", true, {}, true, true, true, false, false, 65534, 536},
        NegotiationCase{"passiveSackOnly", false, optionsOf(1000, std::nullopt, true, false), true, true, true, true,
                        false, 65534, 1000},
        NegotiationCase{"activeWeRefuseOptions", true, kAll, false, false, false, false, false, 65534, 1400},
        NegotiationCase{"passiveWeRefuseOptions", false, kAll, false, false, false, false, false, 65534, 1400},
        NegotiationCase{"passiveTimestampsOnlyBigMss", false, optionsOf(9000, std::nullopt, false, true), true, true,
                        true, false, true, 65534, 1448}),
    [](const auto& param) { return std::string(param.param.name); });

// The default is the IPv6 minimum MTU of 1280 less 40 bytes of IP header and 20 of TCP header,
// which gives 1220. The SYN has no timestamps, so nothing more comes off.
TEST_F(EndpointTest, IPv6PeerWithoutMssGetsTheIPv6Default) {
    FlowId id = testFlow();
    id.localAddress = *Address::parse("2001:db8::1");
    id.remoteAddress = *Address::parse("2001:db8::2");
    endpoint = Endpoint::accept(host, config, id, Seg{.flags = kSYN, .seq = peerIss}.repr());
    feed(ackOf(ours(0)));
    EXPECT_EQ(endpoint->info().sendMSS, 1220u);
}

// Three retransmissions after the first SYN make four segments. The wait doubles from 1 s, so they
// leave at 0, 1, 1 + 2 = 3 and 3 + 4 = 7 s, and the endpoint gives up when the last wait passes
// unanswered.
TEST_F(EndpointTest, SynIsRetransmittedWithBackOffThenTimesOut) {
    config.maxSynRetransmits = 3;
    endpoint = Endpoint::connect(host, config, testFlow());
    endpoint->setObserver([this](uint32_t bits) { events |= bits; });
    host.advance(60s);
    const auto sent = host.take();
    ASSERT_EQ(sent.size(), 4u);
    const Instant start = sent[0].at;
    std::vector<Duration> offsets;
    for (const auto& segment : sent) {
        EXPECT_EQ(segment.flags(), kSYN);
        EXPECT_EQ(segment.seq(), host.iss);
        offsets.push_back(segment.at - start);
    }
    EXPECT_EQ(offsets, (std::vector<Duration>{0s, 1s, 3s, 7s}));
    EXPECT_EQ(endpoint->state(), State::closed);
    EXPECT_EQ(endpoint->error(), Error::timedOut);
    EXPECT_EQ(host.releases, 1);
    EXPECT_NE(events & event::kClosed, 0u);
    // A closed endpoint must leave no timer behind, or the queue would later fire for a connection
    // the host has released.
    EXPECT_EQ(host.queue.size(), 0u);
}

// The four segments are the first SYN-ACK, the immediate answer to the repeated SYN and two timed
// retransmissions. That answer therefore does not use up one of the maxSynRetransmits.
TEST_F(EndpointTest, SynAckIsRetransmittedAndARepeatedSynIsAnsweredAgain) {
    config.maxSynRetransmits = 2;
    endpoint = Endpoint::accept(host, config, testFlow(), Seg{.flags = kSYN, .seq = peerIss}.repr());
    feed(Seg{.flags = kSYN, .seq = peerIss});
    EXPECT_EQ(host.sent.size(), 2u);
    host.advance(30s);
    const auto sent = host.take();
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& segment : sent) EXPECT_EQ(segment.flags(), kSYN | kACK);
    EXPECT_EQ(endpoint->error(), Error::timedOut);
    EXPECT_EQ(host.releases, 1);
}

struct SynSentCase {
    const char* name;
    uint8_t flags;
    int32_t ackOffset;  // relative to our ISS + 1
    State state;
    Error error;
    bool resetSent;
};

class SynSentAnswers : public EndpointTest, public ::testing::WithParamInterface<SynSentCase> {};

TEST_P(SynSentAnswers, OnlyBelievableAnswersCount) {
    const auto& c = GetParam();
    endpoint = Endpoint::connect(host, config, testFlow());
    host.sent.clear();
    // A negative offset wraps in unsigned arithmetic: with our ISS at 1000, ours(0) is 1001 and an
    // offset of -1 acknowledges 1000, which does not cover our SYN.
    feed(Seg{.flags = c.flags, .seq = peerIss, .ack = ours(0) + static_cast<uint32_t>(c.ackOffset)});
    EXPECT_EQ(endpoint->state(), c.state);
    EXPECT_EQ(endpoint->error(), c.error);
    const bool reset = !host.sent.empty() && host.sent.front().has(kRST);
    EXPECT_EQ(reset, c.resetSent);
    if (c.resetSent) {
        // The reset takes its sequence number from the ACK that provoked it, so the sender will
        // accept it: offset 7 gives 1008.
        EXPECT_EQ(host.sent.front().seq(), ours(0) + static_cast<uint32_t>(c.ackOffset));
    }
    EXPECT_EQ(host.releases, c.state == State::closed ? 1 : 0);
}

// A reset counts only if it acknowledges our SYN exactly; the ignored ones draw no reset in
// return. A wrong ACK without RST is answered with a reset but leaves the attempt running. A bare
// ACK of the SYN changes nothing, since the peer's own SYN is still to come.
INSTANTIATE_TEST_SUITE_P(
    Handshakes, SynSentAnswers,
    ::testing::Values(SynSentCase{"rstAckingOurSyn", kRST | kACK, 0, State::closed, Error::connectionRefused, false},
                      SynSentCase{"rstWithoutAck", kRST, 0, State::synSent, Error::none, false},
                      SynSentCase{"rstWithWrongAck", kRST | kACK, 5, State::synSent, Error::none, false},
                      SynSentCase{"synAckWithWrongAck", kSYN | kACK, 7, State::synSent, Error::none, true},
                      SynSentCase{"ackWithOldAck", kACK, -1, State::synSent, Error::none, true},
                      SynSentCase{"simultaneousSyn", kSYN, 0, State::synReceived, Error::none, false},
                      SynSentCase{"bareAckOfSyn", kACK, 0, State::synSent, Error::none, false}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(EndpointTest, SimultaneousOpenCompletes) {
    endpoint = Endpoint::connect(host, config, testFlow());
    feed(Seg{.flags = kSYN, .seq = peerIss, .options = allOptions()});
    ASSERT_EQ(host.sent.back().flags(), kSYN | kACK);
    // Our SYN-ACK repeats the SYN, so it carries the ISS again and not ISS + 1.
    EXPECT_EQ(host.sent.back().seq(), host.iss);
    feed(Seg{.flags = kSYN | kACK, .seq = peerIss, .ack = ours(0), .options = allOptions()});
    EXPECT_EQ(endpoint->state(), State::established);
}

// The bogus ACK is 1101, and the reset uses that as its sequence number. The half-open connection
// stays in place, waiting for an ACK that fits.
TEST_F(EndpointTest, HandshakeAckThatAcksNothingOfOursIsReset) {
    endpoint = Endpoint::accept(host, config, testFlow(), Seg{.flags = kSYN, .seq = peerIss}.repr());
    host.sent.clear();
    feed(ackOf(ours(0) + 100));
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().flags(), kRST);
    EXPECT_EQ(host.sent.front().seq(), ours(0) + 100);
    EXPECT_EQ(endpoint->state(), State::synReceived);
}

TEST_F(EndpointTest, DataWrittenBeforeTheHandshakeGoesOutAfterIt) {
    endpoint = Endpoint::connect(host, config, testFlow());
    const auto bytes = pattern(100);
    EXPECT_EQ(endpoint->write(bytes), 100u);
    EXPECT_EQ(host.sent.size(), 1u);  // the SYN only
    host.sent.clear();
    feed(Seg{.flags = kSYN | kACK, .seq = peerIss, .ack = ours(0), .window = 65535});
    // The 100 bytes fit in one segment, which also acknowledges the peer's SYN, so no separate ACK
    // goes out.
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().payload, bytes);
    EXPECT_EQ(host.sent.front().seq(), ours(0));
    EXPECT_EQ(host.sent.front().ack(), theirs(0));
}

// If the incoming segment has an ACK, the reset borrows that number as its sequence number. If
// not, it uses sequence 0 and acknowledges all that the segment occupied.
TEST(ResetFor, AnswersInAFormTheSenderAccepts) {
    struct Case {
        uint8_t flags;
        uint32_t seq, ack;
        std::size_t payload;
        std::optional<std::tuple<uint8_t, uint32_t, uint32_t>> expected;  // flags, seq, ack
    };
    // SYN and FIN each occupy one sequence number: the FIN at 100 with 20 bytes yields 100 + 20 +
    // 1 = 121, and the SYN at 0xFFFFFFFF wraps to 0. Resets get no answer, which keeps two ends
    // from resetting each other forever.
    const Case cases[] = {
        {kSYN, 0xFFFFFFFFu, 0, 0, std::tuple<uint8_t, uint32_t, uint32_t>{kRST | kACK, 0, 0}},
        {kACK, 10, 777, 0, std::tuple<uint8_t, uint32_t, uint32_t>{kRST, 777, 0}},
        {kACK | kPSH, 10, 777, 50, std::tuple<uint8_t, uint32_t, uint32_t>{kRST, 777, 0}},
        {kFIN, 100, 0, 20, std::tuple<uint8_t, uint32_t, uint32_t>{kRST | kACK, 0, 121}},
        {kRST, 1, 2, 0, std::nullopt},
        {kRST | kACK, 1, 2, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto payload = pattern(c.payload);
        auto incoming = Seg{.flags = c.flags, .seq = c.seq, .ack = c.ack, .payload = payload}.repr();
        const auto reset = resetFor(incoming);
        ASSERT_EQ(reset.has_value(), c.expected.has_value());
        if (!reset) continue;
        EXPECT_EQ(reset->flags, std::get<0>(*c.expected));
        EXPECT_EQ(reset->sequenceNumber, std::get<1>(*c.expected));
        EXPECT_EQ(reset->ackNumber, std::get<2>(*c.expected));
        EXPECT_EQ(reset->sourcePort, 80);
        EXPECT_EQ(reset->destinationPort, 40000);
        EXPECT_TRUE(reset->payload.empty());
    }
}

TEST(StateNames, AreTheRfcNames) {
    EXPECT_STREQ(stateName(State::synReceived), "SYN-RECEIVED");
    EXPECT_STREQ(stateName(State::timeWait), "TIME-WAIT");
    EXPECT_STREQ(stateName(State::finWait2), "FIN-WAIT-2");
}

}  // namespace
}  // namespace zavo::netstack::tcp::test
