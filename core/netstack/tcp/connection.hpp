// The endpoint's private state. Sequence numbers are kept as 64-bit offsets
// from the initial sequence numbers (ours for the send side, the peer's for
// the receive side): offset 0 is the SYN, data starts at 1, and the wire's
// modulo-2^32 numbers are converted once at the edge (seqFromWire/seqToWire),
// so comparisons inside never wrap.
//
// Files: endpoint.cpp (open, application calls, events), receive.cpp (the
// inbound segment path), send.cpp (transmission and loss recovery), sack.cpp
// (the peer's SACK scoreboard and our out-of-order queue), segment.cpp
// (building segments and options), timers.cpp (RTT, RTO and every deadline),
// congestion.cpp (window sizing), reset.cpp (answers for unmatched segments).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "congestion.hpp"
#include "ring_buffer.hpp"
#include "zavo/netstack/tcp/endpoint.hpp"

namespace zavo::netstack::tcp {

// Offsets start here rather than at 0 so that converting a wire number that
// lies up to 2^31 before the current point can never go below zero.
inline constexpr uint64_t kBase = uint64_t{1} << 32;

struct Interval {
    uint64_t begin = 0;
    uint64_t end = 0;  // exclusive
};

class Connection final : public Endpoint {
public:
    Connection(Host& host, const Config& config, const FlowId& id);
    ~Connection() override;

    void startConnect();
    void startAccept(const wire::TCPRepr& syn);

    void handleSegment(const wire::TCPRepr& segment) override;
    void detach() override;
    const FlowId& id() const override { return id_; }
    State state() const override { return state_; }
    Error error() const override { return error_; }
    Info info() const override;
    std::size_t read(std::span<uint8_t> out) override;
    std::size_t readable() const override { return receiveBuffer_.size(); }
    bool readClosed() const override;
    std::size_t write(std::span<const uint8_t> data) override;
    std::size_t writable() const override;
    bool writeClosed() const override;
    void shutdownWrite() override;
    void close() override;
    void abort() override;
    void setObserver(std::function<void(uint32_t)> observer) override { observer_ = std::move(observer); }

private:
    class Scope;
    friend class Scope;
    enum Deadline : std::size_t { kRetransmit, kDelayedAck, kPersist, kKeepAlive, kLinger, kTrim, kDeadlineCount };

    // endpoint.cpp
    void notify(uint32_t events) { pendingEvents_ |= events; }
    void flushEvents();
    void enterState(State next);
    void fail(Error error);          // reset / time-out: CLOSED, buffers gone, released
    void finish();                   // CLOSED after an orderly close: released
    void release();
    void freeBuffers();
    bool synchronized() const;
    bool canSendData() const;
    bool receivesData() const;

    // receive.cpp
    void onSynSent(const wire::TCPRepr& segment);
    void onSynchronized(const wire::TCPRepr& segment);
    bool onReset(uint64_t seq);
    bool onAck(const wire::TCPRepr& segment, uint64_t seq);
    void onAcked(uint64_t ack, bool timestampEcho, uint32_t echoReply);
    void onData(const wire::TCPRepr& segment, uint64_t seq);
    void onFinReached();
    void takePeerSynOptions(const wire::TCPOptions& options);
    uint8_t wantedShift() const;
    void maybeWindowUpdate();
    void updateTimestampRecent(const wire::TCPRepr& segment, uint64_t seq);
    uint64_t seqFromWire(uint32_t seq) const;
    uint64_t ackFromWire(uint32_t ack) const;

    // send.cpp
    void transmit();
    bool sendOne();
    void sendData(uint64_t begin, std::size_t length, bool fin, bool retransmission);
    void retransmitHead();
    void enterRecovery();
    void onDuplicateAck();
    uint64_t dataEnd() const { return bufferBase_ + sendBuffer_.size(); }
    uint64_t sendLimit() const;  // one past the last sequence we may ever send now (FIN included)
    uint32_t flightSize() const;
    uint32_t effectiveMSS() const;
    void onTimeout();
    void sendProbe();

    // sack.cpp
    void addSackBlocks(const wire::TCPOptions& options);
    void trimScoreboard();
    uint64_t lossBoundary() const;
    uint64_t pipe() const;
    std::optional<Interval> nextLostHole() const;
    uint64_t sackedIn(uint64_t begin, uint64_t end) const;
    uint64_t skipSacked(uint64_t seq, uint64_t& runEnd) const;
    void storeOutOfOrder(uint64_t seq, wire::Bytes data);
    void drainOutOfOrder();
    uint8_t fillSackBlocks(std::array<wire::SackBlock, 4>& blocks, uint8_t room) const;

    // segment.cpp
    bool emit(uint8_t flags, uint64_t seq, wire::Bytes payload);
    void sendAck();
    void sendSyn(bool withAck);
    void sendReset(uint32_t wireSeq);
    uint16_t windowField(bool syn);
    uint32_t timestampNow() const;
    uint32_t seqToWire(uint64_t seq) const { return iss_ + static_cast<uint32_t>(seq); }

    // timers.cpp
    void onTimer();
    void arm(Deadline which, Instant when) { deadlines_[which] = when; }
    void disarm(Deadline which) { deadlines_[which].reset(); }
    void rearm();
    void rttSample(Duration rtt);
    void restartRetransmitTimer();
    void onRetransmitTimer();
    void onPersistTimer();
    void onKeepAliveTimer();
    void scheduleKeepAlive();
    void scheduleTrim();
    Duration backedOff(Duration base, int count) const;

    Host* host_;  // null after detach()
    Config config_;
    FlowId id_;
    TimerQueue::Timer timer_;
    std::array<std::optional<Instant>, kDeadlineCount> deadlines_{};
    std::function<void(uint32_t)> observer_;
    uint32_t pendingEvents_ = 0;
    int depth_ = 0;  // nesting of entry points, so events flush once at the outermost

    State state_ = State::closed;
    Error error_ = Error::none;
    bool released_ = false;
    bool activeOpen_ = false;
    bool orphaned_ = false;      // close() called: nobody reads any more
    bool writeShut_ = false;     // shutdownWrite() or close()

    // Send side.
    uint32_t iss_ = 0;
    uint64_t sndUna_ = 0;
    uint64_t sndNxt_ = 0;
    uint64_t sndMax_ = 0;        // highest sequence sent + 1
    uint64_t bufferBase_ = 1;    // sequence of sendBuffer_'s first byte
    std::optional<uint64_t> finSeq_;  // our FIN's sequence once shutdownWrite queued it
    uint64_t sndWnd_ = 0;        // bytes, scaled
    uint64_t maxSndWnd_ = 0;
    uint64_t sndWl1_ = 0;        // receive-side sequence of the last window update
    uint64_t sndWl2_ = 0;        // send-side ack of the last window update
    uint32_t sendMSS_ = 536;     // peer's MSS bounded by the path, before options
    uint8_t sndShift_ = 0;
    RingBuffer sendBuffer_;
    std::vector<uint8_t> scratch_;
    Congestion congestion_;
    std::vector<Interval> scoreboard_;  // SACKed ranges above sndUna_, sorted, disjoint
    bool inRecovery_ = false;
    uint64_t recoveryPoint_ = 0;
    uint64_t highRxt_ = 0;              // end of the highest range resent in this recovery
    int dupAcks_ = 0;
    int retries_ = 0;                   // consecutive time-outs (SYN, data, probes)
    int probes_ = 0;                    // unanswered zero-window probes
    int persistBackoff_ = 0;            // probes since the window closed, answered or not
    int keepAlivesSent_ = 0;            // unanswered keep-alives

    // Receive side.
    uint32_t irs_ = 0;
    uint64_t rcvNxt_ = 0;
    uint64_t rcvRight_ = 0;      // right edge we advertised; never moves left
    uint8_t rcvShift_ = 0;
    uint32_t receiveMSS_ = 536;
    RingBuffer receiveBuffer_;
    std::map<uint64_t, std::vector<uint8_t>> outOfOrder_;
    std::size_t outOfOrderBytes_ = 0;
    std::array<uint64_t, 4> recentBlocks_{};  // begin of recently filled out-of-order ranges, newest first
    uint8_t recentBlockCount_ = 0;
    // The blocks last sent, with what they were computed from: every segment
    // carries them, and recomputing walks the out-of-order queue.
    struct SackCache {
        bool valid = false;
        std::size_t pieces = 0;
        uint64_t bytes = 0;
        std::array<uint64_t, 4> recent{};
        uint8_t recentCount = 0;
        uint8_t room = 0;
        uint8_t count = 0;
        std::array<wire::SackBlock, 4> blocks{};
    };
    mutable SackCache sackCache_;
    std::optional<uint64_t> peerFin_;  // sequence of the peer's FIN, seen but maybe not yet reached
    bool finReceived_ = false;         // rcvNxt_ passed the peer's FIN
    bool ackNow_ = false;
    uint32_t unackedBytes_ = 0;        // received since our last ACK
    uint64_t lastAckSent_ = 0;

    // Options.
    bool sackEnabled_ = false;
    bool wscaleAgreed_ = false;
    bool timestampsEnabled_ = false;
    uint32_t tsRecent_ = 0;
    Instant tsOrigin_{};

    // RTT (RFC 6298).
    bool haveRtt_ = false;
    Duration srtt_{};
    Duration rttvar_{};
    Duration rto_{};
    std::optional<uint64_t> rttSeq_;   // timed sequence when timestamps are off
    Instant rttStart_{};
    Instant lastReceived_{};

    // Counters.
    uint64_t retransmittedSegments_ = 0;
    uint64_t timeouts_ = 0;
    uint64_t fastRecoveries_ = 0;
    uint64_t sackRecovered_ = 0;
    uint64_t bytesAcked_ = 0;
    uint64_t bytesReceived_ = 0;
};

}  // namespace zavo::netstack::tcp
