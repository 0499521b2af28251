// One TCP connection (RFC 9293) as a sans-I/O state machine.
//
// Data flow: the stack demultiplexes an inbound, checksum-verified segment to
// handleSegment(); the endpoint answers through Host::output(), buffers
// in-order payload for read(), and takes application bytes with write().
// Retransmission, delayed-ACK, persist, keep-alive and TIME_WAIT deadlines are
// TimerQueue timers of the host's queue. Everything runs on the one loop that
// owns the stack; nothing here blocks or locks.
//
// Ownership: the stack holds every live endpoint (shared_ptr) in its
// demultiplexer; the application holds another reference through an adapter.
// After close() the endpoint finishes its closing handshake (and TIME_WAIT) on
// its own and then calls Host::released().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "zavo/netstack/base.hpp"
#include "zavo/netstack/timer_queue.hpp"
#include "zavo/wire/tcp.hpp"

namespace zavo::netstack::tcp {

using namespace std::chrono_literals;

enum class CongestionControl { cubic, newReno };

struct Config {
    std::size_t receiveBufferSize = 4u << 20;  // bounds the advertised window
    std::size_t sendBufferSize = 4u << 20;
    bool sack = true;
    bool timestamps = true;
    bool windowScaling = true;
    CongestionControl congestion = CongestionControl::cubic;
    Duration delayedAck = 40ms;
    Duration initialRTO = 1s;
    Duration minRTO = 200ms;
    Duration maxRTO = 120s;
    int maxRetransmits = 15;     // data/FIN: then the connection times out
    int maxSynRetransmits = 6;   // SYN and SYN-ACK
    Duration timeWait = 60s;
    Duration finWait2Timeout = 60s;  // orphaned FIN_WAIT_2 only
    bool keepAlive = false;
    Duration keepAliveIdle = 2h;
    Duration keepAliveInterval = 75s;
    int keepAliveCount = 9;
};

enum class State {
    closed,
    synSent,
    synReceived,
    established,
    finWait1,
    finWait2,
    closeWait,
    closing,
    lastAck,
    timeWait,
};

const char* stateName(State state);

enum class Error {
    none,
    connectionRefused,  // RST in answer to our SYN
    connectionReset,    // RST on a synchronised connection
    timedOut,           // retransmissions or keep-alives exhausted
    aborted,            // abort() by the application, or the stack went away
};

// Observer bits: what may have changed since the last notification.
namespace event {
inline constexpr uint32_t kReadable = 1;    // bytes to read, or the read side ended
inline constexpr uint32_t kWritable = 2;    // send buffer space, or the write side ended
inline constexpr uint32_t kConnected = 4;   // handshake completed
inline constexpr uint32_t kClosed = 8;      // reached CLOSED or TIME_WAIT, or failed (see error())
}  // namespace event

class Endpoint;

// What an endpoint needs from its stack.
class Host {
public:
    virtual ~Host() = default;
    virtual Instant now() const = 0;
    virtual TimerQueue& timers() = 0;
    // Sends `segment` from id.local to id.remote (checksum, IP header and
    // routing are the host's). False when it could not be queued: the
    // endpoint treats it as lost.
    virtual bool output(const FlowId& id, const wire::TCPRepr& segment) = 0;
    // Initial sequence number for a new connection (RFC 6528).
    virtual uint32_t initialSequence(const FlowId& id) = 0;
    // MSS we can receive and send on this path: MTU minus IP and TCP headers.
    virtual uint16_t maxSegmentSize(const FlowId& id) const = 0;
    // The endpoint reached CLOSED for good (after TIME_WAIT, a reset, a
    // time-out or an abort): the host forgets it. Called once.
    virtual void released(Endpoint& endpoint) = 0;
};

struct Info {
    State state = State::closed;
    Duration smoothedRTT{};
    Duration rttVariance{};
    Duration rto{};
    uint32_t congestionWindow = 0;  // bytes
    uint32_t slowStartThreshold = 0;
    uint32_t sendMSS = 0;
    uint64_t retransmittedSegments = 0;
    uint64_t timeouts = 0;
    uint64_t fastRecoveries = 0;
    uint64_t sackRecoveredSegments = 0;  // retransmitted because SACK showed a hole
    uint64_t bytesAcked = 0;
    uint64_t bytesReceived = 0;
    std::size_t sendQueued = 0;     // unacknowledged + unsent
    std::size_t receiveQueued = 0;  // in order, not yet read
    std::size_t outOfOrderQueued = 0;
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
public:
    // Active open: sends the SYN now (state synSent).
    static std::shared_ptr<Endpoint> connect(Host& host, const Config& config, const FlowId& id);
    // Passive open from a received SYN (already checked to be a bare SYN):
    // sends the SYN-ACK now (state synReceived).
    static std::shared_ptr<Endpoint> accept(Host& host, const Config& config, const FlowId& id,
                                            const wire::TCPRepr& syn);

    virtual ~Endpoint() = default;

    // A segment the stack matched to this endpoint's 4-tuple.
    virtual void handleSegment(const wire::TCPRepr& segment) = 0;
    // The stack is going away: cancel timers, send nothing, fail with
    // Error::aborted and notify. No Host call afterwards, released() included.
    virtual void detach() = 0;

    virtual const FlowId& id() const = 0;
    virtual State state() const = 0;
    virtual Error error() const = 0;
    virtual Info info() const = 0;

    // Application side; never blocks.
    // Copies in-order bytes out; 0 when none are buffered.
    virtual std::size_t read(std::span<uint8_t> out) = 0;
    virtual std::size_t readable() const = 0;
    // True once no more bytes will arrive: the peer's FIN was reached by
    // read(), or the connection failed or was closed.
    virtual bool readClosed() const = 0;
    // Appends to the send buffer; returns the bytes taken (0 when full or
    // after shutdownWrite/close/failure, see writeClosed()).
    virtual std::size_t write(std::span<const uint8_t> data) = 0;
    virtual std::size_t writable() const = 0;
    virtual bool writeClosed() const = 0;
    // FIN after everything already written.
    virtual void shutdownWrite() = 0;
    // Both directions: a FIN (or a RST when unread data is discarded, per
    // RFC 9293 3.10.7 / RFC 2525); the connection then finishes on its own.
    virtual void close() = 0;
    // RST now; error() becomes aborted.
    virtual void abort() = 0;

    // Called synchronously, on the loop, with event bits; may call back into
    // the endpoint.
    virtual void setObserver(std::function<void(uint32_t events)> observer) = 0;
};

// The RST the stack answers with when no endpoint matches `incoming`
// (RFC 9293 3.10.7.1); nullopt when `incoming` is itself a RST.
std::optional<wire::TCPRepr> resetFor(const wire::TCPRepr& incoming);

}  // namespace zavo::netstack::tcp
