/*
 * Tests a stack from the outside: packets go in through its link, and the outcome is read from its
 * counters, the flows its forwarders saw and the packets queued outbound. The input tests give a
 * Host with fixed addresses one packet at a time, while the output tests set up NICs, addresses
 * and routes by hand and connect from the stack itself. Local delivery needs advance() between
 * sending and receiving, and the shutdown test joins two stacks in a Pair whose traffic moves when
 * it is pumped. Time comes from a manual clock wherever a test depends on it.
 */
#include <gtest/gtest.h>

#include <map>

#include "harness.hpp"

namespace zavo::netstack::test {
namespace {

// An address-owning stack with ICMP on and a UDP forwarder that records.
struct Host {
    // The forwarder captures `this`, so a Host must stay where it was built. Each UDP flow adds
    // one entry to `forwarded` and one to `endpoints`, so equal indexes belong to the same flow.
    explicit Host(StackOptions o = {}) : link(1024, 1500), stack(prepare(o)) {
        stack.createNIC(1, link);
        stack.addAddress(1, ip("192.0.2.2"), 32);
        stack.addAddress(1, ip("2001:db8::2"), 128);
        stack.setRouteTable(defaultRoutes());
        stack.setUDPForwarder([this](UDPForwarderRequest& r) {
            forwarded.push_back(r.id());
            endpoints.push_back(r.createEndpoint());
        });
    }
    // Called while `stack` is being initialized, so it may touch only members declared earlier,
    // here the clock. The clock and ICMP settings override the caller's; the other options pass
    // through.
    StackOptions prepare(StackOptions o) {
        o.clock = &clock;
        o.icmp = true;
        return o;
    }

    // Clock and link come before the stack so that they outlive it; the recorded endpoints come
    // after it and are released first.
    ManualClock clock;
    LinkEndpoint link;
    Stack stack;
    std::vector<FlowId> forwarded;
    std::vector<std::shared_ptr<udp::Endpoint>> endpoints;
};

// Flattening the counters into a named map lets a test compare all ten at once and print the names
// on a mismatch. A new counter takes part in the comparison only once it has an entry here.
std::map<std::string, uint64_t> counters(const StackStats& s) {
    return {{"malformed", s.malformed},
            {"unknownProtocol", s.unknownProtocol},
            {"notForUs", s.notForUs},
            {"noRoute", s.noRoute},
            {"linkDropped", s.linkDropped},
            {"reassemblyDropped", s.reassemblyDropped},
            {"tcpResetsSent", s.tcpResetsSent},
            {"tcpForwarderIgnored", s.tcpForwarderIgnored},
            {"udpNoEndpoint", s.udpNoEndpoint},
            {"icmpEchoReplies", s.icmpEchoReplies}};
}

// Works on a copy, so the base packet can serve many cases. Checksums are not recomputed after the
// change.
Packet with(Packet p, std::size_t at, uint8_t value) {
    p.at(at) = value;
    return p;
}

// The length fields keep their old values, so a shortened packet claims more bytes than its buffer
// holds.
Packet cut(Packet p, std::size_t size) {
    p.resize(size);
    return p;
}

TEST(StackInput, RefusedPacketsAreCountedAndGoNoFurther) {
    const Packet udp4 = udpPacket(at("198.51.100.1", 4000), at("192.0.2.2", 53), bytesOf("query"));
    const Packet udp6 = udpPacket(at("2001:db8:5::1", 4000), at("2001:db8::2", 53), bytesOf("query"));
    const Packet tcp4 = tcpPacket(ip("198.51.100.1"), ip("192.0.2.2"), syn(4000, 80));
    const Packet ping4 = echoRequest(ip("198.51.100.1"), ip("192.0.2.2"), 1, 1, bytesOf("abc"));
    const Packet ping6 = echoRequest(ip("2001:db8:5::1"), ip("2001:db8::2"), 1, 1, bytesOf("abc"));
    auto tcpOptions = [] {
        // Without options the TCP header is the bare 20 bytes, which gives the cases below known
        // offsets.
        auto t = syn(4000, 80);
        t.options = {};
        t.payload = {};
        return t;
    };
    // A TCP header claiming 24 bytes whose option is a 4-byte MSS cut short.
    Packet badOption = [&] {
        auto t = tcpOptions();
        t.options.maxSegmentSize = 1460;
        Packet p = tcpPacket(ip("198.51.100.1"), ip("192.0.2.2"), t);
        // The IPv4 header takes 20 bytes and the fixed TCP header another 20, so the option starts
        // at byte 40 with its kind and byte 41 is its length. A length of 9 would end at TCP byte
        // 29, while the header ends at 24.
        p.at(20 + 21) = 9;  // MSS length 9: past the header
        return p;
    }();

    struct Case {
        const char* name;
        uint16_t protocol;
        Packet packet;
        // Must be one of the keys in counters(); a misspelt name would add an entry to the
        // expected map and fail the case.
        const char* counter;
    };
    // Offsets count from the start of the IP header. In IPv4, byte 0 holds version and header
    // length in words (0x44 is 4 words, 16 bytes) and byte 4 belongs to the identification. UDP
    // starts at 20, so byte 25 is the low half of its length, raised from 13 to 255, and byte 28
    // is the first data byte. Byte 32 is the TCP data offset, 20 + 12. In IPv6, byte 6 is the next
    // header. In the ping cases, 8 header bytes plus 1 reach the second data byte.
    const Case cases[] = {
        {"IPv4 shorter than a header", kProtocolIPv4, cut(udp4, 19), "malformed"},
        {"IPv4 header checksum", kProtocolIPv4, with(udp4, 4, 0x99), "malformed"},
        {"IPv4 header length 16", kProtocolIPv4, with(udp4, 0, 0x44), "malformed"},
        {"IPv4 total length past the buffer", kProtocolIPv4, cut(udp4, udp4.size() - 1), "malformed"},
        {"IPv4 version 5", kProtocolIPv4, with(udp4, 0, 0x55), "malformed"},
        {"IPv6 bytes on an IPv4 link protocol", kProtocolIPv4, udp6, "malformed"},
        {"IPv4 bytes on an IPv6 link protocol", kProtocolIPv6, udp4, "malformed"},
        {"UDP checksum", kProtocolIPv4, with(udp4, 28, 'Q'), "malformed"},
        {"UDP length past the datagram", kProtocolIPv4, with(udp4, 25, 0xff), "malformed"},
        {"UDP to port 0", kProtocolIPv4, udpPacket(at("198.51.100.1", 4000), at("192.0.2.2", 0), {}), "malformed"},
        {"TCP checksum", kProtocolIPv4, with(tcp4, 20 + 4, 0x77), "malformed"},
        {"TCP data offset 4", kProtocolIPv4, with(tcpPacket(ip("198.51.100.1"), ip("192.0.2.2"), tcpOptions()), 32, 0x40),
         "malformed"},
        {"TCP option past the header", kProtocolIPv4, badOption, "malformed"},
        {"IPv6 payload length past the buffer", kProtocolIPv6, cut(udp6, udp6.size() - 1), "malformed"},
        {"IPv6 extension header cut short", kProtocolIPv6,
         [] {
             // An extension header takes at least 8 bytes, so a 4-byte payload cannot hold the
             // routing header that the IPv6 header announces.
             Packet p = ipPacket(ip("2001:db8:5::1"), ip("2001:db8::2"), wire::ipproto::kRouting, 4,
                                 [](wire::MutableBytes, const wire::PseudoHeader&) {});
             return p;
         }(),
         "malformed"},
        {"ICMPv4 checksum", kProtocolIPv4, with(ping4, 20 + 9, 0x42), "malformed"},
        {"ICMPv6 checksum", kProtocolIPv6, with(ping6, 40 + 9, 0x42), "malformed"},
        {"ICMP shorter than 8", kProtocolIPv4,
         ipPacket(ip("198.51.100.1"), ip("192.0.2.2"), wire::ipproto::kICMP, 4,
                  [](wire::MutableBytes, const wire::PseudoHeader&) {}),
         "malformed"},
        {"ARP link protocol", 0x0806, udp4, "unknownProtocol"},
        {"GRE", kProtocolIPv4,
         ipPacket(ip("198.51.100.1"), ip("192.0.2.2"), 47, 8, [](wire::MutableBytes, const wire::PseudoHeader&) {}),
         "unknownProtocol"},
        {"ESP over IPv6", kProtocolIPv6, with(udp6, 6, wire::ipproto::kESP), "unknownProtocol"},
        {"not our address", kProtocolIPv4, udpPacket(at("198.51.100.1", 4000), at("192.0.2.99", 53), bytesOf("q")),
         "notForUs"},
        {"not our IPv6 address", kProtocolIPv6,
         udpPacket(at("2001:db8:5::1", 4000), at("2001:db8::99", 53), bytesOf("q")), "notForUs"},
    };
    for (const auto& c : cases) {
        // A new Host per case starts all counters at zero and leaves no state behind from the
        // previous packet.
        Host h;
        h.link.injectInbound(c.protocol, c.packet);
        // Starting from all zeros, one counter is set to 1, so the comparison also proves that the
        // other nine did not move.
        auto expected = counters({});
        expected[c.counter] = 1;
        EXPECT_EQ(counters(h.stack.stats()), expected) << c.name;
        EXPECT_TRUE(h.forwarded.empty()) << c.name;
        // A refused packet gets no answer on the link either, neither an ICMP message nor a TCP
        // reset.
        EXPECT_EQ(h.link.outboundQueued(), 0u) << c.name;
    }
}

TEST(StackInput, EchoRequestsToOurAddressesAreAnswered) {
    for (const bool v6 : {false, true}) {
        Host h;
        const Address peer = v6 ? ip("2001:db8:5::1") : ip("198.51.100.1");
        const Address us = v6 ? ip("2001:db8::2") : ip("192.0.2.2");
        h.link.injectInbound(v6 ? kProtocolIPv6 : kProtocolIPv4, echoRequest(peer, us, 0x4242, 7, pattern(100)));
        // No advance() is needed: the reply is already queued when injectInbound() returns.
        const auto out = drain(h.link);
        ASSERT_EQ(out.size(), 1u) << v6;
        Address s, d;
        wire::Bytes message;
        if (v6) {
            const auto header = wire::IPv6Header::check(out[0]);
            ASSERT_TRUE(header);
            EXPECT_EQ(header->nextHeader(), wire::ipproto::kICMPv6);
            EXPECT_EQ(header->hopLimit(), 64);
            s = Address::fromV6(header->source());
            d = Address::fromV6(header->destination());
            message = header->payload();
        } else {
            const auto header = wire::IPv4Header::check(out[0]);
            ASSERT_TRUE(header && wire::IPv4Repr::parse(*header));
            EXPECT_EQ(header->protocol(), wire::ipproto::kICMP);
            EXPECT_EQ(header->ttl(), 64);
            s = Address::fromV4(header->source());
            d = Address::fromV4(header->destination());
            message = header->payload();
        }
        // The addresses must come back swapped, with the pinged address as the source.
        EXPECT_EQ(s, us);
        EXPECT_EQ(d, peer);
        const auto icmp = wire::ICMPHeader::check(message);
        ASSERT_TRUE(icmp);
        // The pseudo header is built from the addresses of the reply itself, because the ICMPv6
        // checksum covers them; the ICMPv4 checksum covers just the message.
        const auto echo = v6 ? wire::ICMPEchoRepr::parseV6(*icmp, pseudo(s, d)) : wire::ICMPEchoRepr::parseV4(*icmp);
        ASSERT_TRUE(echo) << "checksum must verify";
        EXPECT_TRUE(echo->reply);
        // Identifier, sequence number and data must return unchanged, as the sender uses them to
        // match a reply to its request.
        EXPECT_EQ(echo->identifier, 0x4242);
        EXPECT_EQ(echo->sequenceNumber, 7);
        EXPECT_EQ(std::vector<uint8_t>(echo->payload.begin(), echo->payload.end()), pattern(100));
        EXPECT_EQ(h.stack.stats().icmpEchoReplies, 1u);
    }
}

TEST(StackInput, EchoIsOffUnlessAskedForAndNeverForOthersAddresses) {
    // Options are left at their defaults here, since Host would turn ICMP on.
    StackOptions off;
    off.clock = nullptr;
    LinkEndpoint link(16, 1500);
    Stack quiet(off);
    quiet.createNIC(1, link);
    quiet.addAddress(1, ip("192.0.2.2"), 32);
    quiet.setRouteTable(defaultRoutes());
    link.injectInbound(kProtocolIPv4, echoRequest(ip("198.51.100.1"), ip("192.0.2.2"), 1, 1, {}));
    EXPECT_EQ(link.outboundQueued(), 0u);
    // With ICMP off, an echo request is counted like any other protocol the stack does not handle.
    EXPECT_EQ(quiet.stats().unknownProtocol, 1u);

    // A promiscuous NIC accepts the packet but does not answer for an
    // address the stack does not own.
    Host h;
    h.stack.setPromiscuousMode(1, true);
    h.link.injectInbound(kProtocolIPv4, echoRequest(ip("198.51.100.1"), ip("203.0.113.5"), 1, 1, {}));
    EXPECT_EQ(h.link.outboundQueued(), 0u);
    EXPECT_EQ(h.stack.stats().icmpEchoReplies, 0u);
}

TEST(StackOutput, LongestPrefixPicksTheNICAndNoRouteFails) {
    ManualClock clock;
    StackOptions o;
    o.clock = &clock;
    Stack stack(o);
    LinkEndpoint first(16, 1500), second(16, 1500);
    ASSERT_TRUE(stack.createNIC(1, first));
    ASSERT_TRUE(stack.createNIC(2, second));
    // NIC ids are unique, so a second NIC 2 is refused.
    EXPECT_FALSE(stack.createNIC(2, second));
    EXPECT_FALSE(stack.addAddress(1, ip("192.0.2.2"), 24));  // host addresses only
    EXPECT_FALSE(stack.addAddress(1, ip("2001:db8::2"), 64));
    // NIC 3 was never created, so it cannot take an address.
    EXPECT_FALSE(stack.addAddress(3, ip("192.0.2.2"), 32));
    ASSERT_TRUE(stack.addAddress(1, ip("192.0.2.2"), 32));
    ASSERT_TRUE(stack.addAddress(2, ip("192.0.2.3"), 32));

    // Addresses alone are not enough: with no route table set, both connects fail and each adds
    // one to noRoute.
    EXPECT_FALSE(stack.connectUDP(at("198.51.100.9", 53)));
    EXPECT_FALSE(stack.connectTCP(at("198.51.100.9", 80)));
    EXPECT_EQ(stack.stats().noRoute, 2u);

    stack.setRouteTable({Route{ip("0.0.0.0"), 0, 1}, Route{ip("198.51.100.0"), 24, 2}, Route{ip("198.51.100.8"), 29, 9}});
    auto near = stack.connectUDP(at("198.51.100.9", 53));
    auto far = stack.connectUDP(at("203.0.113.1", 53));
    ASSERT_TRUE(near && far);
    // The local address comes from the chosen NIC, so it shows which route won.
    EXPECT_EQ(near->id().localAddress, ip("192.0.2.3"));
    EXPECT_EQ(far->id().localAddress, ip("192.0.2.2"));
    ASSERT_TRUE(near->send(bytesOf("n")));
    ASSERT_TRUE(far->send(bytesOf("f")));
    // One datagram on each link proves that sending follows the same choice as connecting.
    EXPECT_EQ(drain(second).size(), 1u);
    EXPECT_EQ(drain(first).size(), 1u);
    // No IPv6 route, and no IPv6 address either.
    EXPECT_FALSE(stack.connectUDP(at("2001:db8:1::1", 53)));

    // Routes are consulted again on send, so emptying the table also stops an endpoint that is
    // already connected.
    stack.setRouteTable({});
    EXPECT_FALSE(near->send(bytesOf("n")));
    // Two connects before there were routes, the IPv6 connect and this last send make four.
    EXPECT_EQ(stack.stats().noRoute, 4u);
}

TEST(StackOutput, FullLinkQueueIsCounted) {
    // Room for two packets, and nothing reads the queue, so the third send is refused and reported
    // to the caller as well as counted.
    LinkEndpoint tiny(2, 1500);
    StackOptions o;
    Stack stack(o);
    stack.createNIC(1, tiny);
    stack.addAddress(1, ip("192.0.2.2"), 32);
    stack.setRouteTable(defaultRoutes());
    auto e = stack.connectUDP(at("198.51.100.9", 53));
    EXPECT_TRUE(e->send(bytesOf("1")));
    EXPECT_TRUE(e->send(bytesOf("2")));
    EXPECT_FALSE(e->send(bytesOf("3")));
    EXPECT_EQ(stack.stats().linkDropped, 1u);
}

// Packets to our own addresses stay inside and arrive on the next advance(),
// never synchronously inside the sender's call.
TEST(LocalDelivery, UDPAndTCPToOurOwnAddresses) {
    StackOptions o;
    // Off by default, as the plain Host at the end of this test shows.
    o.localDelivery = true;
    Host h(o);
    std::shared_ptr<tcp::Endpoint> server;
    h.stack.setTCPForwarder(8, [&](std::shared_ptr<TCPForwarderRequest> r) {
        server = r->createEndpoint();
        r->complete(false);
    });

    auto client = h.stack.connectUDP(at("192.0.2.2", 7000));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->id().localAddress, ip("192.0.2.2"));
    ASSERT_TRUE(client->send(bytesOf("self")));
    // The datagram is only queued at this point; the forwarder sees it during advance().
    EXPECT_TRUE(h.forwarded.empty());
    h.stack.advance();
    ASSERT_EQ(h.forwarded.size(), 1u);
    // Seen from the receiving side, the address the client connected to is the local one.
    EXPECT_EQ(h.forwarded[0].local(), at("192.0.2.2", 7000));
    ASSERT_TRUE(h.endpoints[0]->send(bytesOf("back")));
    h.stack.advance();
    std::vector<uint8_t> buffer(16);
    // The answer needed one more advance() to come back, and "back" is 4 bytes.
    ASSERT_EQ(client->read(buffer), 4u);

    // Source and destination are both our own address, so the reply is delivered inside too. The
    // count stays at 1 because an echo reply is not itself answered.
    h.link.injectInbound(kProtocolIPv6, echoRequest(ip("2001:db8::2"), ip("2001:db8::2"), 9, 9, {}));
    h.stack.advance();
    EXPECT_EQ(h.stack.stats().icmpEchoReplies, 1u);

    auto stream = h.stack.connectTCP(at("2001:db8::2", 8080));
    ASSERT_TRUE(stream);
    // Each handshake segment waits for the next advance(), so one call cannot finish the
    // connection. The loop covers 100 × 10 ms = 1 s of clock time.
    for (int i = 0; i < 100; ++i) {
        h.clock.advance(std::chrono::milliseconds(10));
        h.stack.advance();
    }
    ASSERT_TRUE(server);
    EXPECT_EQ(stream->state(), tcp::State::established);
    EXPECT_EQ(server->state(), tcp::State::established);
    // Covers the whole test so far: the datagrams, the echo reply and the TCP handshake all stayed
    // off the link.
    EXPECT_EQ(h.link.outboundQueued(), 0u);

    // Without local delivery the same datagram goes out on the link.
    Host plain;
    auto out = plain.stack.connectUDP(at("192.0.2.2", 7000));
    ASSERT_TRUE(out->send(bytesOf("self")));
    EXPECT_EQ(plain.link.outboundQueued(), 1u);
}

TEST(Lifecycle, CloseAbortsEndpointsDropsRequestsAndDetaches) {
    Pair pair;
    std::shared_ptr<tcp::Endpoint> server;
    std::shared_ptr<TCPForwarderRequest> pending;
    pair.app.setTCPForwarder(256, [&](std::shared_ptr<TCPForwarderRequest> r) {
        // The first connection is accepted; a later request is kept undecided so that the stack
        // closes while it is still open.
        if (!server) {
            server = r->createEndpoint();
        } else {
            pending = std::move(r);
        }
    });
    std::shared_ptr<udp::Endpoint> udpServer;
    pair.app.setUDPForwarder([&](UDPForwarderRequest& r) { udpServer = r.createEndpoint(); });
    auto client = pair.vpn.connectTCP(at("198.51.100.9", 443));
    // Settling here makes sure the first connection becomes `server` before the second SYN is
    // sent.
    pair.settle();
    auto second = pair.vpn.connectTCP(at("198.51.100.9", 444));
    auto datagrams = pair.vpn.connectUDP(at("198.51.100.9", 53));
    datagrams->send(bytesOf("q"));
    // Delivers the second SYN and the datagram, and leaves both link queues empty for the check
    // after close().
    pair.pump();
    ASSERT_TRUE(server && pending && udpServer);
    ASSERT_EQ(server->state(), tcp::State::established);

    uint32_t tcpEvents = 0, udpEvents = 0;
    // Observers are set only now, so the masks collect events from close() onwards and none from
    // the setup.
    server->setObserver([&](uint32_t e) { tcpEvents |= e; });
    udpServer->setObserver([&](uint32_t e) { udpEvents |= e; });
    pair.app.close();
    EXPECT_TRUE(pair.app.closed());
    EXPECT_NE(tcpEvents & tcp::event::kClosed, 0u);
    EXPECT_EQ(server->error(), tcp::Error::aborted);
    // The UDP endpoint must report exactly the closed event, whereas the TCP check above accepts
    // other bits beside it.
    EXPECT_EQ(udpEvents, udp::event::kClosed);
    EXPECT_TRUE(udpServer->closed());
    EXPECT_FALSE(udpServer->send(bytesOf("late")));
    // A request held past close() yields no endpoint, and completing it afterwards must have no
    // effect.
    EXPECT_FALSE(pending->createEndpoint());
    pending->complete(true);
    // The queue was empty before close(), so this shows that neither the aborted connection nor
    // the late complete(true) sent a packet.
    EXPECT_EQ(pair.links.a.outboundQueued(), 0u);  // nothing sent after close
    // The link no longer has a stack attached, so it refuses inbound packets.
    EXPECT_FALSE(pair.links.a.injectInbound(kProtocolIPv4, Packet(20)));
    EXPECT_EQ(pair.app.tcpEndpointCount(), 0u);
    EXPECT_EQ(pair.app.udpEndpointCount(), 0u);
    EXPECT_FALSE(pair.app.connectUDP(at("198.51.100.9", 53)));
    EXPECT_FALSE(pair.app.createNIC(5, pair.links.a));
    pair.app.close();  // idempotent
    // No timer may survive close(), otherwise a caller would keep waking up for a dead stack.
    EXPECT_FALSE(pair.app.nextDeadline());

    // A stack destroyed under live endpoints leaves them safely dead.
    auto stack = std::make_unique<Stack>(StackOptions{});
    // Declared after the stack pointer, the link would be destroyed before it; the explicit
    // reset() below ends the stack while the link still exists.
    LinkEndpoint link(16, 1500);
    stack->createNIC(1, link);
    stack->addAddress(1, ip("192.0.2.2"), 32);
    stack->setRouteTable(defaultRoutes());
    auto orphanUDP = stack->connectUDP(at("198.51.100.9", 53));
    auto orphanTCP = stack->connectTCP(at("198.51.100.9", 80));
    stack.reset();
    // The endpoints are held by shared pointers and outlive their stack. Sending must fail, the
    // TCP side reports an abort, and closing or releasing them must not reach for the stack that
    // is gone.
    EXPECT_FALSE(orphanUDP->send(bytesOf("x")));
    EXPECT_EQ(orphanTCP->error(), tcp::Error::aborted);
    orphanTCP->close();
    orphanUDP.reset();
}

}  // namespace
}  // namespace zavo::netstack::test
