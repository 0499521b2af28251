/*
 * Connects a packet interface and a UDP transport to the protocol device on one event loop. Both
 * readable callbacks feed their input to the device, which puts its results into the shared outbox
 * out_; flush then sends and clears it. Each entry point that drives the device ends by flushing
 * and setting the timer again, because the device's next deadline may have changed. The loop has
 * to outlive this object, and close ends all of it for good.
 */
#include "zavo/awg/tunnel_device.hpp"

#include <cstring>

namespace zavo::awg {

TunnelDevice::TunnelDevice(asio::io_context& loop, std::unique_ptr<PacketInterface> packets,
                           std::unique_ptr<UDPTransport> udp, Logger logger, Clock& clock, Random& random)
    : packets_(std::move(packets)),
      udp_(std::move(udp)),
      logger_(std::move(logger)),
      clock_(clock),
      device_(clock, random),
      timer_(loop) {
    device_.setMTU(packets_->mtu());
    // The receive buffers take the larger of the two batch sizes, while the read buffers below
    // follow the packet interface alone.
    const std::size_t batch = std::max(udp_->batchSize(), packets_->batchSize());
    receiveBufferSize_ = std::max(kBufferSize, udp_->receiveBufferSize());
    receiveBuffers_.resize(batch);
    for (auto& b : receiveBuffers_) b.reset(new uint8_t[receiveBufferSize_]);
    received_.resize(batch);
    // The headroom comes on top of the packet size, so a full-size packet still fits behind it.
    readBuffers_.assign(packets_->batchSize(), std::vector<uint8_t>(kBufferSize + kHeadroom));
    for (auto& b : readBuffers_) readViews_.emplace_back(b.data(), b.size());
    readSizes_.resize(packets_->batchSize());
    packets_->start([this] { onPacketsReadable(); }, [] {});
}

TunnelDevice::~TunnelDevice() { close(); }

ConfigResult TunnelDevice::ipcSet(std::string_view body) {
    // The request is tried on a copy first, so a malformed one returns before the sockets or the
    // running device are touched.
    DeviceConfig candidate = device_.config();
    ConfigResult result = applySetRequest(candidate, body);
    if (!result.ok()) return result;
    if (transportOpen_ && candidate.listenPort != device_.config().listenPort) {
        // Rebind first, so a port in use refuses the whole request.
        udp_->close();
        transportOpen_ = false;
        if (!openTransport(candidate.listenPort)) {
            // port_ still holds the previous port, as openTransport changes it only on success, so
            // this goes back to the old binding.
            openTransport(port_);
            return {kErrnoAddressInUse, "cannot bind the listen port"};
        }
    }
    if (candidate.fwmark != device_.config().fwmark && !udp_->setMark(candidate.fwmark)) {
        return {kErrnoAddressInUse, "cannot set the socket mark"};
    }
    result = device_.set(body, out_);
    flush();
    scheduleTimer();
    return result;
}

bool TunnelDevice::openTransport(uint16_t port) {
    auto opened = udp_->open(port, [this](std::size_t i) { onUDPReadable(i); });
    if (!opened) return false;
    receivers_ = std::move(opened->receivers);
    // Taken from the result and not from the argument: a request for port 0 lets the system
    // choose.
    port_ = opened->port;
    transportOpen_ = true;
    device_.setBoundPort(port_);
    // A mark belongs to the socket, so a newly opened one needs it again.
    if (device_.config().fwmark != 0) udp_->setMark(device_.config().fwmark);
    return true;
}

bool TunnelDevice::up() {
    if (closed_) return false;
    if (!transportOpen_ && !openTransport(device_.config().listenPort)) {
        if (logger_.error) logger_.error("cannot open the UDP transport");
        return false;
    }
    device_.up(out_);
    flush();
    scheduleTimer();
    return true;
}

void TunnelDevice::closeTransport() {
    udp_->close();
    // With the list empty, a wake-up that still arrives is turned away by the index check in
    // onUDPReadable.
    receivers_.clear();
    transportOpen_ = false;
}

bool TunnelDevice::reopenTransport() {
    if (transportOpen_) return true;
    // Uses the port of the last binding, not the configured one, so peers can still reach the same
    // port.
    return openTransport(port_);
}

bool TunnelDevice::sendHandshakeInitiation(const PublicKey& peer) {
    const bool ok = device_.sendHandshakeInitiation(peer, out_);
    flush();
    scheduleTimer();
    return ok;
}

void TunnelDevice::sendKeepalivesToAll() {
    device_.sendKeepalivesToAll(out_);
    flush();
    scheduleTimer();
}

void TunnelDevice::close() {
    if (closed_) return;
    // Set before anything is torn down, so that a timer handler or scheduleTimer running later
    // does nothing.
    closed_ = true;
    timer_.cancel();
    device_.down();
    closeTransport();
    packets_->close();
}

void TunnelDevice::onUDPReadable(std::size_t receiver) {
    if (receiver >= receivers_.size()) return;
    // A few batches per wake-up, then let the other sources have the loop.
    for (int round = 0; round < 8; ++round) {
        // Views and sizes are set afresh for each round, because the receiver overwrites them with
        // its results.
        for (std::size_t i = 0; i < received_.size(); ++i) {
            received_[i].buffer = MutableByteView(receiveBuffers_[i].get(), receiveBufferSize_);
            received_[i].size = 0;
            received_[i].segmentSize = 0;
        }
        const int n = receivers_[receiver](received_);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
            ReceivedDatagram& d = received_[static_cast<std::size_t>(i)];
            if (d.size == 0) continue;
            if (d.segmentSize == 0) {
                device_.handleDatagram(d.buffer.first(d.size), d.source, out_);
                continue;
            }
            // Datagrams the kernel joined: each is handled on its own, in order.
            for (std::size_t at = 0; at < d.size; at += d.segmentSize) {
                // The last piece may be shorter: 3000 bytes with a segment size of 1400 are
                // handled as 1400, 1400 and 200.
                device_.handleDatagram(d.buffer.subspan(at, std::min(d.segmentSize, d.size - at)), d.source, out_);
            }
            // Joined datagrams multiply a batch: keep the outbox to a few hundred.
            if (out_.packetCount() + out_.datagramCount() >= 512) flush();
        }
        flush();
        // A batch that is not full means the socket had nothing more waiting, so another read is
        // not worth it.
        if (receiver >= receivers_.size() || static_cast<std::size_t>(n) < received_.size()) break;
    }
    scheduleTimer();
}

void TunnelDevice::onPacketsReadable() {
    for (int round = 0; round < 8; ++round) {
        const int n = packets_->read(readViews_, readSizes_, kHeadroom);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
            // The read places each packet kHeadroom bytes into its buffer, and its size does not
            // count that room.
            device_.handlePacket(ByteView(readViews_[static_cast<std::size_t>(i)].data() + kHeadroom,
                                          readSizes_[static_cast<std::size_t>(i)]),
                                 out_);
        }
        flush();
        if (static_cast<std::size_t>(n) < readViews_.size()) break;
    }
    scheduleTimer();
}

void TunnelDevice::flush() {
    // Datagrams: one batched send per run of the same destination and kind.
    std::size_t i = 0;
    while (i < out_.datagramCount()) {
        // Refers into the outbox, which must therefore not be cleared before the send below.
        const net::Endpoint& to = out_.datagram(i).to;
        const bool transport = out_.datagram(i).transport;
        sendViews_.clear();
        std::size_t j = i;
        while (j < out_.datagramCount() && out_.datagram(j).to == to && out_.datagram(j).transport == transport) {
            sendViews_.emplace_back(out_.datagram(j).bytes);
            ++j;
        }
        // While the transport is closed, the datagrams are passed over here and dropped by the
        // clear at the end.
        if (transportOpen_) {
            const bool sent = transport ? udp_->sendSegmentable(sendViews_, to) : udp_->send(sendViews_, to);
            if (!sent && logger_.verbose) logger_.verbose("send failed");
        }
        i = j;
    }
    // Packets, straight from the outbox: both interfaces put their own
    // headers in front without room in the buffer (the TUN writes a vector).
    if (out_.packetCount() > 0) {
        writeViews_.clear();
        for (std::size_t k = 0; k < out_.packetCount(); ++k) {
            auto& packet = out_.packet(k);
            writeViews_.emplace_back(packet.data(), packet.size());
        }
        packets_->write(writeViews_, 0);
    }
    out_.clear();
}

void TunnelDevice::scheduleTimer() {
    if (closed_) return;
    const auto deadline = device_.nextDeadline();
    if (!deadline) {
        timer_.cancel();
        return;
    }
    // A deadline already in the past becomes a wait of zero, so the work runs on the next turn of
    // the loop.
    const Duration wait = std::max(Duration::zero(), *deadline - clock_.now());
    // Setting a new expiry cancels the pending wait, whose handler then sees an error and returns.
    // Calling this after every event thus does not pile up waits.
    timer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(wait));
    timer_.async_wait([this](std::error_code ec) {
        if (ec || closed_) return;
        device_.advance(out_);
        flush();
        scheduleTimer();
    });
}

}  // namespace zavo::awg
