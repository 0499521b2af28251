// Building the segments we send: header fields from the connection's state,
// the options of a SYN (MSS, window scale, SACK permitted, timestamps) and of
// later segments (timestamps, SACK blocks fitted into 40 option bytes), and
// the receive window with receiver-side silly window avoidance
// (RFC 9293 3.8.6.2.2): the right edge moves only in steps worth advertising
// and never moves left.
#include <algorithm>

#include "connection.hpp"

namespace zavo::netstack::tcp {

using namespace wire::tcpflag;

uint32_t Connection::timestampNow() const {
    const Instant now = host_ ? host_->now() : tsOrigin_;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - tsOrigin_).count();
    // Offset by the ISS so that timestamps do not reveal uptime (RFC 7323 7.1).
    return iss_ + static_cast<uint32_t>(ms);
}

uint16_t Connection::windowField(bool syn) {
    const std::size_t queued = receiveBuffer_.size();
    const uint64_t free = config_.receiveBufferSize > queued ? config_.receiveBufferSize - queued : 0;
    if (syn) {
        const uint64_t value = std::min<uint64_t>(free, 65535);
        rcvRight_ = rcvNxt_ + value;
        return static_cast<uint16_t>(value);
    }
    const uint64_t maxWindow = uint64_t{65535} << rcvShift_;
    const uint64_t candidate = rcvNxt_ + ((std::min(free, maxWindow) >> rcvShift_) << rcvShift_);
    if (rcvRight_ < rcvNxt_) rcvRight_ = rcvNxt_;
    const uint64_t step = std::min<uint64_t>(config_.receiveBufferSize / 2, receiveMSS_);
    if (candidate >= rcvRight_ + step) rcvRight_ = candidate;
    const uint64_t value = (rcvRight_ - rcvNxt_) >> rcvShift_;
    return static_cast<uint16_t>(std::min<uint64_t>(value, 65535));
}

bool Connection::emit(uint8_t flags, uint64_t seq, wire::Bytes payload) {
    if (host_ == nullptr) return false;
    wire::TCPRepr segment;
    segment.sourcePort = id_.localPort;
    segment.destinationPort = id_.remotePort;
    segment.sequenceNumber = seqToWire(seq);
    segment.flags = flags;
    const bool syn = (flags & kSYN) != 0;
    if ((flags & kACK) != 0) segment.ackNumber = irs_ + static_cast<uint32_t>(rcvNxt_);
    segment.windowSize = windowField(syn);
    auto& options = segment.options;
    if (syn) {
        options.maxSegmentSize = static_cast<uint16_t>(std::min<uint32_t>(receiveMSS_, 65535));
        // On a SYN-ACK, only what the peer's SYN offered (RFC 7323 2.2, 3.2; RFC 2018 2).
        const bool offer = activeOpen_ && state_ == State::synSent;
        if (offer ? config_.windowScaling : wscaleAgreed_) options.windowScale = rcvShift_;
        if (offer ? config_.sack : sackEnabled_) options.sackPermitted = true;
        if (offer ? config_.timestamps : timestampsEnabled_) options.timestamps = wire::TCPTimestamps{timestampNow(), tsRecent_};
    } else {
        uint8_t room = 4;
        if (timestampsEnabled_) {
            options.timestamps = wire::TCPTimestamps{timestampNow(), tsRecent_};
            room = 3;
        }
        if (sackEnabled_ && (flags & kACK) != 0 && !outOfOrder_.empty()) {
            options.sackBlockCount = fillSackBlocks(options.sackBlocks, room);
        }
    }
    segment.payload = payload;
    const bool sent = host_->output(id_, segment);
    if ((flags & kACK) != 0) {
        lastAckSent_ = rcvNxt_;
        ackNow_ = false;
        unackedBytes_ = 0;
        disarm(kDelayedAck);
    }
    return sent;
}

// At SND.MAX, not at a SND.NXT rewound by a time-out: the peer may hold
// everything below, and would find a lower sequence unacceptable, ignore the
// ACK and answer with one of its own.
void Connection::sendAck() { emit(kACK, sndMax_, {}); }

void Connection::sendSyn(bool withAck) {
    emit(withAck ? (kSYN | kACK) : kSYN, kBase, {});
    if (host_ != nullptr) arm(kRetransmit, host_->now() + rto_);
}

void Connection::sendReset(uint32_t wireSeq) {
    if (host_ == nullptr) return;
    wire::TCPRepr segment;
    segment.sourcePort = id_.localPort;
    segment.destinationPort = id_.remotePort;
    segment.sequenceNumber = wireSeq;
    segment.flags = kRST;
    host_->output(id_, segment);
}

}  // namespace zavo::netstack::tcp
