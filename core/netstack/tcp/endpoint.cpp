// Opening a connection, the application's calls and event delivery.
//
// Every public entry point (application call, inbound segment, timer) holds a
// Scope: it keeps the endpoint alive while Host::released() may drop the
// stack's reference, re-arms the one timer, and delivers the accumulated
// event bits once, when the outermost entry point returns.
#include <algorithm>

#include "connection.hpp"
#include "scope.hpp"

namespace zavo::netstack::tcp {

// Sends nothing: startConnect() or startAccept() must follow. The floor of 64 keeps a tiny path
// value from making the segment size useless or zero.
Connection::Connection(Host& host, const Config& config, const FlowId& id)
    : host_(&host), config_(config), id_(id), timer_(host.timers(), [this] { onTimer(); }) {
    rto_ = config_.initialRTO;
    tsOrigin_ = host.now();
    lastReceived_ = tsOrigin_;
    receiveMSS_ = std::max<uint32_t>(host.maxSegmentSize(id_), 64);
}

Connection::~Connection() = default;

void Connection::startConnect() {
    Scope scope(*this);
    activeOpen_ = true;
    iss_ = host_->initialSequence(id_);
    // The SYN occupies kBase and data starts at kBase + 1. The low 32 bits of kBase are zero, so
    // seqToWire(kBase) is exactly iss_.
    sndUna_ = kBase;
    sndNxt_ = kBase + 1;
    sndMax_ = kBase + 1;
    bufferBase_ = kBase + 1;
    rcvShift_ = 0;
    // The shift must be known before sendSyn(), which offers it. takePeerSynOptions() sets it back
    // to 0 if the peer does not scale.
    if (config_.windowScaling) rcvShift_ = wantedShift();
    enterState(State::synSent);
    rttStart_ = host_->now();
    sendSyn(false);
}

void Connection::startAccept(const wire::TCPRepr& syn) {
    Scope scope(*this);
    iss_ = host_->initialSequence(id_);
    sndUna_ = kBase;
    sndNxt_ = kBase + 1;
    sndMax_ = kBase + 1;
    bufferBase_ = kBase + 1;
    irs_ = syn.sequenceNumber;
    rcvNxt_ = kBase + 1;
    // Nothing has been advertised yet, so the right edge starts at rcvNxt_, which means a zero
    // window.
    rcvRight_ = rcvNxt_;
    // The options must be settled before the SYN-ACK goes out, because it may only agree to what
    // the peer offered. This also sets timestampsEnabled_, which guarantees that the timestamp
    // read below is present.
    takePeerSynOptions(syn.options);
    sndWnd_ = syn.windowSize;  // never scaled in a SYN
    maxSndWnd_ = sndWnd_;
    sndWl1_ = kBase;
    sndWl2_ = kBase;
    if (timestampsEnabled_) tsRecent_ = syn.options.timestamps->value;
    enterState(State::synReceived);
    rttStart_ = host_->now();
    sendSyn(true);
}

// Finds the smallest shift that lets the 16-bit window field express the whole receive buffer. For
// 1 MiB a shift of 4 still gives 65536, one too many, so the result is 5. RFC 7323 allows at most
// 14.
uint8_t Connection::wantedShift() const {
    uint8_t shift = 0;
    while (shift < 14 && (config_.receiveBufferSize >> shift) > 65535) ++shift;
    return shift;
}

// Settles what both sides agreed on, for either direction of opening. An option is used only if
// the configuration wants it and the peer's SYN carried it.
void Connection::takePeerSynOptions(const wire::TCPOptions& options) {
    const uint32_t fallback = id_.remoteAddress.v6 ? 1220 : 536;
    const uint32_t peer = options.maxSegmentSize ? std::max<uint32_t>(*options.maxSegmentSize, 64) : fallback;
    sendMSS_ = std::min<uint32_t>(peer, receiveMSS_);
    if (config_.windowScaling && options.windowScale) {
        sndShift_ = std::min<uint8_t>(*options.windowScale, 14);
        wscaleAgreed_ = true;
        // The active side chose its shift before sending its SYN and must keep it.
        if (!activeOpen_) rcvShift_ = wantedShift();
    } else {
        sndShift_ = 0;
        rcvShift_ = 0;
        wscaleAgreed_ = false;
    }
    sackEnabled_ = config_.sack && options.sackPermitted;
    timestampsEnabled_ = config_.timestamps && options.timestamps.has_value();
    // Comes last, because the initial window depends on the segment size settled above.
    congestion_.reset(config_.congestion, effectiveMSS());
}

std::shared_ptr<Endpoint> Endpoint::connect(Host& host, const Config& config, const FlowId& id) {
    auto endpoint = std::make_shared<Connection>(host, config, id);
    endpoint->startConnect();
    return endpoint;
}

std::shared_ptr<Endpoint> Endpoint::accept(Host& host, const Config& config, const FlowId& id,
                                           const wire::TCPRepr& syn) {
    auto endpoint = std::make_shared<Connection>(host, config, id);
    endpoint->startAccept(syn);
    return endpoint;
}

// ---- state ----

bool Connection::synchronized() const {
    return state_ != State::closed && state_ != State::synSent && state_ != State::synReceived;
}

// The states after our shutdown count as well: shutdownWrite() changes the state at once, while
// data queued ahead of the FIN may still have to be sent or resent.
bool Connection::canSendData() const {
    switch (state_) {
        case State::established:
        case State::closeWait:
        case State::finWait1:
        case State::closing:
        case State::lastAck:
            return true;
        default:
            return false;
    }
}

// In the other synchronized states the peer's FIN has been consumed, so no new data can follow.
bool Connection::receivesData() const {
    return state_ == State::established || state_ == State::finWait1 || state_ == State::finWait2;
}

// For the application TIME-WAIT is already closed; only the linger deadline keeps the connection.
// That deadline is armed after the loop, which would otherwise clear it.
void Connection::enterState(State next) {
    state_ = next;
    if (next == State::closed || next == State::timeWait) {
        notify(event::kClosed | event::kReadable | event::kWritable);
        freeBuffers();
        for (auto& deadline : deadlines_) deadline.reset();
        if (next == State::timeWait && host_) arm(kLinger, host_->now() + config_.timeWait);
    }
    // With nobody left to read, a peer that never sends its FIN must not hold the connection for
    // ever.
    if (next == State::finWait2 && orphaned_ && host_) arm(kLinger, host_->now() + config_.finWait2Timeout);
}

void Connection::freeBuffers() {
    sendBuffer_.clear();
    scratch_ = {};
    outOfOrder_.clear();
    outOfOrderBytes_ = 0;
    recentBlockCount_ = 0;
    scoreboard_ = {};
    // After an orderly close the application may still read what had arrived, so received data
    // goes only when it was abandoned or the connection failed.
    if (orphaned_ || error_ != Error::none) receiveBuffer_.clear();
}

void Connection::fail(Error error) {
    if (state_ == State::closed) return;
    // Set before enterState(), whose freeBuffers() looks at it. The check above keeps the first
    // error if a second failure follows.
    error_ = error;
    enterState(State::closed);
    receiveBuffer_.clear();
    release();
}

void Connection::finish() {
    enterState(State::closed);
    release();
}

// Tells the host at most once. Afterwards host_ is null, so callers that go on must check it
// before using the host.
void Connection::release() {
    timer_.cancel();
    if (released_ || host_ == nullptr) return;
    released_ = true;
    Host* host = host_;
    host_ = nullptr;  // the host forgets us; nothing may reach it any more
    host->released(*this);
}

// Bits raised by the callback itself are delivered by the next turn of the loop. Without an
// observer they stay pending.
void Connection::flushEvents() {
    while (pendingEvents_ != 0 && observer_) {
        const uint32_t events = pendingEvents_;
        pendingEvents_ = 0;
        auto observer = observer_;  // the callback may replace itself
        observer(events);
    }
}

void Connection::detach() {
    Scope scope(*this);
    if (host_ == nullptr) return;
    // Cleared before enterState(), and release() is not called, so a host that lets go of the
    // connection gets no released() call in return.
    host_ = nullptr;
    timer_.cancel();
    for (auto& deadline : deadlines_) deadline.reset();
    if (state_ != State::closed) {
        error_ = Error::aborted;
        enterState(State::closed);
    }
}

// ---- application side ----

Info Connection::info() const {
    Info out;
    out.state = state_;
    out.smoothedRTT = srtt_;
    out.rttVariance = rttvar_;
    out.rto = rto_;
    out.congestionWindow = congestion_.window();
    out.slowStartThreshold = congestion_.threshold();
    out.sendMSS = effectiveMSS();
    out.retransmittedSegments = retransmittedSegments_;
    out.timeouts = timeouts_;
    out.fastRecoveries = fastRecoveries_;
    out.sackRecoveredSegments = sackRecovered_;
    out.bytesAcked = bytesAcked_;
    out.bytesReceived = bytesReceived_;
    // Bytes stay in sendBuffer_ until they are acknowledged, so this counts those in flight as
    // well as those not yet sent.
    out.sendQueued = sendBuffer_.size();
    out.receiveQueued = receiveBuffer_.size();
    out.outOfOrderQueued = outOfOrderBytes_;
    return out;
}

// Returns 0 both when nothing has arrived yet and at the end of the stream; readClosed() tells the
// two apart. Draining the buffer may open the window, hence the update at the end.
std::size_t Connection::read(std::span<uint8_t> out) {
    Scope scope(*this);
    const std::size_t count = receiveBuffer_.copyOut(0, out);
    if (count == 0) return 0;
    receiveBuffer_.consume(count);
    if (receiveBuffer_.empty()) scheduleTrim();
    maybeWindowUpdate();
    return count;
}

bool Connection::readClosed() const {
    if (!receiveBuffer_.empty()) return false;
    return finReceived_ || state_ == State::closed || orphaned_ || error_ != Error::none;
}

// May take only part of the data, and returns 0 when the buffer is full or writing is closed.
// Before the handshake ends, bytes are accepted and wait in the buffer.
std::size_t Connection::write(std::span<const uint8_t> data) {
    Scope scope(*this);
    const std::size_t count = std::min(data.size(), writable());
    if (count == 0) return 0;
    sendBuffer_.append(data.first(count));
    transmit();
    return count;
}

std::size_t Connection::writable() const {
    if (writeClosed()) return 0;
    return config_.sendBufferSize > sendBuffer_.size() ? config_.sendBufferSize - sendBuffer_.size() : 0;
}

bool Connection::writeClosed() const {
    return writeShut_ || state_ == State::closed || state_ == State::timeWait || error_ != Error::none;
}

void Connection::shutdownWrite() {
    Scope scope(*this);
    if (writeShut_ || state_ == State::closed) return;
    writeShut_ = true;
    // The FIN takes the number right after the last queued byte: with 100 bytes from bufferBase_
    // on, it is bufferBase_ + 100. Nothing may be appended after this, which writeShut_ ensures
    // through writable().
    finSeq_ = dataEnd();
    notify(event::kWritable);
    // During the handshake the state stays as it is; the code that enters ESTABLISHED sees finSeq_
    // and moves on to FIN-WAIT-1.
    if (state_ == State::established) enterState(State::finWait1);
    else if (state_ == State::closeWait) enterState(State::lastAck);
    transmit();
}

void Connection::close() {
    Scope scope(*this);
    if (orphaned_) return;
    orphaned_ = true;
    switch (state_) {
        case State::closed:
            return;
        case State::synSent:
            // The peer has not answered our SYN, so there is no connection to reset.
            finish();
            return;
        default:
            break;
    }
    if (!receiveBuffer_.empty() || state_ == State::synReceived) {
        // Unread data would be lost silently: tell the peer (RFC 2525 2.17).
        if (state_ != State::timeWait) sendReset(seqToWire(sndMax_));
        finish();
        return;
    }
    receiveBuffer_.clear();
    if (!writeShut_) {
        shutdownWrite();
    } else if (state_ == State::finWait2 && host_) {
        // Our FIN was acknowledged before close(), so enterState() saw no orphan then and armed no
        // limit; do it now.
        arm(kLinger, host_->now() + config_.finWait2Timeout);
    }
}

void Connection::abort() {
    Scope scope(*this);
    if (state_ == State::closed) return;
    // The reset must go out before fail(), which gives up the host.
    if (state_ != State::synSent && state_ != State::timeWait) sendReset(seqToWire(sndMax_));
    fail(Error::aborted);
}

const char* stateName(State state) {
    switch (state) {
        case State::closed: return "CLOSED";
        case State::synSent: return "SYN-SENT";
        case State::synReceived: return "SYN-RECEIVED";
        case State::established: return "ESTABLISHED";
        case State::finWait1: return "FIN-WAIT-1";
        case State::finWait2: return "FIN-WAIT-2";
        case State::closeWait: return "CLOSE-WAIT";
        case State::closing: return "CLOSING";
        case State::lastAck: return "LAST-ACK";
        case State::timeWait: return "TIME-WAIT";
    }
    return "UNKNOWN";
}

}  // namespace zavo::netstack::tcp
