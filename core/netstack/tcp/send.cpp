// Transmission: new data within the smaller of the peer's window and the
// congestion window, loss recovery (RFC 6675 with SACK, RFC 6582 NewReno
// without), sender-side silly window avoidance (RFC 9293 3.8.6.2.1) and the
// FIN after the last queued byte. Payloads borrow from the send ring; only a
// segment that straddles the ring's end is copied, into one reused scratch.
#include <algorithm>

#include "connection.hpp"

namespace zavo::netstack::tcp {

using namespace wire::tcpflag;

uint32_t Connection::effectiveMSS() const {
    // Options we put on every segment come out of the peer's MSS (RFC 6691).
    const uint32_t overhead = timestampsEnabled_ ? 12 : 0;
    return sendMSS_ > overhead + 32 ? sendMSS_ - overhead : 32;
}

uint64_t Connection::sendLimit() const { return finSeq_ ? *finSeq_ + 1 : dataEnd(); }

uint32_t Connection::flightSize() const {
    const uint64_t outstanding = sndNxt_ - sndUna_ - sackedIn(sndUna_, sndNxt_);
    return static_cast<uint32_t>(std::min<uint64_t>(outstanding, UINT32_MAX));
}

void Connection::transmit() {
    if (host_ == nullptr || !canSendData()) return;
    while (sendOne()) {
    }
    const bool nothingOutstanding = sndMax_ == sndUna_;
    if (nothingOutstanding && sndNxt_ < sendLimit() && sndWnd_ == 0 && !deadlines_[kPersist]) {
        arm(kPersist, host_->now() + backedOff(rto_, persistBackoff_));
    }
}

bool Connection::sendOne() {
    const uint32_t mss = effectiveMSS();
    const uint64_t cwnd = congestion_.window();
    const bool sackRecovery = inRecovery_ && sackEnabled_;
    uint64_t inFlight;
    if (sackRecovery) {
        inFlight = pipe();
        if (inFlight + mss > cwnd) return false;
        if (auto hole = nextLostHole()) {
            uint64_t length = std::min<uint64_t>(mss, hole->end - hole->begin);
            bool fin = false;
            if (finSeq_ && hole->begin + length > *finSeq_) {
                length = *finSeq_ - hole->begin;
                fin = true;
            }
            sendData(hole->begin, static_cast<std::size_t>(length), fin, true);
            highRxt_ = hole->begin + length + (fin ? 1 : 0);
            ++sackRecovered_;
            return true;
        }
    } else {
        inFlight = flightSize();
    }

    const uint64_t limit = sendLimit();
    uint64_t runEnd = UINT64_MAX;
    if (sndNxt_ < sndMax_) {
        // Resending after a time-out: skip what the peer holds already.
        sndNxt_ = std::max(skipSacked(sndNxt_, runEnd), sndNxt_);
    }
    if (sndNxt_ >= limit) return false;

    const uint64_t cwndRoom = cwnd > inFlight ? cwnd - inFlight : 0;
    const uint64_t windowRight = sndUna_ + sndWnd_;
    const uint64_t windowRoom = windowRight > sndNxt_ ? windowRight - sndNxt_ : 0;
    const uint64_t room = std::min(cwndRoom, windowRoom);
    const uint64_t available = dataEnd() > sndNxt_ ? std::min(dataEnd(), runEnd) - sndNxt_ : 0;
    const uint64_t length = std::min<uint64_t>({mss, available, room});
    const bool fin = finSeq_ && sndNxt_ + length == *finSeq_ && runEnd > *finSeq_ && cwndRoom >= length;
    if (length == 0 && !fin) return false;
    if (!fin && length < mss && length < available && inFlight > 0) {
        // A small segment only because the window is small: wait for it to open.
        return false;
    }
    const bool retransmission = sndNxt_ < sndMax_;
    sendData(sndNxt_, static_cast<std::size_t>(length), fin, retransmission);
    sndNxt_ += length + (fin ? 1 : 0);
    sndMax_ = std::max(sndMax_, sndNxt_);
    return true;
}

void Connection::sendData(uint64_t begin, std::size_t length, bool fin, bool retransmission) {
    wire::Bytes payload;
    if (length > 0) payload = sendBuffer_.view(static_cast<std::size_t>(begin - bufferBase_), length, scratch_);
    uint8_t flags = kACK;
    if (fin) flags |= kFIN;
    if (length > 0 && begin + length == dataEnd()) flags |= kPSH;
    emit(flags, begin, payload);
    if (retransmission) {
        ++retransmittedSegments_;
        if (rttSeq_ && *rttSeq_ > begin) rttSeq_.reset();  // Karn: the sample would be ambiguous
    } else if (!timestampsEnabled_ && !rttSeq_ && length > 0) {
        rttSeq_ = begin + length;
        rttStart_ = host_ ? host_->now() : Instant{};
    }
    if (!deadlines_[kRetransmit]) restartRetransmitTimer();
}

void Connection::retransmitHead() {
    const uint64_t limit = std::min(sendLimit(), sndMax_);
    if (sndUna_ >= limit) return;
    uint64_t length = std::min<uint64_t>(effectiveMSS(), limit - sndUna_);
    bool fin = false;
    if (finSeq_ && sndUna_ + length > *finSeq_) {
        length = *finSeq_ - sndUna_;
        fin = true;
    }
    sendData(sndUna_, static_cast<std::size_t>(length), fin, true);
}

void Connection::enterRecovery() {
    inRecovery_ = true;
    recoveryPoint_ = sndMax_;
    highRxt_ = sndUna_;
    ++fastRecoveries_;
    rttSeq_.reset();
    const uint32_t flight = static_cast<uint32_t>(std::min<uint64_t>(sndMax_ - sndUna_, UINT32_MAX));
    const uint32_t ssthresh = congestion_.onLoss(flight, host_->now());
    if (sackEnabled_) {
        congestion_.setWindow(ssthresh);
        // The first hole goes out now whatever the pipe says (RFC 6675 5, step 4.3).
        if (auto hole = nextLostHole()) {
            uint64_t length = std::min<uint64_t>(effectiveMSS(), hole->end - hole->begin);
            bool fin = false;
            if (finSeq_ && hole->begin + length > *finSeq_) {
                length = *finSeq_ - hole->begin;
                fin = true;
            }
            sendData(hole->begin, static_cast<std::size_t>(length), fin, true);
            highRxt_ = hole->begin + length + (fin ? 1 : 0);
            ++sackRecovered_;
        }
    } else {
        retransmitHead();
        congestion_.setWindow(ssthresh + 3 * effectiveMSS());
    }
}

void Connection::onDuplicateAck() {
    ++dupAcks_;
    if (inRecovery_) {
        // NewReno inflates for each segment that left the network.
        if (!sackEnabled_) congestion_.setWindow(congestion_.window() + effectiveMSS());
        return;
    }
    if (dupAcks_ >= 3 && sndUna_ >= recoveryPoint_) enterRecovery();
}

void Connection::onTimeout() {
    ++timeouts_;
    const uint32_t flight = static_cast<uint32_t>(std::min<uint64_t>(sndMax_ - sndUna_, UINT32_MAX));
    congestion_.onTimeout(flight, host_->now());
    inRecovery_ = false;
    dupAcks_ = 0;
    recoveryPoint_ = sndMax_;
    // The peer may have reneged; resend from the first unacknowledged byte
    // (RFC 2018 8, RFC 6675 5.1).
    scoreboard_.clear();
    rttSeq_.reset();
    sndNxt_ = sndUna_;
    transmit();
}

void Connection::sendProbe() {
    // Sequence one below SND.UNA: outside the peer's window, so it answers
    // with an ACK that carries its current window.
    emit(kACK, sndUna_ - 1, {});
}

}  // namespace zavo::netstack::tcp
