#include <gtest/gtest.h>

#include <set>

#include "harness.hpp"

namespace zavo::netstack::test {
namespace {

std::vector<uint8_t> readAll(udp::Endpoint& e, std::size_t max = 70000) {
    std::vector<uint8_t> out(max);
    const auto n = e.read(out);
    if (!n) return {};
    out.resize(*n);
    return out;
}

class UDPFamilies : public ::testing::TestWithParam<bool> {
protected:
    bool v6() const { return GetParam(); }
    FullAddress remote() const { return v6() ? at("2001:db8:1::7", 5353) : at("203.0.113.7", 5353); }
};

// The VPN side opens a flow to an arbitrary destination; the application
// side's forwarder answers as that destination, and replies come back to the
// connected endpoint. Then the forwarded endpoint sends on its own.
TEST_P(UDPFamilies, EchoThroughTheForwarderBothWays) {
    Pair pair;
    std::vector<FlowId> seen;
    std::shared_ptr<udp::Endpoint> forwarded;
    pair.app.setUDPForwarder([&](UDPForwarderRequest& request) {
        seen.push_back(request.id());
        forwarded = request.createEndpoint();
        ASSERT_TRUE(forwarded);
        EXPECT_EQ(forwarded->queued(), 1u);  // the datagram that made the request
        const auto first = readAll(*forwarded);
        EXPECT_TRUE(forwarded->send(first));
    });

    auto client = pair.vpn.connectUDP(remote());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->id().localAddress, v6() ? pair.vpnV6 : pair.vpnV4);
    EXPECT_GE(client->id().localPort, 49152);
    uint32_t events = 0;
    client->setObserver([&](uint32_t e) { events |= e; });
    ASSERT_TRUE(client->send(bytesOf("ping")));
    pair.pump();

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].local(), remote());
    EXPECT_EQ(seen[0].remote(), client->id().local());
    EXPECT_EQ(events, udp::event::kReadable);
    EXPECT_EQ(readAll(*client), bytesOf("ping"));

    // The flow now has an endpoint: no second forwarder call.
    ASSERT_TRUE(client->send(bytesOf("two")));
    ASSERT_TRUE(forwarded->send(bytesOf("from the far side")));
    pair.pump();
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(readAll(*forwarded), bytesOf("two"));
    EXPECT_EQ(readAll(*client), bytesOf("from the far side"));
    EXPECT_EQ(pair.app.udpEndpointCount(), 1u);

    // Dropping the last reference leaves the demultiplexer; the next datagram
    // is a new flow again.
    forwarded.reset();
    EXPECT_EQ(pair.app.udpEndpointCount(), 0u);
    ASSERT_TRUE(client->send(bytesOf("again")));
    pair.pump();
    EXPECT_EQ(seen.size(), 2u);
}

// Larger than the link MTU: IP fragments out, reassembled on the other side.
TEST_P(UDPFamilies, DatagramsAboveTheMTUAreFragmentedAndReassembled) {
    Pair pair(1280);
    std::vector<std::vector<uint8_t>> got;
    std::shared_ptr<udp::Endpoint> keep;
    pair.app.setUDPForwarder([&](UDPForwarderRequest& r) {
        keep = r.createEndpoint();
        got.push_back(readAll(*keep));
    });
    std::size_t packets = 0;
    pair.links.tap = [&](bool, Packet& p) {
        ++packets;
        EXPECT_LE(p.size(), 1280u);
        if ((p[0] >> 4) == 4) {
            EXPECT_FALSE(wire::IPv4Header::check(p)->dontFragment());
        } else {
            EXPECT_TRUE(wire::findUpperLayer(*wire::IPv6Header::check(p))->fragment);
        }
        return true;
    };
    auto client = pair.vpn.connectUDP(remote());
    const auto big = pattern(5000);
    ASSERT_TRUE(client->send(big));
    pair.pump();
    EXPECT_EQ(packets, v6() ? 5u : 4u);  // 5008 bytes in pieces of 1232 or 1256
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], big);
    EXPECT_EQ(pair.app.stats().reassemblyDropped, 0u);

    // One IP datagram is the limit.
    const std::size_t limit = v6() ? 65535 - 8 : 65535 - 20 - 8;
    EXPECT_FALSE(client->send(pattern(limit + 1)));
    EXPECT_TRUE(client->send(pattern(limit)));
}

INSTANTIATE_TEST_SUITE_P(Stack, UDPFamilies, ::testing::Values(false, true),
                         familyName);

TEST(UDP, ReceiveQueueIsBounded) {
    Pair pair;
    auto endpoint = pair.vpn.connectUDP(at("203.0.113.7", 53));
    const FullAddress peer = {ip("203.0.113.7"), 53};
    for (int i = 0; i < 300; ++i) {
        pair.links.a.queueOutbound(udpPacket(peer, endpoint->id().local(), pattern(10, static_cast<uint8_t>(i))));
    }
    pair.pump();
    EXPECT_EQ(endpoint->queued(), 256u);
    EXPECT_EQ(readAll(*endpoint), pattern(10, 0));  // the oldest first
    std::vector<uint8_t> small(3);
    EXPECT_EQ(endpoint->read(small), 3u);  // truncated, and gone
    const auto second = pattern(10, 1);
    EXPECT_EQ(small, std::vector<uint8_t>(second.begin(), second.begin() + 3));
    EXPECT_EQ(endpoint->queued(), 254u);
}

TEST(UDP, EphemeralPortsAreDistinctAndClosedEndpointsLeave) {
    Pair pair;
    std::vector<std::shared_ptr<udp::Endpoint>> endpoints;
    std::set<uint16_t> ports;
    for (int i = 0; i < 200; ++i) {
        endpoints.push_back(pair.vpn.connectUDP(at("203.0.113.7", 53)));
        ASSERT_TRUE(endpoints.back());
        ports.insert(endpoints.back()->id().localPort);
    }
    EXPECT_EQ(ports.size(), 200u);
    EXPECT_EQ(pair.vpn.udpEndpointCount(), 200u);
    endpoints[0]->close();
    EXPECT_TRUE(endpoints[0]->closed());
    EXPECT_FALSE(endpoints[0]->send(bytesOf("x")));
    EXPECT_EQ(pair.vpn.udpEndpointCount(), 199u);
}

TEST(UDP, ChecksumRules) {
    Pair pair;
    auto endpoint4 = pair.vpn.connectUDP(at("203.0.113.7", 53));
    auto endpoint6 = pair.vpn.connectUDP(at("2001:db8:1::7", 53));
    // A zero checksum means "not computed": fine over IPv4, refused over IPv6.
    auto zeroed = [](Packet p) {
        const std::size_t at = (p[0] >> 4) == 4 ? 20 + 6 : 40 + 6;
        p[at] = 0;
        p[at + 1] = 0;
        return p;
    };
    pair.links.a.queueOutbound(zeroed(udpPacket(at("203.0.113.7", 53), endpoint4->id().local(), bytesOf("v4"))));
    pair.links.a.queueOutbound(zeroed(udpPacket(at("2001:db8:1::7", 53), endpoint6->id().local(), bytesOf("v6"))));
    pair.pump();
    EXPECT_EQ(readAll(*endpoint4), bytesOf("v4"));
    EXPECT_EQ(endpoint6->queued(), 0u);
    EXPECT_EQ(pair.vpn.stats().malformed, 1u);
}

TEST(UDP, WithoutAForwarderUnknownFlowsAreDroppedAndCounted) {
    Pair pair;
    pair.links.b.queueOutbound(udpPacket({pair.vpnV4, 4000}, at("203.0.113.7", 53), bytesOf("q")));
    pair.pump();
    EXPECT_EQ(pair.app.stats().udpNoEndpoint, 1u);
    // A forwarder that declines counts the same way.
    pair.app.setUDPForwarder([](UDPForwarderRequest&) {});
    pair.links.b.queueOutbound(udpPacket({pair.vpnV4, 4000}, at("203.0.113.7", 53), bytesOf("q")));
    pair.pump();
    EXPECT_EQ(pair.app.stats().udpNoEndpoint, 2u);
    EXPECT_EQ(pair.app.udpEndpointCount(), 0u);
}

// A forwarded endpoint answers as the dialled destination only when the NIC
// may spoof.
TEST(UDP, WithoutSpoofingOnlyOwnAddressesSend) {
    Pair pair;
    pair.app.setSpoofing(1, false);
    std::shared_ptr<udp::Endpoint> forwarded;
    pair.app.setUDPForwarder([&](UDPForwarderRequest& r) { forwarded = r.createEndpoint(); });
    auto client = pair.vpn.connectUDP(at("203.0.113.7", 9));
    client->send(bytesOf("x"));
    pair.pump();
    ASSERT_TRUE(forwarded);
    EXPECT_FALSE(forwarded->send(bytesOf("y")));
    EXPECT_EQ(pair.links.a.outboundQueued(), 0u);
}

}  // namespace
}  // namespace zavo::netstack::test
