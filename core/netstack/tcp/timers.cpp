// Round-trip estimation and the RTO (RFC 6298), and the connection's
// deadlines: retransmission (SYN, data, FIN), delayed ACK, zero-window
// persist, keep-alive, the TIME_WAIT / orphaned FIN_WAIT_2 linger, and the
// return of drained buffers' memory after a quiet second. They
// share one TimerQueue timer armed at the earliest, which keeps an idle
// connection small.
#include <algorithm>

#include "connection.hpp"
#include "scope.hpp"

namespace zavo::netstack::tcp {

namespace {
// Long enough that a streaming connection keeps its buffers between bursts.
constexpr Duration kTrimDelay = std::chrono::seconds(1);
}  // namespace

void Connection::rearm() {
    if (host_ == nullptr) {
        timer_.cancel();
        return;
    }
    std::optional<Instant> earliest;
    for (const auto& deadline : deadlines_) {
        if (deadline && (!earliest || *deadline < *earliest)) earliest = deadline;
    }
    if (!earliest) {
        timer_.cancel();
    } else if (!timer_.armed() || *earliest < timer_.deadline()) {
        // A later deadline leaves the queue alone: the early wake-up finds
        // nothing due and re-arms, which is cheaper than moving the timer on
        // every ACK.
        timer_.arm(*earliest);
    }
}

void Connection::onTimer() {
    Scope scope(*this);
    if (host_ == nullptr) return;
    const Instant now = host_->now();
    auto due = [&](Deadline which) {
        if (host_ == nullptr || !deadlines_[which] || *deadlines_[which] > now) return false;
        deadlines_[which].reset();
        return true;
    };
    if (due(kLinger)) {
        finish();
        return;
    }
    if (due(kRetransmit)) onRetransmitTimer();
    if (due(kPersist)) onPersistTimer();
    if (due(kKeepAlive)) onKeepAliveTimer();
    if (due(kDelayedAck)) sendAck();
    if (due(kTrim)) {
        sendBuffer_.trim();
        receiveBuffer_.trim();
        if (sendBuffer_.empty()) scratch_ = {};
    }
}

void Connection::scheduleTrim() {
    if (host_ == nullptr) {
        // Closed for good: nothing will refill them.
        sendBuffer_.trim();
        receiveBuffer_.trim();
        return;
    }
    if (!deadlines_[kTrim]) arm(kTrim, host_->now() + kTrimDelay);
}

Duration Connection::backedOff(Duration base, int count) const {
    Duration value = base;
    for (int i = 0; i < count && value < config_.maxRTO; ++i) value *= 2;
    return std::min(value, config_.maxRTO);
}

void Connection::rttSample(Duration rtt) {
    if (rtt < Duration::zero()) return;
    if (!haveRtt_) {
        srtt_ = rtt;
        rttvar_ = rtt / 2;
        haveRtt_ = true;
    } else {
        const Duration error = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
        rttvar_ = (rttvar_ * 3 + error) / 4;
        srtt_ = (srtt_ * 7 + rtt) / 8;
    }
    const Duration variance = std::max<Duration>(std::chrono::milliseconds(1), rttvar_ * 4);
    rto_ = std::clamp<Duration>(srtt_ + variance, config_.minRTO, config_.maxRTO);
}

void Connection::restartRetransmitTimer() {
    if (host_ == nullptr) return;
    arm(kRetransmit, host_->now() + rto_);
}

void Connection::onRetransmitTimer() {
    if (state_ == State::synSent || state_ == State::synReceived) {
        if (++retries_ > config_.maxSynRetransmits) {
            fail(Error::timedOut);
            return;
        }
        ++timeouts_;
        ++retransmittedSegments_;
        rto_ = std::min(rto_ * 2, config_.maxRTO);
        sendSyn(state_ == State::synReceived);
        return;
    }
    if (sndMax_ == sndUna_) return;
    if (++retries_ > config_.maxRetransmits) {
        sendReset(seqToWire(sndMax_));
        fail(Error::timedOut);
        return;
    }
    rto_ = std::min(rto_ * 2, config_.maxRTO);
    onTimeout();
    // A closed window sends nothing: ask for the window instead.
    if (sndNxt_ == sndUna_ && sndWnd_ == 0) sendProbe();
    restartRetransmitTimer();
}

void Connection::onPersistTimer() {
    if (!canSendData() || sndWnd_ > 0 || sndNxt_ >= sendLimit()) {
        probes_ = 0;
        persistBackoff_ = 0;
        transmit();
        return;
    }
    // A peer that answers may keep its window closed as long as it likes;
    // only probes nobody answers count toward giving up.
    if (++probes_ > config_.maxRetransmits) {
        fail(Error::timedOut);
        return;
    }
    sendProbe();
    ++persistBackoff_;
    arm(kPersist, host_->now() + backedOff(rto_, persistBackoff_));
}

void Connection::scheduleKeepAlive() {
    if (!config_.keepAlive || host_ == nullptr) return;
    arm(kKeepAlive, lastReceived_ + config_.keepAliveIdle);
}

void Connection::onKeepAliveTimer() {
    if (!config_.keepAlive || !(state_ == State::established || state_ == State::closeWait)) return;
    const Instant now = host_->now();
    if (keepAlivesSent_ == 0 && now < lastReceived_ + config_.keepAliveIdle) {
        arm(kKeepAlive, lastReceived_ + config_.keepAliveIdle);
        return;
    }
    if (keepAlivesSent_ >= config_.keepAliveCount) {
        sendReset(seqToWire(sndMax_));
        fail(Error::timedOut);
        return;
    }
    ++keepAlivesSent_;
    sendProbe();
    arm(kKeepAlive, now + config_.keepAliveInterval);
}

}  // namespace zavo::netstack::tcp
