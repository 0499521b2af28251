// Two (or more) devices joined by an in-memory network, a manual clock and
// deterministic randomness: the whole protocol runs without sockets or sleeps.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hex.hpp"
#include "test_random.hpp"
#include "zavo/awg/device.hpp"

namespace zavo::awg::testing {

// One simulated host with its device, address, keys and a record of its traffic. `random` is
// declared before `device` because members are constructed in that order and the device's
// constructor takes it.
struct Node {
    Node(ManualClock& clock, uint64_t seed, net::Endpoint address)
        : random(seed), device(clock, random), self(address) {}
    TestRandom random;
    Device device;
    Outbox out;
    net::Endpoint self;
    std::vector<std::vector<uint8_t>> delivered;  // packets written to the tunnel interface
    std::vector<std::vector<uint8_t>> sent;       // every datagram this node sent
    PrivateKey privateKey;
    PublicKey publicKey{};
};

// The result is dereferenced unchecked, so the text must be a valid address and port.
inline net::Endpoint endpoint(const char* text) { return *net::Endpoint::parse(text); }

// The same seed gives the same key, which lets a test rebuild a node or work out its public key
// separately. Seed 1 starts with the bytes 32, 39, 46 before clamping.
inline PrivateKey keyFromSeed(uint8_t seed) {
    PrivateKey k;
    for (std::size_t i = 0; i < 32; ++i) k.bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
    clampPrivateKey(k);
    return k;
}

// A minimal IPv4 packet (20-byte header, no checksum needed by the device).
inline std::vector<uint8_t> ipv4Packet(const char* source, const char* destination, std::size_t payload,
                                       uint8_t fill = 0xAB) {
    // `fill` also covers the header, so header fields not set below keep that value.
    std::vector<uint8_t> p(20 + payload, fill);
    p[0] = 0x45;
    p[1] = 0;
    // The total length is big-endian: a payload of 1200 gives 1220 = 0x04C4, stored as 04 C4.
    p[2] = static_cast<uint8_t>((20 + payload) >> 8);
    p[3] = static_cast<uint8_t>(20 + payload);
    p[8] = 64;
    p[9] = 17;
    const auto s = net::IPAddress::parse(source);
    const auto d = net::IPAddress::parse(destination);
    std::copy_n(s->bytes.begin(), 4, p.begin() + 12);
    std::copy_n(d->bytes.begin(), 4, p.begin() + 16);
    return p;
}

class Network {
public:
    // Declared before `nodes` so that it is destroyed after the devices that were given it.
    ManualClock clock;
    // Held by pointer so that references returned by add stay valid when the vector grows.
    std::vector<std::unique_ptr<Node>> nodes;
    // Return false to drop a datagram in flight (from, to, bytes).
    std::function<bool(const Node&, const Node&, std::vector<uint8_t>&)> filter;

    Node& add(const char* address, uint8_t keySeed) {
        nodes.push_back(std::make_unique<Node>(clock, 1000 + keySeed, endpoint(address)));
        Node& n = *nodes.back();
        n.privateKey = keyFromSeed(keySeed);
        publicKeyFor(n.privateKey, n.publicKey);
        return n;
    }

    ConfigResult configure(Node& n, const std::string& body) {
        Outbox out;
        const auto r = n.device.set(body, n.out);
        return r;
    }

    // Joins a and b as peers; `extra` lines are added to both interfaces.
    void pair(Node& a, const char* aInner, Node& b, const char* bInner, const std::string& extra = {},
              const std::string& aPeerExtra = {}) {
        // The public_key line opens the peer section. `extra` has to stand before it to apply to
        // the interface, and `aPeerExtra` after it to apply to the peer.
        const std::string aBody = "private_key=" + toHex32(a.privateKey) + "\nlisten_port=" +
                                  std::to_string(a.self.port) + "\n" + extra + "public_key=" + toHex32(b.publicKey) +
                                  "\nendpoint=" + b.self.toString() + "\nallowed_ip=" + bInner + "\n" + aPeerExtra;
        const std::string bBody = "private_key=" + toHex32(b.privateKey) + "\nlisten_port=" +
                                  std::to_string(b.self.port) + "\n" + extra + "public_key=" + toHex32(a.publicKey) +
                                  "\nendpoint=" + a.self.toString() + "\nallowed_ip=" + aInner + "\n";
        if (!configure(a, aBody).ok() || !configure(b, bBody).ok()) throw std::runtime_error("configuration refused");
        a.device.up(a.out);
        b.device.up(b.out);
    }

    // The first match wins, so two nodes must not share an address while traffic flows.
    Node* at(const net::Endpoint& e) {
        for (auto& n : nodes) {
            if (n->self == e) return n.get();
        }
        return nullptr;
    }

    // Moves every pending output until the network is quiet.
    void pump(int maxRounds = 100) {
        for (int round = 0; round < maxRounds; ++round) {
            bool moved = false;
            for (auto& n : nodes) {
                for (std::size_t i = 0; i < n->out.packetCount(); ++i) n->delivered.push_back(n->out.packet(i));
                // Datagrams are copied out and the outbox is cleared before any delivery, because
                // handling a datagram can add new output.
                std::vector<Outbox::Datagram> pending;
                for (std::size_t i = 0; i < n->out.datagramCount(); ++i) pending.push_back(n->out.datagram(i));
                n->out.clear();
                for (auto& d : pending) {
                    moved = true;
                    // Recorded before the filter runs, so `sent` includes datagrams that are
                    // dropped or have no receiver.
                    n->sent.push_back(d.bytes);
                    Node* to = at(d.to);
                    if (to == nullptr) continue;
                    if (filter && !filter(*n, *to, d.bytes)) continue;
                    to->device.handleDatagram(d.bytes, n->self, to->out);
                }
            }
            // A round that moved something is followed by another, which collects packets left in
            // the outboxes of nodes already visited. Reaching maxRounds ends the loop without an
            // error.
            if (!moved) return;
        }
    }

    // Runs timers up to `until`, jumping from deadline to deadline.
    void runUntil(Instant until) {
        for (;;) {
            std::optional<Instant> next;
            for (auto& n : nodes) {
                const auto d = n->device.nextDeadline();
                if (d && (!next || *d < *next)) next = d;
            }
            if (!next || *next > until) break;
            // A deadline already in the past must not turn the clock back.
            clock.set(std::max(*next, clock.now()));
            for (auto& n : nodes) n->device.advance(n->out);
            // Delivering at once lets the replies set new deadlines before the next search.
            pump();
        }
        clock.set(until);
    }
    void runFor(Duration d) { runUntil(clock.now() + d); }
};

// The value of key in a get body (first occurrence), or "".
inline std::string getValue(const std::string& body, const std::string& key) {
    const std::string needle = key + "=";
    std::size_t pos = 0;
    while ((pos = body.find(needle, pos)) != std::string::npos) {
        // A match counts only at the start of a line, so "port" does not match inside
        // "listen_port=".
        if (pos == 0 || body[pos - 1] == '\n') {
            const std::size_t end = body.find('\n', pos);
            // If the last line has no newline, end is npos and substr stops at the end of the
            // body.
            return body.substr(pos + needle.size(), end - pos - needle.size());
        }
        ++pos;
    }
    return "";
}

}  // namespace zavo::awg::testing
