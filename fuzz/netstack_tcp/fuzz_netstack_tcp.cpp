// An established connection (passive or active open through a fake host),
// then the input as a script of peer segments (flags, sequence and ACK
// offsets relative to the connection's current state, window, raw options,
// payload size) and application calls (read, write, shutdown, close, abort,
// detach, time passing).
//
// The peer's payload at every sequence is a fixed function of the sequence,
// as a real retransmission would be, so whatever the endpoint hands to read()
// must be exactly that stream from its start. Also checked: the endpoint
// never acknowledges more than the peer sent, never sends a segment larger
// than the MSS, releases itself at most once, and says nothing after detach.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "zavo/netstack/tcp/endpoint.hpp"

namespace tcp = zavo::netstack::tcp;
namespace wire = zavo::wire;
using zavo::netstack::Address;
using zavo::netstack::Duration;
using zavo::netstack::FlowId;
using zavo::netstack::Instant;
using zavo::netstack::ManualClock;
using zavo::netstack::TimerQueue;
using namespace wire::tcpflag;

namespace {

// Prints the line, so that the output tells which of the many conditions failed.
void check(bool condition, int line) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken at line %d\n", line);
        std::abort();
    }
}
// A macro, because __LINE__ must expand where the condition is written.
#define require(condition) check((condition), __LINE__)

// The byte at stream offset 4095 has sequence number 0.
constexpr uint32_t kPeerIss = 0xFFFFF000u;  // the peer's stream wraps early
constexpr uint16_t kMSS = 1200;

// The first term alone repeats every 256 bytes. The second adds one per block, so data shifted by
// exactly 256 is noticed too: offset 0 gives 0 and offset 256 gives 1.
uint8_t streamByte(uint32_t offset) { return static_cast<uint8_t>(offset * 167u + (offset >> 8)); }

// Reads past the end give zeros, so a script cut short in the middle of an action still completes
// that action.
class Input {
public:
    Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
    // Returns a view of at most the remaining bytes, without copying.
    wire::Bytes bytes(std::size_t count) {
        count = std::min(count, size_ - std::min(at_, size_));
        wire::Bytes out(data_ + at_, count);
        at_ += count;
        return out;
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The endpoint's only surroundings: it supplies time, timers and sequence numbers, and checks each
// segment the endpoint sends while tracking the numbers the script needs to answer it.
class Harness : public tcp::Host {
public:
    Instant now() const override { return clock.now(); }
    TimerQueue& timers() override { return queue; }
    bool output(const FlowId&, const wire::TCPRepr& segment) override {
        require(!detached);
        require(segment.payload.size() <= kMSS);
        require(segment.options.size() <= wire::kTCPMaxOptionsSize);
        if ((segment.flags & kACK) != 0 && established) {
            // Never acknowledge past what the peer sent (FIN included).
            const uint32_t acked = segment.ackNumber - (kPeerIss + 1);
            require(acked <= peerSent + 1);
        }
        if ((segment.flags & kSYN) != 0) ourIss = segment.sequenceNumber;
        // The sequence number just after this segment; a SYN or FIN takes one number of its own.
        const uint32_t end = segment.sequenceNumber + static_cast<uint32_t>(segment.payload.size()) +
                             ((segment.flags & (kSYN | kFIN)) != 0 ? 1u : 0u);
        // The signed difference orders sequence numbers across the wrap, and a retransmission does
        // not move ourNext back.
        if (static_cast<int32_t>(end - ourNext) > 0) ourNext = end;
        if (static_cast<int32_t>(segment.sequenceNumber - ourNext) <= 0 && (segment.flags & kRST) == 0) {
            lastWindow = segment.windowSize;
        }
        return true;
    }
    // ourNext starts at 0, and the signed comparison in output() takes the first SYN as newer only
    // because this value is below 0x80000000. The stream then crosses that boundary after 256
    // numbers.
    uint32_t initialSequence(const FlowId&) override { return 0x7FFFFF00u; }
    uint16_t maxSegmentSize(const FlowId&) const override { return kMSS; }
    void released(tcp::Endpoint&) override {
        require(!detached);
        ++releases;
        require(releases == 1);
    }

    // Goes from deadline to deadline, so each timer fires at its own time and can start another
    // within the span. The limit of 200 rounds stops timers that keep renewing themselves; the
    // clock then jumps to the target.
    void advance(Duration by) {
        const Instant target = clock.now() + by;
        int rounds = 0;
        while (auto next = queue.nextDeadline()) {
            if (*next > target || ++rounds > 200) break;
            // A deadline already in the past must not turn the clock back.
            clock.set(std::max(*next, clock.now()));
            queue.fire(clock.now());
        }
        clock.set(std::max(target, clock.now()));
    }

    ManualClock clock;
    TimerQueue queue;
    bool detached = false;
    bool established = false;
    int releases = 0;
    uint32_t ourIss = 0;
    // The end of the furthest segment sent so far. ACK numbers in the script are taken relative to
    // it.
    uint32_t ourNext = 0;
    uint32_t peerSent = 0;  // the peer's next new stream offset (its SND.NXT)
    uint16_t lastWindow = 0;
};

// The ports mirror the flow identifier: the peer's source is the endpoint's remote port. The
// payload is a view, so its buffer must live until the segment is handled.
wire::TCPRepr peerSegment(uint8_t flags, uint32_t seq, uint32_t ack, uint16_t window, wire::TCPOptions options,
                          wire::Bytes payload) {
    wire::TCPRepr segment;
    segment.sourcePort = 40000;
    segment.destinationPort = 443;
    segment.sequenceNumber = seq;
    segment.ackNumber = ack;
    segment.flags = flags;
    segment.windowSize = window;
    segment.options = options;
    segment.payload = payload;
    return segment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Input input(data, size);
    // Declared before the endpoint, which is given a reference to it, so it is destroyed after the
    // endpoint.
    Harness host;
    FlowId id;
    id.localAddress = *Address::parse("192.0.2.1");
    id.localPort = 443;
    id.remoteAddress = *Address::parse("198.51.100.7");
    id.remotePort = 40000;

    const uint8_t setup = input.u8();
    tcp::Config config;
    // Receive buffers run from 16 KiB to 128 KiB and send buffers from 8 KiB to 64 KiB: setup bits
    // 0-1 equal to 2 give 65536 bytes to receive.
    config.receiveBufferSize = 16384u << (setup & 3);
    config.sendBufferSize = 8192u << ((setup >> 2) & 3);
    config.congestion = (setup & 0x10) != 0 ? tcp::CongestionControl::newReno : tcp::CongestionControl::cubic;
    config.keepAlive = (setup & 0x20) != 0;
    config.keepAliveIdle = std::chrono::seconds(30);
    config.delayedAck = (setup & 0x40) != 0 ? Duration::zero() : std::chrono::milliseconds(40);

    wire::TCPOptions synOptions;
    // The low four bits choose the options, and the high four set both the MSS and the window
    // scale. 0xF3 offers an MSS of 2000 and a scale of 15; segments must still stay within kMSS.
    const uint8_t offer = input.u8();
    if ((offer & 1) != 0) synOptions.maxSegmentSize = static_cast<uint16_t>(500 + (offer >> 4) * 100);
    if ((offer & 2) != 0) synOptions.windowScale = static_cast<uint8_t>((offer >> 4) & 15);
    if ((offer & 4) != 0) synOptions.sackPermitted = true;
    if ((offer & 8) != 0) synOptions.timestamps = wire::TCPTimestamps{100, 0};
    const bool active = (setup & 0x80) != 0;

    std::shared_ptr<tcp::Endpoint> endpoint;
    if (active) {
        // Must come before the SYN-ACK is built: output() records ourIss from the SYN sent here.
        endpoint = tcp::Endpoint::connect(host, config, id);
        synOptions.timestamps = synOptions.timestamps ? std::optional(wire::TCPTimestamps{100, host.ourIss}) : std::nullopt;
        endpoint->handleSegment(peerSegment(kSYN | kACK, kPeerIss, host.ourIss + 1, 65535, synOptions, {}));
    } else {
        // The endpoint's SYN-ACK sets ourIss, which the final ACK then acknowledges.
        endpoint = tcp::Endpoint::accept(host, config, id, peerSegment(kSYN, kPeerIss, 0, 65535, synOptions, {}));
        wire::TCPOptions ackOptions;
        // Once timestamps are agreed on, later segments are expected to carry them too.
        if (synOptions.timestamps) ackOptions.timestamps = wire::TCPTimestamps{101, 0};
        endpoint->handleSegment(peerSegment(kACK, kPeerIss + 1, host.ourIss + 1, 65535, ackOptions, {}));
    }
    // Whatever the setup bytes offer, the handshake must succeed.
    require(endpoint->state() == tcp::State::established);
    host.established = true;

    uint32_t readOffset = 0;
    uint32_t written = 0;
    // Starts above the handshake's 100 and 101 and only grows, so these segments do not look like
    // old duplicates.
    uint32_t tsValue = 200;
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> payload;
    int actions = 0;
    while (!input.empty() && ++actions < 400) {
        const uint8_t op = input.u8();
        // The upper bits of the same byte also modify the action: 0x32 (50) is case 5 with both
        // abort bits set, while 0x05 is a plain close.
        switch (op % 9) {
            case 0:
            case 1: {  // a peer segment
                uint8_t flags = input.u8();
                if ((op & 0x10) == 0) flags &= static_cast<uint8_t>(~(kRST | kSYN));  // mostly plausible ones
                const auto seqDelta = static_cast<int16_t>(input.u16());
                const auto ackDelta = static_cast<int8_t>(input.u8());
                const uint16_t window = input.u16();
                // Up to 2999 bytes, so the peer may exceed the MSS.
                const std::size_t length = input.u16() % 3000;
                const std::size_t optionBytes = input.u8() % 41;
                wire::TCPOptions options;
                // Options that do not parse are left out, and the segment is sent without them.
                if (optionBytes > 0) {
                    if (auto parsed = wire::TCPOptions::parse(input.bytes(optionBytes))) options = *parsed;
                }
                if ((op & 0x20) != 0) options.timestamps = wire::TCPTimestamps{tsValue += input.u8(), host.ourNext};
                // Sequence relative to the peer's next in-order byte.
                const uint32_t streamOffset = host.peerSent + static_cast<uint32_t>(static_cast<int32_t>(seqDelta));
                payload.resize(length);
                for (std::size_t i = 0; i < length; ++i) payload[i] = streamByte(streamOffset + static_cast<uint32_t>(i));
                // Stream offset 0 follows the SYN, hence the + 1.
                const uint32_t seq = kPeerIss + 1 + streamOffset;
                const uint32_t ack = host.ourNext + static_cast<uint32_t>(static_cast<int32_t>(ackDelta));
                // Computed in 64 bits, so a segment before the stream's start gives a negative end
                // and not a huge one. With peerSent 1000, delta -200 and length 500, the end is
                // 1300, so 300 bytes are new.
                const int64_t end = int64_t{host.peerSent} + seqDelta + static_cast<int64_t>(length);
                if (end > int64_t{host.peerSent}) host.peerSent = static_cast<uint32_t>(end);
                // peerSent must be updated before this call, because the endpoint may acknowledge
                // the new bytes from within it.
                endpoint->handleSegment(peerSegment(flags, seq, ack, window, options, payload));
                break;
            }
            case 2: {
                buffer.resize(input.u16() % 70000);
                const std::size_t count = endpoint->read(buffer);
                require(count <= buffer.size());
                // Compares with the stream at the running offset, so lost, repeated or reordered
                // bytes show up at once.
                for (std::size_t i = 0; i < count; ++i) require(buffer[i] == streamByte(readOffset + static_cast<uint32_t>(i)));
                readOffset += static_cast<uint32_t>(count);
                require(readOffset <= host.peerSent);
                break;
            }
            case 3: {
                payload.resize(input.u16() % 70000);
                for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(written + i);
                const std::size_t taken = endpoint->write(payload);
                require(taken <= payload.size());
                // A full send buffer may take only part, so just the bytes taken are counted.
                written += static_cast<uint32_t>(taken);
                break;
            }
            case 4:
                endpoint->shutdownWrite();
                require(endpoint->writeClosed());
                break;
            case 5:
                if ((op & 0x30) == 0x30) {
                    endpoint->abort();
                } else {
                    endpoint->close();
                }
                break;
            case 6:
                // The upper four bits scale the step by 1 to 16, up to about 17 minutes.
                host.advance(std::chrono::milliseconds(input.u16()) * ((op >> 4) + 1));
                break;
            case 7: {  // the peer acknowledges everything, window open
                wire::TCPOptions options;
                if ((op & 0x20) != 0) options.timestamps = wire::TCPTimestamps{tsValue += 10, host.ourNext};
                // Acknowledging ourNext with a full window lets a sender that was waiting go on.
                endpoint->handleSegment(peerSegment(kACK, kPeerIss + 1 + host.peerSent, host.ourNext, 65535, options, {}));
                break;
            }
            case 8:
                // Only the op bytes 0xF2 and 0xFB get here, so detaching stays rare. Later actions
                // still call the detached endpoint, and output() and released() then abort if it
                // reaches the host.
                if ((op & 0xF0) == 0xF0) {
                    endpoint->detach();
                    host.detached = true;
                    require(endpoint->state() == tcp::State::closed);
                }
                break;
        }
        // Checked after every action, so a buffer over its limit is caught at the step that caused
        // it.
        require(endpoint->readable() <= config.receiveBufferSize);
        require(endpoint->info().sendQueued <= config.sendBufferSize);
    }
    // Time runs out: whatever state it is in, the connection must end released
    // (unless detached or still synchronised and idle).
    host.advance(std::chrono::minutes(30));
    // A connection that is still open at this point passes; one that has closed must have been
    // released exactly once.
    if (!host.detached && endpoint->state() == tcp::State::closed) require(host.releases == 1);
    return 0;
}
