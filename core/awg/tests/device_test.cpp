// The device end to end over an in-memory network.
#include "zavo/awg/device.hpp"

#include <gtest/gtest.h>

#include "device_harness.hpp"
#include "zavo/awg/endian.hpp"

using namespace zavo::awg;
using namespace zavo::awg::testing;
using namespace std::chrono_literals;

namespace {

// Two joined nodes for the tests below. `net` must come first, because the initialisers of `a` and
// `b` call it.
struct Pair {
    Network net;
    Node& a = net.add("192.0.2.1:51820", 1);
    Node& b = net.add("192.0.2.2:51821", 2);
    void join(const std::string& extra = {}, const std::string& aPeerExtra = {}) {
        net.pair(a, "10.0.0.1/32", b, "10.0.0.2/32", extra, aPeerExtra);
    }
    // Pumps until the network is quiet, so a handshake started by the packet, its answer and any
    // queued data have been exchanged on return. The clock does not move.
    void send(Node& from, const std::vector<uint8_t>& packet) {
        from.device.handlePacket(packet, from.out);
        net.pump();
    }
};

}  // namespace

TEST(Device, HandshakeThenDataBothWays) {
    Pair p;
    p.join();
    const auto ping = ipv4Packet("10.0.0.1", "10.0.0.2", 60);
    // There is no session yet, so this one packet has to start the handshake, wait in the queue
    // and go out once the response arrives.
    p.send(p.a, ping);
    ASSERT_EQ(p.b.delivered.size(), 1u);
    EXPECT_EQ(p.b.delivered[0], ping);

    const auto pong = ipv4Packet("10.0.0.2", "10.0.0.1", 1200, 0xCD);
    p.send(p.b, pong);
    ASSERT_EQ(p.a.delivered.size(), 1u);
    EXPECT_EQ(p.a.delivered[0], pong);

    const std::string got = p.a.device.get();
    EXPECT_EQ(getValue(got, "public_key"), toHex32(p.b.publicKey));
    EXPECT_EQ(getValue(got, "endpoint"), "192.0.2.2:51821");
    // No time passes in this test, as pump leaves the clock alone, so the handshake time is exact.
    EXPECT_EQ(getValue(got, "last_handshake_time_sec"), std::to_string(1700000000 + 3600));
    EXPECT_NE(getValue(got, "rx_bytes"), "0");
    EXPECT_EQ(getValue(got, "allowed_ip"), "10.0.0.2/32");
    // Initiation 148 + data (80 padded to 80) + 32 transport overhead.
    EXPECT_EQ(getValue(got, "tx_bytes"), std::to_string(148 + 80 + 32));
    // b has received the same 260 bytes, so nothing else travelled from a to b.
    EXPECT_EQ(getValue(p.b.device.get(), "rx_bytes"), std::to_string(148 + 80 + 32));
}

TEST(Device, DropsWhatDoesNotBelong) {
    Pair p;
    p.join();
    p.send(p.a, ipv4Packet("10.0.0.1", "10.0.0.2", 10));
    ASSERT_EQ(p.b.delivered.size(), 1u);

    // No route: dropped before anything is sent.
    const auto sentBefore = p.a.sent.size();
    p.send(p.a, ipv4Packet("10.0.0.1", "203.0.113.9", 10));
    EXPECT_EQ(p.a.sent.size(), sentBefore);

    // A spoofed inner source that is not b's is not delivered at a.
    p.send(p.b, ipv4Packet("10.9.9.9", "10.0.0.1", 10));
    EXPECT_TRUE(p.a.delivered.empty());

    // Replays, truncations, bit flips and garbage change nothing.
    const auto lastData = p.b.sent.back();
    for (int i = 0; i < 3; ++i) {
        // Each round passes a fresh copy, so whatever handling does to the buffer cannot affect
        // the next round.
        auto copy = lastData;
        p.a.device.handleDatagram(copy, p.b.self, p.a.out);
    }
    TestRandom noise(99);
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> junk(noise.uniform(200));
        noise.fill(junk);
        // Every third non-empty buffer starts with a byte from 1 to 4, the WireGuard message
        // types, so that some noise gets beyond a check of the type.
        if (!junk.empty() && i % 3 == 0) junk[0] = static_cast<uint8_t>(1 + noise.uniform(4));
        p.a.device.handleDatagram(junk, p.b.self, p.a.out);
    }
    auto flipped = lastData;
    // The last byte is part of the authentication tag.
    flipped[flipped.size() - 1] ^= 1;
    p.a.device.handleDatagram(flipped, p.b.self, p.a.out);
    // Sends on whatever the noise made a produce, so that the checks below see the final state.
    p.net.pump();
    EXPECT_TRUE(p.a.delivered.empty());
    EXPECT_EQ(getValue(p.a.device.get(), "endpoint"), "192.0.2.2:51821");

    // A genuine packet must still get through, which shows that the rejected input did not disturb
    // the session.
    p.send(p.b, ipv4Packet("10.0.0.2", "10.0.0.1", 10));
    EXPECT_EQ(p.a.delivered.size(), 1u);
}

TEST(Device, ResponderWaitsForKeyConfirmation) {
    Pair p;
    p.join();
    // Drop a's keepalive that confirms the key: b must not send on the new keys.
    int transportFromA = 0;
    p.net.filter = [&](const Node& from, const Node&, std::vector<uint8_t>& bytes) {
        // A datagram of 32 bytes with type 4 is a keepalive: a 16-byte header and a 16-byte tag
        // with nothing between them. The counter drops just the first one from a and lets later
        // ones pass.
        if (&from == &p.a && bytes.size() == 32 && bytes[0] == 4) return ++transportFromA > 1;
        return true;
    };
    // Starting the handshake without data makes a confirm the keys with a keepalive, which is the
    // datagram the filter drops.
    p.a.device.sendHandshakeInitiation(p.b.publicKey, p.a.out);
    p.net.pump();
    // Taken after b has sent its response, so any further datagram from b would raise the count.
    const auto bSent = p.b.sent.size();
    const auto pong = ipv4Packet("10.0.0.2", "10.0.0.1", 10);
    p.send(p.b, pong);
    // b cannot use the unconfirmed keys and has just sent a response, so it
    // queues the packet without a handshake of its own.
    EXPECT_EQ(p.b.sent.size(), bSent);
    EXPECT_TRUE(p.a.delivered.empty());

    // a's next packet confirms the keys; b then flushes its queue.
    p.send(p.a, ipv4Packet("10.0.0.1", "10.0.0.2", 10));
    EXPECT_EQ(p.b.delivered.size(), 1u);
    ASSERT_EQ(p.a.delivered.size(), 1u);
    EXPECT_EQ(p.a.delivered[0], pong);
}

TEST(Device, ConfigurationProtocolTable) {
    struct Case {
        const char* name;
        std::string body;
        int errnoValue;
        std::vector<std::pair<std::string, std::string>> expect;  // key, value ("" = absent)
    };
    // Seed 9 stands for a foreign peer, while seed 1 is the device's own key in every case.
    const std::string peerKey = toHex32(keyFromSeed(9));
    std::string ownPublic;
    {
        PublicKey pub;
        publicKeyFor(keyFromSeed(1), pub);
        ownPublic = toHex32(pub);
    }
    // Applied before each case, so a body under test is always a second configuration on a device
    // that has its private key.
    const std::string base = "private_key=" + toHex32(keyFromSeed(1)) + "\n";
    const std::vector<Case> cases = {
        {"overlapping headers", "h1=10-20\nh2=15-30\n", kErrnoInvalid, {{"h1", "1"}, {"h2", "2"}}},
        {"inverted range", "h1=20-10\n", kErrnoInvalid, {}},
        {"empty range", "h1=\n", kErrnoInvalid, {}},
        {"two dashes", "h1=1-2-3\n", kErrnoInvalid, {}},
        {"padding too large", "s1=65536\n", kErrnoInvalid, {}},
        {"protection needs s >= 12",
         "header_protection_key=" + std::string(64, '1') + "\ns1=12\ns2=12\ns3=12\ns4=11\n", kErrnoInvalid,
         {{"header_protection_key", ""}, {"s1", ""}}},
        {"device key in peer section", "public_key=" + peerKey + "\njc=3\n", kErrnoInvalid, {{"public_key", ""}}},
        {"replace_peers takes only true", "replace_peers=1\n", kErrnoInvalid, {}},
        {"booleans", "random_trailers=T\n", kErrnoOK, {{"random_trailers", "1"}}},
        {"update_only on an unknown peer", "public_key=" + peerKey + "\nupdate_only=true\n", kErrnoOK,
         {{"public_key", ""}}},
        {"own public key is ignored", "public_key=" + ownPublic + "\nallowed_ip=0.0.0.0/0\n", kErrnoOK,
         {{"public_key", ""}}},
        {"allowed ip added then removed",
         "public_key=" + peerKey + "\nallowed_ip=10.1.2.3/8\nallowed_ip=-10.0.0.0/8\n", kErrnoOK,
         {{"public_key", peerKey}, {"allowed_ip", ""}}},
        {"allowed ip masked", "public_key=" + peerKey + "\nallowed_ip=10.1.2.3/8\n", kErrnoOK,
         {{"allowed_ip", "10.0.0.0/8"}}},
        {"keepalive range", "public_key=" + peerKey + "\npersistent_keepalive_interval=22-30\n", kErrnoOK,
         {{"persistent_keepalive_interval", "22-30"}}},
        {"keepalive off", "public_key=" + peerKey + "\npersistent_keepalive_interval=0\n", kErrnoOK,
         {{"persistent_keepalive_interval", ""}}},
        {"names are not endpoints", "public_key=" + peerKey + "\nendpoint=example.com:51820\n", kErrnoInvalid,
         {{"public_key", ""}}},
        {"endpoint", "public_key=" + peerKey + "\nendpoint=[2001:db8::1]:51820\n", kErrnoOK,
         {{"endpoint", "[2001:db8::1]:51820"}}},
        {"protocol version", "public_key=" + peerKey + "\nprotocol_version=2\n", kErrnoInvalid, {}},
        {"line without =", "jc\n", kErrnoProtocol, {}},
        {"unknown device key", "frobnicate=1\n", kErrnoInvalid, {}},
        {"junk sizes inverted", "jc=3\njmin=50\njmax=40\n", kErrnoInvalid, {{"jc", ""}}},
        {"negative signature length", "i1=<r -1>\n", kErrnoInvalid, {{"i1", ""}}},
        {"signature packet kept as written", "i1=<b 0xdeadbeef><r 4>\n", kErrnoOK, {{"i1", "<b 0xdeadbeef><r 4>"}}},
        {"signature packet cleared", "i1=hello\n", kErrnoOK, {{"i1", ""}}},
        {"rekey must stay below reject", "rekey_after_time=200\n", kErrnoInvalid, {}},
        {"timer starting at zero", "rekey_timeout=0-7\n", kErrnoInvalid, {}},
        {"timers", "rekey_timeout=3-7\nmax_handshake_attempts=3\n", kErrnoOK,
         {{"rekey_timeout", "3-7"}, {"max_handshake_attempts", "3"}}},
        {"every obfuscation key",
         "jc=4\njmin=40\njmax=70\ns1=15\ns2=18\ns3=20\ns4=25\nh1=123456-123500\nh2=67543-67550\nh3=123123-123200\n"
         "h4=32345-32350\ncontent_padding_addition=3-7\nheader_protection_key=" +
             std::string(64, 'A') + "\n",
         kErrnoOK,
         {{"jc", "4"},
          {"s4", "25"},
          {"h4", "32345-32350"},
          {"content_padding_addition", "3-7"},
          {"header_protection_key", std::string(64, 'a')}}},
    };
    // Each case builds its own clock, randomness and device, so no setting carries over to the
    // next and the order of the table does not matter.
    for (const auto& c : cases) {
        ManualClock clock;
        TestRandom random;
        Device device(clock, random);
        Outbox out;
        ASSERT_TRUE(device.set(base, out).ok());
        const auto result = device.set(c.body, out);
        EXPECT_EQ(result.errnoValue, c.errnoValue) << c.name << ": " << result.message;
        const std::string got = device.get();
        // getValue returns "" for a missing key, which is how the table expresses that a line must
        // not be printed.
        for (const auto& [key, value] : c.expect) EXPECT_EQ(getValue(got, key), value) << c.name << " " << key;
    }

    // A fresh device prints the defaults, including the AWG lines other
    // front ends have to tolerate.
    ManualClock clock;
    TestRandom random;
    Device fresh(clock, random);
    // The whole text is compared, so a new default line or a change in order fails here. Settings
    // that are unset, such as jc or the private key, print nothing.
    EXPECT_EQ(fresh.get(), "h1=1\nh2=2\nh3=3\nh4=4\nrandom_trailers=0\ndisable_cookies=0\n");
}

TEST(Device, UpdateOnlyEndpointChangeKeepsSession) {
    Pair p;
    p.join();
    p.send(p.a, ipv4Packet("10.0.0.1", "10.0.0.2", 10));
    // A separate outbox shows what the configuration call itself produces, apart from a's normal
    // traffic.
    Outbox out;
    ASSERT_TRUE(p.a.device.set("public_key=" + toHex32(p.b.publicKey) + "\nupdate_only=true\nendpoint=192.0.2.2:51821\n",
                               out)
                    .ok());
    EXPECT_EQ(out.datagramCount(), 0u);
    p.send(p.a, ipv4Packet("10.0.0.1", "10.0.0.2", 10));
    // Counts both packets, the one sent before the change and the one after it.
    EXPECT_EQ(p.b.delivered.size(), 2u);
    EXPECT_EQ(p.a.sent.size(), 3u);  // initiation, first data, second data: no new handshake
}

TEST(Device, InitiationReplayAndFloodRules) {
    Pair p;
    p.join();
    std::vector<std::vector<uint8_t>> initiations;
    p.net.filter = [&](const Node& from, const Node&, std::vector<uint8_t>& bytes) {
        // Keeps a copy of a's initiation, recognised by its size. The filter lets everything
        // through, so the handshake completes normally.
        if (&from == &p.a && bytes.size() == kInitiationSize) initiations.push_back(bytes);
        return true;
    };
    p.a.device.sendHandshakeInitiation(p.b.publicKey, p.a.out);
    p.net.pump();
    ASSERT_EQ(initiations.size(), 1u);
    // The baseline includes b's answer to the genuine initiation, so a further answer would show
    // as a larger count.
    const auto responsesBefore = p.b.sent.size();

    // The same initiation again: its timestamp is not newer, so no response.
    auto replay = initiations[0];
    p.b.device.handleDatagram(replay, p.a.self, p.b.out);
    p.net.pump();
    EXPECT_EQ(p.b.sent.size(), responsesBefore);

    // A restarted initiator with a newer timestamp, but within 20 ms of the
    // last accepted initiation: dropped as a flood.
    Node* current = &p.a;
    // Replaces the initiator with a new node that has the same key and address but no memory of
    // the session, and returns whether b answered its initiation. `after` is the time that passes
    // before the new attempt.
    auto restart = [&](Duration after) {
        p.net.clock.advance(after);
        Node& again = p.net.add("192.0.2.1:51820", 1);
        // The old node has to go before the network is pumped, since Network::at returns the first
        // node with a matching address and would deliver b's answer to the old one. Erasing moves
        // only the pointers, so the reference `again` stays valid.
        std::erase_if(p.net.nodes, [&](const auto& n) { return n.get() == current; });  // the old a goes away
        current = &again;
        Outbox out;
        again.device.set("private_key=" + toHex32(again.privateKey) + "\npublic_key=" + toHex32(p.b.publicKey) +
                             "\nendpoint=192.0.2.2:51821\nallowed_ip=10.0.0.2/32\n",
                         out);
        again.device.up(out);
        again.device.sendHandshakeInitiation(p.b.publicKey, again.out);
        // Read after the initiation is queued but before it is delivered, so the comparison below
        // sees only b's reaction to it.
        const auto before = p.b.sent.size();
        p.net.pump();
        return p.b.sent.size() > before;
    };
    // 17 ms after the accepted initiation, which is inside the 20 ms window.
    EXPECT_FALSE(restart(17ms));
    // Another 40 ms later, 57 ms after the accepted initiation, so the gap exceeds 20 ms whichever
    // of the two attempts it is counted from.
    EXPECT_TRUE(restart(40ms));
}

TEST(Device, LastMinuteRekeyOnReceiveHappensOnce) {
    Pair p;
    p.join();
    // Whoever starts the handshake matters here, because rekeying on receipt is the initiator's
    // task.
    p.send(p.a, ipv4Packet("10.0.0.1", "10.0.0.2", 10));  // a is the initiator
    std::size_t initiationsFromA = 0;
    p.net.filter = [&](const Node& from, const Node&, std::vector<uint8_t>& bytes) {
        if (&from == &p.a && bytes.size() == kInitiationSize) ++initiationsFromA;
        // Counts a's initiations but drops them, so a stays on the old keypair and the trigger
        // condition still holds when the next packet arrives.
        return &from != &p.a || bytes.size() != kInitiationSize;  // the rekey never completes
    };
    // With the usual WireGuard timers the last-minute rekey begins at 180 - 10 - 5 = 165 s, so at
    // 166 s the next packet received must trigger it.
    p.net.clock.advance(166s);
    p.send(p.b, ipv4Packet("10.0.0.2", "10.0.0.1", 10));
    EXPECT_EQ(initiationsFromA, 1u);
    // The clock has not moved, so the keypair is just as old as before. Only a's memory of having
    // already asked prevents a second initiation.
    p.send(p.b, ipv4Packet("10.0.0.2", "10.0.0.1", 10));
    EXPECT_EQ(initiationsFromA, 1u);
    // One packet from each of the two sends: the old keypair still carries data while the rekey is
    // pending.
    EXPECT_EQ(p.a.delivered.size(), 2u);

    // A packet sealed on the old keypair and held back until the keypair is
    // 180 s old is dropped on arrival.
    std::vector<uint8_t> held;
    // Replaces the earlier filter and drops everything. It keeps the first transport message from
    // b, recognised by type 4, for delivery by hand later.
    p.net.filter = [&](const Node& from, const Node&, std::vector<uint8_t>& bytes) {
        if (&from == &p.b && held.empty() && bytes[0] == 4) {
            held = bytes;
            return false;
        }
        return false;
    };
    p.send(p.b, ipv4Packet("10.0.0.2", "10.0.0.1", 10));
    ASSERT_FALSE(held.empty());
    // 166 + 15 = 181 s, just over the limit. The timers of the devices are not run, so the refusal
    // has to come from the check made on arrival.
    p.net.clock.advance(15s);
    p.a.device.handleDatagram(held, p.b.self, p.a.out);
    // The datagram was handed over without a pump, so an accepted packet would still be in the
    // outbox and not yet in `delivered`.
    EXPECT_EQ(p.a.out.packetCount(), 0u);
}
