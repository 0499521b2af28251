#include <gtest/gtest.h>

#include "harness.hpp"

namespace zavo::netstack::test {
namespace {

std::string readString(tcp::Endpoint& e) {
    std::string out;
    uint8_t buffer[4096];
    while (std::size_t n = e.read(buffer)) out.append(buffer, buffer + n);
    return out;
}

class TCPFamilies : public ::testing::TestWithParam<bool> {
protected:
    bool v6() const { return GetParam(); }
    FullAddress remote() const { return v6() ? at("2001:db8:1::9", 443) : at("198.51.100.9", 443); }
};

// The VPN side (owning its address) opens a connection to an arbitrary
// destination; the application side's forwarder accepts it as that
// destination; bytes go both ways and both ends close cleanly.
TEST_P(TCPFamilies, ActiveOpenThroughTheForwarder) {
    Pair pair;
    std::vector<FlowId> requests;
    std::shared_ptr<tcp::Endpoint> server;
    pair.app.setTCPForwarder(256, [&](std::shared_ptr<TCPForwarderRequest> request) {
        requests.push_back(request->id());
        server = request->createEndpoint();
        EXPECT_FALSE(request->createEndpoint());  // one endpoint per request
        request->complete(false);
    });

    std::vector<std::optional<uint16_t>> synMSS;
    pair.links.tap = [&](bool, Packet& p) {
        const auto t = parseTCP(p);
        EXPECT_TRUE(t);  // every segment checks out on the wire
        if (t && (t->segment.flags & wire::tcpflag::kSYN)) synMSS.push_back(t->segment.options.maxSegmentSize);
        return true;
    };
    auto client = pair.vpn.connectTCP(remote());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->id().localAddress, v6() ? pair.vpnV6 : pair.vpnV4);
    EXPECT_EQ(client->state(), tcp::State::synSent);
    pair.settle();

    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].local(), remote());
    EXPECT_EQ(requests[0].remote(), client->id().local());
    ASSERT_TRUE(server);
    EXPECT_EQ(client->state(), tcp::State::established);
    EXPECT_EQ(server->state(), tcp::State::established);
    EXPECT_EQ(pair.app.tcpEndpointCount(), 1u);
    // Both SYNs announce the link MTU minus the IP and TCP headers.
    const uint16_t mss = v6() ? 1440 : 1460;
    EXPECT_EQ(synMSS, (std::vector<std::optional<uint16_t>>{mss, mss}));

    const std::string request(20000, 'q');
    ASSERT_EQ(client->write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size())),
              request.size());
    pair.settle();
    EXPECT_EQ(readString(*server), request);
    const std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";
    server->write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    pair.settle();
    EXPECT_EQ(readString(*client), reply);

    client->close();
    pair.settle();
    server->close();
    pair.settle(std::chrono::seconds(130), std::chrono::seconds(1));
    EXPECT_EQ(pair.app.tcpEndpointCount(), 0u);
    EXPECT_EQ(pair.vpn.tcpEndpointCount(), 0u);
    EXPECT_EQ(pair.app.stats().tcpResetsSent + pair.vpn.stats().tcpResetsSent, 0u);
    EXPECT_EQ(pair.app.stats().malformed + pair.vpn.stats().malformed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Stack, TCPFamilies, ::testing::Values(false, true), familyName);

// Raw SYNs from many peers into the application-side stack, whose
// forwarder holds every request it gets.
struct ForwarderBench {
    ForwarderBench() : link(4096, 1500), stack(options()) {
        stack.createNIC(1, link);
        stack.setPromiscuousMode(1, true);
        stack.setSpoofing(1, true);
        stack.setRouteTable(defaultRoutes());
        stack.setTCPForwarder(256, [this](std::shared_ptr<TCPForwarderRequest> r) { held.push_back(std::move(r)); });
    }
    StackOptions options() {
        StackOptions o;
        o.clock = &clock;
        o.seed = 5;
        return o;
    }
    void synFrom(uint16_t port, uint32_t sequence = 1000) {
        const Packet p = tcpPacket(ip("192.0.2.2"), ip("203.0.113.80"), syn(port, 80, sequence));
        link.injectInbound(kProtocolIPv4, p);
    }

    ManualClock clock;
    LinkEndpoint link;
    Stack stack;
    std::vector<std::shared_ptr<TCPForwarderRequest>> held;
};

// A segment whose checksum the link's owner computed itself (a large segment
// from the local kernel) is taken without checking it again; any other with
// a wrong checksum is dropped.
TEST(TCPForwarder, ChecksumIsSkippedOnlyWhenTheOwnerComputedIt) {
    ForwarderBench b;
    Packet p = tcpPacket(ip("192.0.2.2"), ip("203.0.113.80"), syn(4000, 80, 1000));
    p[20 + 16] ^= 0x5A;
    b.link.injectInbound(kProtocolIPv4, p);
    EXPECT_TRUE(b.held.empty());
    EXPECT_EQ(b.stack.stats().malformed, 1u);
    b.link.injectInbound(kProtocolIPv4, p, true);
    EXPECT_EQ(b.held.size(), 1u);
    // The trust covered that packet only.
    p = tcpPacket(ip("192.0.2.2"), ip("203.0.113.80"), syn(4001, 80, 1000));
    p[20 + 16] ^= 0x5A;
    b.link.injectInbound(kProtocolIPv4, p);
    EXPECT_EQ(b.held.size(), 1u);
    EXPECT_EQ(b.stack.stats().malformed, 2u);
}

TEST(TCPForwarder, InFlightLimitRetransmissionsAndSlots) {
    ForwarderBench b;
    for (uint16_t port = 1000; port < 1256; ++port) b.synFrom(port);
    EXPECT_EQ(b.held.size(), 256u);
    EXPECT_EQ(b.stack.stats().tcpForwarderIgnored, 0u);

    b.synFrom(2000);  // the 257th
    EXPECT_EQ(b.held.size(), 256u);
    EXPECT_EQ(b.stack.stats().tcpForwarderIgnored, 1u);

    b.synFrom(1000);  // a retransmission of a pending attempt
    EXPECT_EQ(b.held.size(), 256u);
    EXPECT_EQ(b.stack.stats().tcpForwarderIgnored, 1u);
    EXPECT_EQ(b.link.outboundQueued(), 0u);  // neither answered nor reset

    b.held[5]->complete(false);
    b.held[5]->complete(true);  // idempotent: no reset after the first completion
    EXPECT_EQ(b.link.outboundQueued(), 0u);
    b.synFrom(2000);
    EXPECT_EQ(b.held.size(), 257u);
    EXPECT_EQ(b.held.back()->id().remotePort, 2000);

    // Dropping a request frees its slot too.
    b.held[6].reset();
    b.synFrom(2001);
    EXPECT_EQ(b.held.size(), 258u);
    b.synFrom(2002);
    EXPECT_EQ(b.stack.stats().tcpForwarderIgnored, 2u);
}

TEST(TCPForwarder, CompleteWithResetAnswersTheHeldSYN) {
    ForwarderBench b;
    b.synFrom(1234, 0xfffffff0);
    ASSERT_EQ(b.held.size(), 1u);
    b.held[0]->complete(true);
    EXPECT_FALSE(b.held[0]->createEndpoint());
    const auto out = drain(b.link);
    ASSERT_EQ(out.size(), 1u);
    const auto rst = parseTCP(out[0]);
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->source, ip("203.0.113.80"));  // as the dialled destination
    EXPECT_EQ(rst->destination, ip("192.0.2.2"));
    EXPECT_EQ(rst->segment.sourcePort, 80);
    EXPECT_EQ(rst->segment.destinationPort, 1234);
    EXPECT_EQ(rst->segment.flags, wire::tcpflag::kRST | wire::tcpflag::kACK);
    EXPECT_EQ(rst->segment.ackNumber, 0xfffffff1u);
    EXPECT_EQ(b.stack.stats().tcpResetsSent, 1u);
}

TEST(TCPForwarder, CreatedEndpointAnswersWithSynAckAndTakesRetransmissions) {
    ForwarderBench b;
    b.synFrom(1234, 5000);
    ASSERT_EQ(b.held.size(), 1u);
    auto endpoint = b.held[0]->createEndpoint();
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->id(), (FlowId{ip("203.0.113.80"), 80, ip("192.0.2.2"), 1234}));
    auto out = drain(b.link);
    ASSERT_EQ(out.size(), 1u);
    const auto synAck = parseTCP(out[0]);
    ASSERT_TRUE(synAck);
    EXPECT_EQ(synAck->segment.flags, wire::tcpflag::kSYN | wire::tcpflag::kACK);
    EXPECT_EQ(synAck->segment.ackNumber, 5001u);
    EXPECT_EQ(synAck->segment.options.maxSegmentSize, 1460);
    // With an endpoint, complete(true) resets nothing.
    b.held[0]->complete(true);
    EXPECT_EQ(b.link.outboundQueued(), 0u);
    EXPECT_EQ(b.stack.tcpEndpointCount(), 1u);
    // The peer's retransmitted SYN reaches the endpoint, not the forwarder.
    b.synFrom(1234, 5000);
    EXPECT_EQ(b.held.size(), 1u);
    EXPECT_EQ(b.stack.stats().tcpResetsSent, 0u);
}

TEST(TCP, UnmatchedSegmentsAreReset) {
    ForwarderBench b;
    b.stack.setTCPForwarder(0, nullptr);
    struct Case {
        const char* name;
        uint8_t flags;
        std::optional<uint8_t> answer;
    };
    using namespace wire::tcpflag;
    const Case cases[] = {
        {"SYN without a forwarder", kSYN, kRST | kACK},
        {"ACK", kACK, kRST},
        {"FIN ACK", kFIN | kACK, kRST},
        {"RST is never answered", kRST, std::nullopt},
        {"RST ACK is never answered", kRST | kACK, std::nullopt},
    };
    for (const auto& c : cases) {
        auto segment = syn(1234, 80);
        segment.flags = c.flags;
        segment.ackNumber = 777;
        b.link.injectInbound(kProtocolIPv4, tcpPacket(ip("192.0.2.2"), ip("203.0.113.80"), segment));
        const auto out = drain(b.link);
        if (!c.answer) {
            EXPECT_TRUE(out.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(out.size(), 1u) << c.name;
        const auto rst = parseTCP(out[0]);
        ASSERT_TRUE(rst) << c.name;
        EXPECT_EQ(rst->segment.flags, *c.answer) << c.name;
        if ((c.flags & kACK) != 0) {
            EXPECT_EQ(rst->segment.sequenceNumber, 777u) << c.name;
        }
    }
    EXPECT_EQ(b.stack.stats().tcpResetsSent, 3u);
}

// RFC 6528: for one tuple the ISN advances with a 4 µs clock; the secret
// (here from the seed, which also picks the ephemeral port) changes it all.
TEST(TCP, InitialSequenceNumbersFollowTheClockPerSecret) {
    auto firstSyn = [](uint64_t seed, Duration later) {
        StackOptions o;
        o.seed = seed;
        Pair pair(1500, {}, o);
        pair.clock.advance(later);
        auto endpoint = pair.vpn.connectTCP(at("198.51.100.9", 80));
        auto out = drain(pair.links.b);
        EXPECT_EQ(out.size(), 1u);
        const auto t = parseTCP(out.at(0));
        return std::pair{endpoint->id(), t->segment.sequenceNumber};
    };
    const auto [id, isn] = firstSyn(7, {});
    const auto [sameId, later] = firstSyn(7, std::chrono::milliseconds(4));
    const auto [otherId, other] = firstSyn(8, {});
    EXPECT_EQ(id, sameId);
    EXPECT_EQ(later - isn, 1000u);
    EXPECT_NE(id.localPort, otherId.localPort);
    EXPECT_NE(isn, other);
}

}  // namespace
}  // namespace zavo::netstack::test
