// Timer sequences with a manual clock, cookies under load, and the whole
// obfuscation set between two devices.
#include <gtest/gtest.h>

#include <set>

#include "device_harness.hpp"
#include "zavo/awg/endian.hpp"
#include "zavo/awg/obfuscation.hpp"

using namespace zavo::awg;
using namespace zavo::awg::testing;
using namespace std::chrono_literals;

namespace {

// Instants at which `node` sent a datagram of `size` bytes.
struct Recorder {
    std::vector<Instant> times;
};

struct Lonely {
    Network net;
    Node& a = net.add("192.0.2.1:51820", 1);
    Node& b = net.add("192.0.2.2:51821", 2);
    std::vector<Instant> initiations;

    explicit Lonely(const std::string& extra = {}) {
        net.pair(a, "10.0.0.1/32", b, "10.0.0.2/32", extra);
        // b never answers.
        net.filter = [this](const Node& from, const Node&, std::vector<uint8_t>& bytes) {
            if (&from == &a && bytes.size() == kInitiationSize) initiations.push_back(net.clock.now());
            return &from != &a;
        };
    }
};

}  // namespace

TEST(DeviceTimers, GivesUpAfterTwentyInitiationsAndErasesKeysLater) {
    Lonely l;
    const Instant start = l.net.clock.now();
    l.a.device.handlePacket(ipv4Packet("10.0.0.1", "10.0.0.2", 10), l.a.out);
    l.net.pump();
    l.net.runFor(200s);
    ASSERT_EQ(l.initiations.size(), 20u);
    for (std::size_t i = 1; i < l.initiations.size(); ++i) {
        const auto gap = l.initiations[i] - l.initiations[i - 1];
        EXPECT_GE(gap, 5s);
        EXPECT_LE(gap, 5333ms);
    }
    // Given up: no more attempts; the key material goes 540 s after that.
    EXPECT_LT(l.initiations.back() - start, 110s);
    EXPECT_TRUE(l.a.device.nextDeadline().has_value());
    l.net.runFor(600s);
    EXPECT_FALSE(l.a.device.nextDeadline().has_value());
    EXPECT_EQ(l.initiations.size(), 20u);
}

TEST(DeviceTimers, OverriddenAttemptsAndTimeouts) {
    Lonely l("rekey_timeout=3-7\nmax_handshake_attempts=3\n");
    l.a.device.handlePacket(ipv4Packet("10.0.0.1", "10.0.0.2", 10), l.a.out);
    l.net.pump();
    l.net.runFor(100s);
    ASSERT_EQ(l.initiations.size(), 5u);
    for (std::size_t i = 1; i < l.initiations.size(); ++i) {
        const auto gap = l.initiations[i] - l.initiations[i - 1];
        EXPECT_GE(gap, 3s);
        EXPECT_LE(gap, 7333ms);
    }
}

TEST(DeviceTimers, SuppressesInitiationsWithinTheRekeyTimeout) {
    Lonely l;
    l.a.device.handlePacket(ipv4Packet("10.0.0.1", "10.0.0.2", 10), l.a.out);
    l.net.pump();
    l.net.clock.advance(1s);
    l.a.device.handlePacket(ipv4Packet("10.0.0.1", "10.0.0.2", 10), l.a.out);
    l.net.pump();
    EXPECT_EQ(l.initiations.size(), 1u);
}

TEST(DeviceTimers, KeepalivesAndRekeys) {
    Network net;
    Node& a = net.add("192.0.2.1:51820", 1);
    Node& b = net.add("192.0.2.2:51821", 2);
    net.pair(a, "10.0.0.1/32", b, "10.0.0.2/32");
    std::vector<std::pair<const Node*, std::size_t>> log;  // who sent what size, after the setup
    bool recording = false;
    net.filter = [&](const Node& from, const Node&, std::vector<uint8_t>& bytes) {
        if (recording) log.emplace_back(&from, bytes.size());
        return true;
    };
    a.device.handlePacket(ipv4Packet("10.0.0.1", "10.0.0.2", 10), a.out);
    net.pump();
    ASSERT_EQ(b.delivered.size(), 1u);

    // b received data and sends nothing back: one keepalive from b 10 s later.
    recording = true;
    net.runFor(10s + 100ms);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].first, &b);
    EXPECT_EQ(log[0].second, kMinTransportSize);
    // That keepalive counts as hearing from b: a starts no new handshake.
    log.clear();
    net.runFor(10s);
    EXPECT_TRUE(log.empty());

    // a sends data and hears nothing back: a new handshake 15 s + jitter later.
    net.filter = [&](const Node& from, const Node&, std::vector<uint8_t>& bytes) {
        if (recording) log.emplace_back(&from, bytes.size());
        return &from != &b;
    };
    const Instant sentAt = net.clock.now();
    a.device.handlePacket(ipv4Packet("10.0.0.1", "10.0.0.2", 10), a.out);
    net.pump();
    log.clear();
    std::optional<Instant> initiationAt;
    net.filter = [&](const Node& from, const Node&, std::vector<uint8_t>& bytes) {
        if (&from == &a && bytes.size() == kInitiationSize && !initiationAt) initiationAt = net.clock.now();
        return &from != &b;
    };
    net.runFor(16s);
    ASSERT_TRUE(initiationAt);
    EXPECT_GE(*initiationAt - sentAt, 15s);
    EXPECT_LE(*initiationAt - sentAt, 15333ms);
    net.filter = [&](const Node& from, const Node&, std::vector<uint8_t>& bytes) {
        if (recording) log.emplace_back(&from, bytes.size());
        return true;
    };
    net.runFor(6s);  // the retry gets through

    // A keypair older than 120 s on the initiator: the next data packet
    // triggers an initiation right after it.
    log.clear();
    net.runFor(130s);
    log.clear();
    a.device.handlePacket(ipv4Packet("10.0.0.1", "10.0.0.2", 10), a.out);
    net.pump();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].first, &a);
    EXPECT_EQ(log[0].second, 32u + 32u);
    EXPECT_EQ(log[1].second, kInitiationSize);

    // Keys older than 180 s are not used: a packet waits for a new handshake.
    log.clear();
    net.filter = [&](const Node& from, const Node&, std::vector<uint8_t>& bytes) {
        log.emplace_back(&from, bytes.size());
        return false;  // the network goes silent
    };
    net.runFor(200s);
    log.clear();
    const auto deliveredBefore = b.delivered.size();
    a.device.handlePacket(ipv4Packet("10.0.0.1", "10.0.0.2", 10), a.out);
    net.pump();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].second, kInitiationSize);
    EXPECT_EQ(b.delivered.size(), deliveredBefore);
}

TEST(DeviceTimers, PersistentKeepalive) {
    for (const char* interval : {"25", "22-30"}) {
        Network net;
        Node& a = net.add("192.0.2.1:51820", 1);
        Node& b = net.add("192.0.2.2:51821", 2);
        std::vector<Instant> keepalives;
        net.filter = [&](const Node& from, const Node&, std::vector<uint8_t>& bytes) {
            if (&from == &a && bytes.size() == kMinTransportSize) keepalives.push_back(net.clock.now());
            return true;
        };
        // Persistent keepalive on: the device sends a keepalive (so a handshake) when it comes up.
        net.pair(a, "10.0.0.1/32", b, "10.0.0.2/32", {},
                 "persistent_keepalive_interval=" + std::string(interval) + "\n");
        net.pump();
        ASSERT_EQ(keepalives.size(), 1u);
        net.runFor(110s);  // stays clear of the 120 s rekey
        ASSERT_GE(keepalives.size(), 4u) << interval;
        for (std::size_t i = 1; i < keepalives.size(); ++i) {
            const auto gap = keepalives[i] - keepalives[i - 1];
            if (std::string(interval) == "25") {
                EXPECT_EQ(gap, 25s) << i;
            } else {
                EXPECT_GE(gap, 22s) << i;
                EXPECT_LE(gap, 30s) << i;
            }
        }
    }
}

TEST(DeviceCookies, UnderLoadTheResponderAsksForACookie) {
    for (bool disableCookies : {false, true}) {
        Network net;
        Node& a = net.add("192.0.2.1:51820", 1);
        Node& b = net.add("192.0.2.2:51821", 2);
        net.pair(a, "10.0.0.1/32", b, "10.0.0.2/32", "s3=8\n" + std::string(disableCookies ? "disable_cookies=true\n" : ""));
        b.device.forceUnderLoad(true);
        std::vector<std::size_t> fromB;
        net.filter = [&](const Node& from, const Node&, std::vector<uint8_t>& bytes) {
            if (&from == &b) fromB.push_back(bytes.size());
            return true;
        };
        a.device.handlePacket(ipv4Packet("10.0.0.1", "10.0.0.2", 10), a.out);
        net.pump();
        if (disableCookies) {
            EXPECT_TRUE(fromB.empty());
            continue;
        }
        // The first initiation gets a 64 + s3 byte cookie reply and nothing else.
        ASSERT_EQ(fromB.size(), 1u);
        EXPECT_EQ(fromB[0], 72u);
        EXPECT_TRUE(b.delivered.empty());
        // The cookie does not trigger a retry by itself; the retransmission
        // carries mac2 and gets through.
        net.runFor(6s);
        ASSERT_EQ(b.delivered.size(), 1u);
        EXPECT_EQ(b.device.counters().cookieRepliesSent, 1u);
    }
}

TEST(DeviceObfuscation, EveryParameterOnBothEnds) {
    const std::string awg =
        "jc=3\njmin=40\njmax=70\ns1=15\ns2=18\ns3=20\ns4=25\nh1=123456-123500\nh2=67543-67550\n"
        "h3=123123-123200\nh4=32345-32350\ni1=<b 0xc0ffee><r 8><t>\ni2=<rc 5>\ni3=<rd 4><dz 2>\n"
        "i5=<b 0x01>\nheader_protection_key=" +
        std::string(64, '7') + "\ncontent_padding_addition=3-9\nrandom_trailers=true\n";
    Network net;
    Node& a = net.add("192.0.2.1:51820", 1);
    Node& b = net.add("192.0.2.2:51821", 2);
    net.pair(a, "10.0.0.1/32", b, "10.0.0.2/32", awg);
    std::vector<std::vector<uint8_t>> wire;
    net.filter = [&](const Node&, const Node&, std::vector<uint8_t>& bytes) {
        wire.push_back(bytes);
        return true;
    };
    a.device.handlePacket(ipv4Packet("10.0.0.1", "10.0.0.2", 100), a.out);
    net.pump();
    for (int i = 0; i < 50; ++i) {
        b.device.handlePacket(ipv4Packet("10.0.0.2", "10.0.0.1", 10 + i * 20), b.out);
        a.device.handlePacket(ipv4Packet("10.0.0.1", "10.0.0.2", 10 + i * 20), a.out);
        net.pump();
    }
    EXPECT_EQ(b.delivered.size(), 51u);
    EXPECT_EQ(a.delivered.size(), 50u);

    // The burst: i1, i2, i3, i5 (i4 unset), three junk datagrams, then the initiation.
    ASSERT_GE(wire.size(), 8u);
    EXPECT_EQ(wire[0].size(), 3u + 8 + 4);
    EXPECT_EQ(wire[0][0], 0xc0);
    EXPECT_EQ(wire[1].size(), 5u);
    EXPECT_EQ(wire[2].size(), 6u);
    EXPECT_EQ(wire[3].size(), 1u);
    for (int j = 4; j < 7; ++j) {
        EXPECT_GE(wire[j].size(), 40u);
        EXPECT_LT(wire[j].size(), 70u);
    }
    EXPECT_GE(wire[7].size(), 15u + kInitiationSize);
    // No plain type bytes on the wire: every handshake and transport header
    // is hidden (a stray match has probability about 2^-30 per datagram).
    for (std::size_t j = 7; j < wire.size(); ++j) {
        const auto& d = wire[j];
        const bool plainTransport = d.size() > 29 && loadLE32(d.data() + 25) >= 32345 && loadLE32(d.data() + 25) <= 32350;
        EXPECT_FALSE(plainTransport) << j;
    }

    // A device without the obfuscation settings does not understand a word.
    Network mismatch;
    Node& c = mismatch.add("192.0.2.1:51820", 1);
    Node& d = mismatch.add("192.0.2.2:51821", 2);
    mismatch.pair(c, "10.0.0.1/32", d, "10.0.0.2/32");
    Outbox out;
    ASSERT_TRUE(c.device.set(awg, out).ok());
    c.device.handlePacket(ipv4Packet("10.0.0.1", "10.0.0.2", 10), c.out);
    mismatch.pump();
    EXPECT_TRUE(d.delivered.empty());
    EXPECT_GT(d.device.counters().droppedDatagrams, 0u);
}
