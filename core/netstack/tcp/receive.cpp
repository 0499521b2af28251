// The inbound segment path (RFC 9293 3.10.7), in the RFC's order: sequence
// acceptability (with PAWS, RFC 7323), RST (RFC 5961 3), SYN (RFC 5961 4),
// ACK, data, FIN. Anything inconsistent is dropped, answered with an ACK
// where the RFC asks for one.
#include <algorithm>

#include "connection.hpp"
#include "scope.hpp"

namespace zavo::netstack::tcp {

using namespace wire::tcpflag;

namespace {
bool has(const wire::TCPRepr& segment, uint8_t flag) { return (segment.flags & flag) != 0; }
}  // namespace

// Takes the signed 32-bit distance from rcvNxt_, so the wire number may have wrapped. With irs_
// 0xFFFFFFFF and rcvNxt_ at kBase + 1, wire number 0 has distance 0 and maps to rcvNxt_. Needs
// irs_, so it cannot be used before the peer's SYN is known.
uint64_t Connection::seqFromWire(uint32_t seq) const {
    const auto delta = static_cast<int32_t>(seq - (irs_ + static_cast<uint32_t>(rcvNxt_)));
    return rcvNxt_ + static_cast<uint64_t>(static_cast<int64_t>(delta));
}

// The same conversion around sndUna_: older acknowledgements come out below it and newer ones
// above, with no wrap to consider in comparisons.
uint64_t Connection::ackFromWire(uint32_t ack) const {
    const auto delta = static_cast<int32_t>(ack - seqToWire(sndUna_));
    return sndUna_ + static_cast<uint64_t>(static_cast<int64_t>(delta));
}

void Connection::handleSegment(const wire::TCPRepr& segment) {
    Scope scope(*this);
    if (host_ == nullptr) return;
    switch (state_) {
        case State::closed:
            return;
        case State::synSent:
            onSynSent(segment);
            break;
        default:
            onSynchronized(segment);
            break;
    }
    // The handlers may have finished or failed the connection, which clears host_.
    if (host_ == nullptr) return;
    // Sending comes first because a data segment can carry the ACK; a bare one follows only if
    // ackNow_ still stands.
    transmit();
    if (ackNow_) sendAck();
}

void Connection::onSynSent(const wire::TCPRepr& segment) {
    const bool ack = has(segment, kACK);
    // Only our SYN is outstanding, so the one valid acknowledgement is iss_ + 1. Any other belongs
    // to some older connection and is answered with a reset at the number it claims, unless it is
    // a reset itself.
    if (ack && segment.ackNumber != seqToWire(kBase + 1)) {
        if (!has(segment, kRST)) sendReset(segment.ackNumber);
        return;
    }
    if (has(segment, kRST)) {
        // Only a RST that acknowledges our SYN is believable (RFC 5961 3.2).
        if (ack) fail(Error::connectionRefused);
        return;
    }
    if (!has(segment, kSYN)) return;

    irs_ = segment.sequenceNumber;
    rcvNxt_ = kBase + 1;
    rcvRight_ = rcvNxt_;
    takePeerSynOptions(segment.options);
    if (timestampsEnabled_) tsRecent_ = segment.options.timestamps->value;
    sndWl1_ = kBase;
    sndWl2_ = kBase;
    lastReceived_ = host_->now();
    if (!ack) {
        // Simultaneous open: answer with SYN-ACK and wait for its ACK.
        sndWnd_ = segment.windowSize;
        maxSndWnd_ = sndWnd_;
        enterState(State::synReceived);
        disarm(kRetransmit);
        // The SYN-ACK is a new segment with its own retries, so the count and back-off of the
        // plain SYN must not carry over.
        retries_ = 0;
        rto_ = config_.initialRTO;
        sendSyn(true);
        return;
    }
    sndUna_ = kBase + 1;
    sndWnd_ = uint64_t{segment.windowSize} << sndShift_;
    maxSndWnd_ = sndWnd_;
    sndWl2_ = sndUna_;
    disarm(kRetransmit);
    if (timestampsEnabled_ && segment.options.timestamps->echoReply != 0) {
        rttSample(std::chrono::milliseconds(timestampNow() - segment.options.timestamps->echoReply));
    } else if (retries_ == 0) {
        rttSample(host_->now() - rttStart_);
    }
    retries_ = 0;
    enterState(State::established);
    notify(event::kConnected | event::kWritable);
    // shutdownWrite() was called during the handshake and could only queue the FIN.
    if (finSeq_) enterState(State::finWait1);
    scheduleKeepAlive();
    // This ACK completes the three-way handshake.
    ackNow_ = true;
}

void Connection::onSynchronized(const wire::TCPRepr& segment) {
    const bool rst = has(segment, kRST);
    const bool syn = has(segment, kSYN);
    const bool fin = has(segment, kFIN);

    // A retransmitted SYN while our SYN-ACK is unanswered: send the SYN-ACK again.
    if (state_ == State::synReceived && syn && !has(segment, kACK) && !rst && segment.sequenceNumber == irs_) {
        sendSyn(true);
        return;
    }

    // Simultaneous open: the peer's SYN-ACK repeats its SYN; its ACK is what counts.
    if (state_ == State::synReceived && syn && has(segment, kACK) && !rst && segment.sequenceNumber == irs_ &&
        segment.payload.empty()) {
        // Turn the segment into the bare ACK it amounts to. The SYN used one number, so the ACK
        // sits at irs_ + 1. With SYN cleared the call below cannot come back here, so it recurses
        // only once.
        wire::TCPRepr ack = segment;
        ack.flags = static_cast<uint8_t>(ack.flags & ~(kSYN | kFIN));
        ack.sequenceNumber = irs_ + 1;
        onSynchronized(ack);
        return;
    }

    const uint64_t seq = seqFromWire(segment.sequenceNumber);
    // SYN and FIN each take up one sequence number, like a byte of data.
    const uint64_t length = segment.payload.size() + (syn ? 1 : 0) + (fin ? 1 : 0);

    // The peer retransmitted its FIN because our last ACK was lost.
    if (state_ == State::timeWait && fin && !rst && !syn && seq + length == rcvNxt_) {
        ackNow_ = true;
        arm(kLinger, host_->now() + config_.timeWait);
        return;
    }

    // PAWS (RFC 7323 5.3).
    if (timestampsEnabled_ && !rst && segment.options.timestamps &&
        static_cast<int32_t>(segment.options.timestamps->value - tsRecent_) < 0) {
        ackNow_ = true;
        return;
    }

    // Measures against the edge we advertised and not the space free now, since the peer may
    // rightly send up to what it was told.
    const uint64_t window = rcvRight_ > rcvNxt_ ? rcvRight_ - rcvNxt_ : 0;
    bool acceptable;
    if (length == 0) {
        acceptable = window == 0 ? seq == rcvNxt_ : seq >= rcvNxt_ && seq < rcvNxt_ + window;
    } else if (window == 0) {
        // Zero window: still take the ACK (and RST) of a segment at RCV.NXT;
        // its data is trimmed away below.
        acceptable = seq == rcvNxt_;
    } else {
        const uint64_t last = seq + length - 1;
        // Any overlap with the window is enough. With rcvNxt_ 100 and a window of 50, bytes 90 to
        // 109 pass by their end and 90 to 160 by spanning it, while 80 to 99 are refused. onData()
        // trims what lies outside.
        acceptable = (seq >= rcvNxt_ && seq < rcvNxt_ + window) || (last >= rcvNxt_ && last < rcvNxt_ + window) ||
                     (seq < rcvNxt_ && last >= rcvNxt_ + window);
    }
    if (!acceptable) {
        // The ACK tells a peer that is out of step where we are. A reset gets none.
        if (!rst) ackNow_ = true;
        return;
    }

    if (rst) {
        onReset(seq);
        return;
    }
    if (syn) {
        ackNow_ = true;  // challenge ACK (RFC 5961 4.2)
        return;
    }
    if (!has(segment, kACK)) return;

    lastReceived_ = host_->now();
    keepAlivesSent_ = 0;
    // False means the ACK was unusable or the connection has just finished; in both cases the
    // payload must not be touched.
    if (!onAck(segment, seq)) return;
    if (receivesData()) {
        onData(segment, seq);
    } else if (fin) {
        // The peer's FIN was consumed earlier, so this one is a repeat and needs only an ACK.
        ackNow_ = true;
    }
    if (state_ == State::established || state_ == State::closeWait) scheduleKeepAlive();
}

// Obeys a reset only at exactly rcvNxt_. One elsewhere in the window gets an ACK, and a peer that
// really lost the connection will answer that with a reset at the right number.
bool Connection::onReset(uint64_t seq) {
    if (seq != rcvNxt_) {
        ackNow_ = true;  // challenge ACK (RFC 5961 3.2)
        return false;
    }
    switch (state_) {
        case State::synReceived:
            fail(activeOpen_ ? Error::connectionRefused : Error::connectionReset);
            break;
        case State::closing:
        case State::lastAck:
        case State::timeWait:
            // Both sides have already sent their FIN, so this ends as an orderly close with no
            // error.
            finish();
            break;
        default:
            fail(Error::connectionReset);
            break;
    }
    return true;
}

// Runs before the data is looked at, since it can change the state that decides whether data is
// taken. Returns false if the segment must be dropped or the connection is over.
bool Connection::onAck(const wire::TCPRepr& segment, uint64_t seq) {
    const uint64_t ack = ackFromWire(segment.ackNumber);
    if (state_ == State::synReceived) {
        if (ack <= sndUna_ || ack > sndMax_) {
            sendReset(segment.ackNumber);
            return false;
        }
        if (timestampsEnabled_ && segment.options.timestamps && segment.options.timestamps->echoReply != 0) {
            rttSample(std::chrono::milliseconds(timestampNow() - segment.options.timestamps->echoReply));
        } else if (retries_ == 0) {
            rttSample(host_->now() - rttStart_);
        }
        retries_ = 0;
        disarm(kRetransmit);
        // The SYN is now acknowledged. As ack equals sndUna_ from here on, the handshake is not
        // counted below as acknowledged data.
        sndUna_ = kBase + 1;
        sndWnd_ = uint64_t{segment.windowSize} << sndShift_;
        maxSndWnd_ = std::max(maxSndWnd_, sndWnd_);
        sndWl1_ = seq;
        sndWl2_ = ack;
        enterState(State::established);
        notify(event::kConnected | event::kWritable);
        if (finSeq_) enterState(State::finWait1);
    }
    if (ack > sndMax_) {
        ackNow_ = true;  // acknowledges something never sent
        return false;
    }
    // The allowance is the largest window the peer ever offered, at least 65535 bytes, so ordinary
    // late ACKs still pass.
    if (ack + std::max<uint64_t>(maxSndWnd_, 65535) < sndUna_) {
        ackNow_ = true;  // too old to be real (RFC 5961 5.2)
        return false;
    }
    probes_ = 0;
    updateTimestampRecent(segment, seq);

    const uint64_t window = uint64_t{segment.windowSize} << sndShift_;
    // Must be worked out before sndWnd_ is updated below. A changed window makes the segment a
    // window update and not a sign of loss, and with nothing outstanding nothing can be lost.
    const bool duplicate = ack == sndUna_ && segment.payload.empty() && !has(segment, kFIN) &&
                           window == sndWnd_ && sndMax_ > sndUna_;
    // Accept the window only from a segment at least as new as the last one used, so that a
    // reordered segment cannot bring back an old window.
    if (sndWl1_ < seq || (sndWl1_ == seq && sndWl2_ <= ack)) {
        sndWnd_ = window;
        sndWl1_ = seq;
        sndWl2_ = ack;
        maxSndWnd_ = std::max(maxSndWnd_, sndWnd_);
        if (sndWnd_ > 0) {
            disarm(kPersist);
            persistBackoff_ = 0;
        } else {
            retries_ = 0;  // the peer is alive, only busy: waiting is not a time-out
        }
    }
    if (sackEnabled_ && segment.options.sackBlockCount > 0) addSackBlocks(segment.options);

    if (ack > sndUna_) {
        const auto& ts = segment.options.timestamps;
        onAcked(ack, timestampsEnabled_ && ts && ts->echoReply != 0, ts ? ts->echoReply : 0);
    } else if (duplicate) {
        onDuplicateAck();
    }
    // sndUna_ must have reached the previous recoveryPoint_, so that losses from one flight of
    // data do not cut the window twice.
    if (sackEnabled_ && !inRecovery_ && sndUna_ >= recoveryPoint_ && !scoreboard_.empty() &&
        lossBoundary() > sndUna_) {
        enterRecovery();
    }

    // The FIN takes one number, so it is acknowledged only when sndUna_ has passed finSeq_.
    if (finSeq_ && sndUna_ > *finSeq_) {
        switch (state_) {
            case State::finWait1:
                enterState(State::finWait2);
                break;
            case State::closing:
                enterState(State::timeWait);
                break;
            case State::lastAck:
                finish();
                return false;
            default:
                break;
        }
    }
    return true;
}

void Connection::onAcked(uint64_t ack, bool timestampEcho, uint32_t echoReply) {
    const uint64_t acked = ack - sndUna_;
    // An ACK of our FIN covers one number more than the buffer holds. With 100 bytes and a FIN,
    // ack is bufferBase_ + 101 but only 100 bytes may be consumed.
    const uint64_t end = std::min(ack, dataEnd());
    if (end > bufferBase_) {
        const uint64_t dataAcked = end - bufferBase_;
        sendBuffer_.consume(dataAcked);
        if (sendBuffer_.empty()) scheduleTrim();
        bufferBase_ = end;
        bytesAcked_ += dataAcked;
        notify(event::kWritable);
    }
    sndUna_ = ack;
    // sndNxt_ can lie behind sndMax_; if the ACK passes it, acknowledged bytes must not be sent
    // again.
    if (sndNxt_ < sndUna_) sndNxt_ = sndUna_;
    retries_ = 0;

    if (timestampEcho) {
        const uint32_t elapsed = timestampNow() - echoReply;
        // An echo from ahead of our clock wraps to a huge value: now 1000 with an echo of 1005
        // gives 4294967291, which is ignored.
        if (elapsed < (1u << 31)) rttSample(std::chrono::milliseconds(elapsed));
    } else if (rttSeq_ && ack >= *rttSeq_) {
        rttSample(host_->now() - rttStart_);
        rttSeq_.reset();
    }
    trimScoreboard();

    const auto mss = effectiveMSS();
    if (inRecovery_) {
        if (ack >= recoveryPoint_) {
            inRecovery_ = false;
            dupAcks_ = 0;
            const uint64_t flight = sndMax_ - sndUna_;
            // Leaving recovery with little in flight must not release a burst. With a threshold of
            // 20000, a flight of 3000 and an MSS of 1460, the window becomes 4460 and grows from
            // there.
            congestion_.setWindow(
                static_cast<uint32_t>(std::min<uint64_t>(congestion_.threshold(), flight + mss)));
        } else if (!sackEnabled_) {
            // NewReno partial ACK (RFC 6582 3.2): the next hole is lost too.
            retransmitHead();
            const uint32_t cwnd = congestion_.window();
            // Take out what has left the network and allow one segment more: a window of 20000
            // with 2920 acknowledged becomes 18540. The bound keeps the subtraction from wrapping.
            const uint32_t deflate = static_cast<uint32_t>(std::min<uint64_t>(acked, cwnd));
            congestion_.setWindow(cwnd - deflate + mss);
        } else {
            highRxt_ = std::max(highRxt_, sndUna_);
        }
    } else {
        dupAcks_ = 0;
        // Growth waits until recovery is over, and uses the srtt_ just updated above.
        congestion_.onAck(static_cast<uint32_t>(std::min<uint64_t>(acked, UINT32_MAX)), host_->now(), srtt_);
    }
    if (sndUna_ == sndMax_) {
        disarm(kRetransmit);
    } else {
        restartRetransmitTimer();
    }
}

void Connection::onData(const wire::TCPRepr& segment, uint64_t seq) {
    wire::Bytes payload = segment.payload;
    bool fin = has(segment, kFIN);
    if (seq < rcvNxt_) {
        const uint64_t skip = rcvNxt_ - seq;
        // At equality the FIN is still new. With rcvNxt_ at 110, a segment at 100 with 10 bytes
        // and a FIN loses its data but keeps the FIN at 110; only a larger skip means the FIN was
        // consumed.
        if (skip > payload.size()) {
            payload = {};
            fin = false;  // a FIN before RCV.NXT was consumed already
        } else {
            payload = payload.subspan(static_cast<std::size_t>(skip));
        }
        seq = rcvNxt_;
        if (!segment.payload.empty()) ackNow_ = true;  // a duplicate: the peer missed our ACK
    }
    const uint64_t right = std::max(rcvRight_, rcvNxt_);
    if (seq + payload.size() > right) {
        payload = seq >= right ? wire::Bytes{} : payload.first(static_cast<std::size_t>(right - seq));
        // Bytes ahead of the FIN were cut off, so recording it now would end the stream too early.
        // The peer has to send it again.
        fin = false;
        ackNow_ = true;
    }
    if (!payload.empty()) {
        if (orphaned_) {
            // Nobody will read this: the peer must learn it is lost.
            sendReset(seqToWire(sndMax_));
            finish();
            return;
        }
        if (seq == rcvNxt_) {
            // Read before the append, as drainOutOfOrder() may empty the queue.
            const bool fillsHole = !outOfOrder_.empty();
            receiveBuffer_.append(payload);
            rcvNxt_ += payload.size();
            bytesReceived_ += payload.size();
            unackedBytes_ += static_cast<uint32_t>(payload.size());
            if (fillsHole) {
                drainOutOfOrder();
                ackNow_ = true;
            }
            notify(event::kReadable);
            // Full-sized means the MSS less the options every segment carries.
            const uint32_t full = receiveMSS_ - (timestampsEnabled_ ? 12 : 0);
            // With a receive MSS of 1460 and timestamps, full is 1448, so the second full segment
            // makes 2896 and is acknowledged at once.
            if (unackedBytes_ >= 2 * full || config_.delayedAck <= Duration::zero()) {
                ackNow_ = true;
            } else if (!deadlines_[kDelayedAck]) {
                arm(kDelayedAck, host_->now() + config_.delayedAck);
            }
        } else {
            storeOutOfOrder(seq, payload);
            // Repeated ACKs at once let the sender notice the hole.
            ackNow_ = true;
        }
    }
    if (fin) {
        // The FIN may lie beyond a hole. It is remembered here and takes effect once rcvNxt_ gets
        // there, perhaps with a later segment.
        peerFin_ = seq + payload.size();
        ackNow_ = true;
    }
    if (peerFin_ && *peerFin_ == rcvNxt_) onFinReached();
}

void Connection::onFinReached() {
    rcvNxt_ += 1;
    peerFin_.reset();
    finReceived_ = true;
    // Anything queued beyond the FIN cannot be part of the stream.
    outOfOrder_.clear();
    outOfOrderBytes_ = 0;
    recentBlockCount_ = 0;
    ackNow_ = true;
    notify(event::kReadable);
    switch (state_) {
        case State::established:
            enterState(State::closeWait);
            break;
        // onAck() ran first and would have moved to FIN-WAIT-2 had this segment acknowledged our
        // FIN, so here it is still outstanding.
        case State::finWait1:
            enterState(State::closing);
            break;
        case State::finWait2:
            enterState(State::timeWait);
            break;
        default:
            break;
    }
}

void Connection::updateTimestampRecent(const wire::TCPRepr& segment, uint64_t seq) {
    if (!timestampsEnabled_ || !segment.options.timestamps) return;
    // Only a segment that reaches back to our last ACK may set the value. With delayed ACKs the
    // earliest timestamp is thus echoed, and the peer's RTT includes our delay. The signed test
    // keeps the value from going backwards.
    if (seq <= lastAckSent_ && static_cast<int32_t>(segment.options.timestamps->value - tsRecent_) >= 0) {
        tsRecent_ = segment.options.timestamps->value;
    }
}

void Connection::maybeWindowUpdate() {
    if (host_ == nullptr || !receivesData()) return;
    const std::size_t queued = receiveBuffer_.size();
    const uint64_t free = config_.receiveBufferSize > queued ? config_.receiveBufferSize - queued : 0;
    const uint64_t candidate = rcvNxt_ + std::min<uint64_t>(free, uint64_t{65535} << rcvShift_);
    // Moving the edge by less than a segment would invite tiny segments; small buffers use half
    // their size.
    const uint64_t threshold = std::min<uint64_t>(config_.receiveBufferSize / 2, receiveMSS_);
    const uint64_t right = std::max(rcvRight_, rcvNxt_);
    if (candidate < right + threshold) return;
    // Only worth a segment of its own when the window the peer knows of is
    // at most half of what it could be and the update at least doubles it:
    // with a large window every read would otherwise cost an extra ACK.
    const uint64_t known = right - rcvNxt_;
    const uint64_t largest = std::min<uint64_t>(config_.receiveBufferSize, uint64_t{65535} << rcvShift_);
    // With a buffer of 64000 and no scaling, a drained buffer sends an update if the peer knows of
    // 20000, but not if it knows of 40000.
    if (2 * known > largest || candidate - rcvNxt_ < 2 * known) return;
    sendAck();
}

}  // namespace zavo::netstack::tcp
