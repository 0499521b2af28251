#include <gtest/gtest.h>

#include "harness.hpp"

namespace zavo::netstack::test {
namespace {

// One stack owning an address per family, with a UDP forwarder that records
// every datagram the stack hands up; fragments are injected on its link.
struct Receiver {
    explicit Receiver(StackOptions o = {}) : link(1024, 1500), stack(withClock(o)) {
        stack.createNIC(1, link);
        stack.addAddress(1, ip("192.0.2.2"), 32);
        stack.addAddress(1, ip("2001:db8::2"), 128);
        stack.setRouteTable(defaultRoutes());
        stack.setUDPForwarder([this](UDPForwarderRequest& r) {
            if (auto e = r.createEndpoint()) {
                std::vector<uint8_t> out(70000);
                out.resize(*e->read(out));
                received.push_back(out);
            }
        });
    }
    StackOptions withClock(StackOptions o) {
        o.clock = &clock;
        return o;
    }
    void inject(const Packet& p) { link.injectInbound(linkProtocol(p), p); }

    ManualClock clock;
    LinkEndpoint link;
    Stack stack;
    std::vector<std::vector<uint8_t>> received;
};

Packet datagram(bool v6, const std::vector<uint8_t>& payload, uint16_t sourcePort = 4000) {
    return v6 ? udpPacket(at("2001:db8:5::1", sourcePort), at("2001:db8::2", 53), payload)
              : udpPacket(at("198.51.100.1", sourcePort), at("192.0.2.2", 53), payload);
}

// 3008 bytes of UDP (header + 3000) in four pieces: 0-1000, 1000-2000,
// 2000-2400, 2400-3008.
const std::vector<Piece> kPieces = {{0, 1000, true}, {1000, 1000, true}, {2000, 400, true}, {2400, 608, false}};

struct OrderCase {
    const char* name;
    std::vector<std::size_t> order;  // indexes into kPieces; may repeat
    bool delivered;
    uint64_t dropped;
};

class Reassembly : public ::testing::TestWithParam<bool> {};

TEST_P(Reassembly, JoinsPiecesInAnyOrderAndRefusesOverlaps) {
    const bool v6 = GetParam();
    const auto payload = pattern(3000);
    const Packet whole = datagram(v6, payload);
    const OrderCase cases[] = {
        {"in order", {0, 1, 2, 3}, true, 0},
        {"reversed", {3, 2, 1, 0}, true, 0},
        {"first last", {1, 3, 2, 0}, true, 0},
        {"exact duplicate is only itself dropped", {0, 1, 1, 2, 3}, true, 1},
        {"missing piece", {0, 1, 3}, false, 0},
    };
    for (const auto& c : cases) {
        Receiver r;
        for (std::size_t i : c.order) r.inject(fragmentOf(whole, kPieces[i]));
        ASSERT_EQ(r.received.size(), c.delivered ? 1u : 0u) << c.name;
        if (c.delivered) {
            EXPECT_EQ(r.received[0], payload) << c.name;
        }
        EXPECT_EQ(r.stack.stats().reassemblyDropped, c.dropped) << c.name;
    }

    struct OverlapCase {
        const char* name;
        std::vector<Piece> pieces;
        uint64_t dropped;
    };
    const OverlapCase overlaps[] = {
        // Three pieces held plus the one that overlaps.
        {"overlaps the next", {{0, 1000, true}, {2000, 400, true}, {2400, 608, false}, {992, 1016, true}}, 4},
        {"overlaps the previous", {{0, 1000, true}, {992, 1008, true}}, 2},
        {"same offset, other length", {{0, 1000, true}, {0, 1008, true}}, 2},
        {"past the end the last piece set", {{1000, 1000, false}, {2000, 400, true}}, 2},
        {"two different ends", {{2400, 608, false}, {2000, 400, false}}, 2},
        {"middle piece not a multiple of 8", {{0, 1000, true}, {1000, 999, true}}, 2},
    };
    for (const auto& c : overlaps) {
        Receiver r;
        for (const auto& piece : c.pieces) r.inject(fragmentOf(whole, piece));
        // What is left of the datagram no longer completes it.
        for (const auto& piece : kPieces) r.inject(fragmentOf(whole, piece));
        EXPECT_EQ(r.stack.stats().reassemblyDropped, c.dropped) << c.name;
        EXPECT_EQ(r.received.size(), 1u) << c.name << ": the clean set after the drop is a new datagram";
    }
}

TEST_P(Reassembly, MemoryIsBoundedAndTimeOutsFreeIt) {
    const bool v6 = GetParam();
    StackOptions o;
    // Room for three 1000-byte pieces and their bookkeeping, or one whole
    // datagram of four pieces, not four 1000-byte pieces.
    o.reassemblyMemory = 3300;
    o.reassemblyTimeout = std::chrono::seconds(30);
    Receiver r(o);
    const auto a = datagram(v6, pattern(3000, 1), 4001);
    const auto b = datagram(v6, pattern(3000, 2), 4002);
    const auto c = datagram(v6, pattern(3000, 3), 4003);
    r.inject(fragmentOf(a, kPieces[0], 1));
    r.inject(fragmentOf(a, kPieces[1], 1));
    r.clock.advance(std::chrono::seconds(10));
    r.inject(fragmentOf(b, kPieces[0], 2));
    EXPECT_EQ(r.stack.stats().reassemblyDropped, 0u);
    r.inject(fragmentOf(c, kPieces[0], 3));  // no room for a new datagram
    EXPECT_EQ(r.stack.stats().reassemblyDropped, 1u);
    // No room for more of `b` either: it could no longer complete, so it goes.
    r.inject(fragmentOf(b, kPieces[1], 2));
    EXPECT_EQ(r.stack.stats().reassemblyDropped, 3u);

    // `a` times out 30 s after its first piece; then `c` fits.
    r.clock.advance(std::chrono::seconds(19));
    r.stack.advance();
    EXPECT_EQ(r.stack.stats().reassemblyDropped, 3u);
    r.clock.advance(std::chrono::seconds(1));
    r.stack.advance();
    EXPECT_EQ(r.stack.stats().reassemblyDropped, 5u);
    EXPECT_FALSE(r.stack.nextDeadline());
    for (const auto& piece : kPieces) r.inject(fragmentOf(c, piece, 3));
    EXPECT_EQ(r.stack.stats().reassemblyDropped, 5u);
    ASSERT_EQ(r.received.size(), 1u);
    EXPECT_EQ(r.received[0], pattern(3000, 3));
    EXPECT_FALSE(r.stack.nextDeadline());
}

TEST_P(Reassembly, SizeAndCountLimits) {
    const bool v6 = GetParam();
    const auto whole = datagram(v6, pattern(1000));
    {
        // A piece ending past the largest datagram the header can describe.
        Receiver r;
        const std::size_t limit = v6 ? 65535 : 65535 - 20;
        const auto ordinary = fragmentOf(whole, {0, 16, true});
        // Same bytes, re-pointed to an offset just under the limit.
        const Piece last{(limit - 8) / 8 * 8, 16, false};
        Packet p = fragmentOf(whole, {0, 16, false});
        if (v6) {
            wire::IPv6Fragment f{static_cast<uint16_t>(last.offset / 8), false, 77};
            f.emit(wire::MutableBytes(p).subspan(40), wire::ipproto::kUDP);
        } else {
            auto h = wire::IPv4Header::check(p);
            auto repr = *wire::IPv4Repr::parse(*h);
            repr.fragmentOffset = static_cast<uint16_t>(last.offset / 8);
            repr.emit(p);
        }
        r.inject(p);
        EXPECT_EQ(r.stack.stats().reassemblyDropped, 1u);
        r.inject(ordinary);
        EXPECT_EQ(r.stack.stats().reassemblyDropped, 1u);  // a new partial datagram, held
    }
    {
        // 65 pieces of 8 bytes: the 65th abandons the datagram.
        Receiver r;
        const auto big = datagram(v6, pattern(8 * 70 - 8));
        for (std::size_t i = 0; i < 65; ++i) r.inject(fragmentOf(big, {i * 8, 8, true}));
        EXPECT_EQ(r.stack.stats().reassemblyDropped, 65u);
    }
}

INSTANTIATE_TEST_SUITE_P(Stack, Reassembly, ::testing::Values(false, true),
                         familyName);

// An IPv6 fragment whose fragmentable part opens with a destination-options
// header: after reassembly the chain is walked again to reach UDP.
TEST(ReassemblyIPv6, ExtensionHeadersAfterTheFragmentHeader) {
    Receiver r;
    const auto payload = pattern(1500);
    wire::UDPRepr u{4000, 53, payload};
    const Address s = ip("2001:db8:5::1");
    const Address d = ip("2001:db8::2");
    // Destination options (8 bytes) + UDP, as one unfragmented packet first.
    Packet whole = ipPacket(s, d, wire::ipproto::kDestinationOptions, 8 + u.bufferLength(),
                            [&](wire::MutableBytes out, const wire::PseudoHeader& ph) {
                                const uint8_t options[8] = {wire::ipproto::kUDP, 0, 1, 4, 0, 0, 0, 0};
                                std::copy(std::begin(options), std::end(options), out.begin());
                                u.emit(out.subspan(8), ph);
                            });
    r.inject(fragmentOf(whole, {0, 800, true}));
    r.inject(fragmentOf(whole, {800, 8 + u.bufferLength() - 800, false}));
    ASSERT_EQ(r.received.size(), 1u);
    EXPECT_EQ(r.received[0], payload);
}

// An atomic fragment (offset 0, no more) is a whole datagram.
TEST(ReassemblyIPv6, AtomicFragmentIsDeliveredAsIs) {
    Receiver r;
    const auto whole = datagram(true, bytesOf("atomic"));
    r.inject(fragmentOf(whole, {0, 14, false}));
    ASSERT_EQ(r.received.size(), 1u);
    EXPECT_EQ(r.received[0], bytesOf("atomic"));
    EXPECT_FALSE(r.stack.nextDeadline());
}

}  // namespace
}  // namespace zavo::netstack::test
