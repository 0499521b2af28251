// A fake Host for packet-level tests: a manual clock, its own timer queue,
// and every emitted segment captured as an owned copy.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <memory>
#include <vector>

#include "zavo/netstack/tcp/endpoint.hpp"

namespace zavo::netstack::tcp::test {

using namespace std::chrono_literals;
using namespace wire::tcpflag;

// Replaces the network and the clock under a TCP endpoint so that a test can play the peer one
// segment at a time. The endpoint emits through FakeHost::output, which records each segment with
// its time, and the test hands in Seg values through feed(). Time stands still until advance() is
// called, so queued timers fire only then. EndpointTest ties these together and computes sequence
// numbers from host.iss and peerIss on each call, so both must be set before the connection is
// opened.
struct Captured {
    wire::TCPRepr segment;
    std::vector<uint8_t> payload;
    Instant at{};

    uint8_t flags() const { return segment.flags; }
    bool has(uint8_t flag) const { return (segment.flags & flag) != 0; }
    uint32_t seq() const { return segment.sequenceNumber; }
    uint32_t ack() const { return segment.ackNumber; }
};

class FakeHost : public Host {
public:
    Instant now() const override { return clock.now(); }
    TimerQueue& timers() override { return queue; }
    bool output(const FlowId&, const wire::TCPRepr& segment) override {
        Captured copy{segment, std::vector<uint8_t>(segment.payload.begin(), segment.payload.end()), clock.now()};
        // The payload view refers to memory of the endpoint that may change after this call, so
        // the bytes live in the copy and the view is emptied.
        copy.segment.payload = {};
        sent.push_back(std::move(copy));
        // A failing output still records the segment, so a test can see what was attempted.
        return outputWorks;
    }
    uint32_t initialSequence(const FlowId&) override { return iss; }
    uint16_t maxSegmentSize(const FlowId&) const override { return mss; }
    void released(Endpoint&) override { ++releases; }

    // Moves the clock to `target`, firing every deadline on the way at its time.
    void advance(Duration by) {
        const Instant target = clock.now() + by;
        // The next deadline is asked for again after each firing, because a callback may arm a new
        // timer that is also due before the target.
        while (auto next = queue.nextDeadline()) {
            if (*next > target) break;
            // An overdue deadline must not turn the clock back.
            clock.set(std::max(*next, clock.now()));
            queue.fire(clock.now());
        }
        clock.set(target);
    }

    std::vector<Captured> take() {
        std::vector<Captured> out(sent.begin(), sent.end());
        sent.clear();
        return out;
    }

    ManualClock clock;
    TimerQueue queue;
    std::deque<Captured> sent;
    uint32_t iss = 1000;
    uint16_t mss = 1460;
    int releases = 0;
    bool outputWorks = true;
};

inline FlowId testFlow() {
    FlowId id;
    id.localAddress = *Address::parse("10.0.0.1");
    id.localPort = 80;
    id.remoteAddress = *Address::parse("10.0.0.2");
    id.remotePort = 40000;
    return id;
}

// A segment as the peer (10.0.0.2:40000) sends it.
struct Seg {
    uint8_t flags = kACK;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint16_t window = 65535;
    wire::TCPOptions options{};
    std::vector<uint8_t> payload{};

    wire::TCPRepr repr() const {
        wire::TCPRepr r;
        r.sourcePort = 40000;
        r.destinationPort = 80;
        r.sequenceNumber = seq;
        r.ackNumber = ack;
        r.flags = flags;
        r.windowSize = window;
        r.options = options;
        r.payload = payload;
        return r;
    }
};

// Each byte depends only on its stream position, so pattern(100, 150) equals bytes 150 to 249 of
// pattern(250) and data() can cut a segment from anywhere. The shift term changes the sequence
// every 512 bytes; without it the bytes would repeat every 256.
inline std::vector<uint8_t> pattern(std::size_t size, std::size_t from = 0) {
    std::vector<uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((from + i) * 131 + ((from + i) >> 9));
    return out;
}

}  // namespace zavo::netstack::tcp::test

namespace zavo::netstack::tcp::test {

// An endpoint under test and a scripted peer. Our ISS is 1000 unless changed;
// the peer's is peerIss.
class EndpointTest : public ::testing::Test {
protected:
    static wire::TCPOptions allOptions() {
        wire::TCPOptions options;
        options.maxSegmentSize = 1460;
        options.windowScale = 7;
        options.sackPermitted = true;
        options.timestamps = wire::TCPTimestamps{500, 0};
        return options;
    }
    static wire::TCPOptions noOptions() { return {}; }

    // The SYN takes one sequence number, so stream byte 0 sits at ISS + 1: 1001 for us and 5001
    // for the peer by default. The sum wraps modulo 2^32.
    uint32_t ours(uint32_t offset) const { return host.iss + 1 + offset; }
    uint32_t theirs(uint32_t offset) const { return peerIss + 1 + offset; }

    void feed(const Seg& segment) { endpoint->handleSegment(segment.repr()); }

    // The peer's segment carrying stream bytes [offset, offset + size) and ACKing `ack`.
    Seg data(uint32_t offset, std::size_t size, uint32_t ack, uint8_t flags = kACK) const {
        return Seg{.flags = flags, .seq = theirs(offset), .ack = ack, .window = window, .options = stamp(),
                   .payload = pattern(size, offset)};
    }
    Seg ackOf(uint32_t ack, uint32_t peerOffset = 0) const {
        return Seg{.flags = kACK, .seq = theirs(peerOffset), .ack = ack, .window = window, .options = stamp()};
    }
    wire::TCPOptions stamp() const {
        wire::TCPOptions options;
        if (timestamps) options.timestamps = wire::TCPTimestamps{tsValue, 0};
        return options;
    }

    // Passive open with `peerOptions` on the SYN, then the handshake's ACK.
    void establishPassive(const wire::TCPOptions& peerOptions) {
        // Must be set before ackOf() builds the handshake's ACK, which has to carry a timestamp
        // exactly when both sides agreed.
        timestamps = peerOptions.timestamps.has_value() && config.timestamps;
        endpoint = Endpoint::accept(host, config, testFlow(),
                                    Seg{.flags = kSYN, .seq = peerIss, .window = 65535, .options = peerOptions}.repr());
        endpoint->setObserver([this](uint32_t bits) { events |= bits; });
        feed(ackOf(ours(0)));
        host.sent.clear();
    }
    void establishActive(const wire::TCPOptions& peerOptions) {
        timestamps = peerOptions.timestamps.has_value() && config.timestamps;
        endpoint = Endpoint::connect(host, config, testFlow());
        endpoint->setObserver([this](uint32_t bits) { events |= bits; });
        feed(Seg{.flags = kSYN | kACK, .seq = peerIss, .ack = ours(0), .window = 65535, .options = peerOptions});
        host.sent.clear();
    }

    std::vector<uint8_t> readAll() {
        std::vector<uint8_t> out;
        std::array<uint8_t, 4096> buffer;
        while (std::size_t count = endpoint->read(buffer)) out.insert(out.end(), buffer.begin(), buffer.begin() + count);
        return out;
    }

    // Members are destroyed in reverse order, so the fixture lets go of the endpoint before the
    // host whose clock and timer queue it uses.
    FakeHost host;
    Config config;
    std::shared_ptr<Endpoint> endpoint;
    uint32_t peerIss = 5000;
    uint16_t window = 65535;
    bool timestamps = false;
    // Above the 500 sent in the SYN, so that later segments do not look old to the timestamp
    // check.
    uint32_t tsValue = 600;
    uint32_t events = 0;
};

}  // namespace zavo::netstack::tcp::test
