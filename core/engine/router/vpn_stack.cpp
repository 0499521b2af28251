/*
 * Joins a user-space network stack to a packet device. Packets the stack emits wait in a link
 * queue until read copies them out, write injects the device's packets into the same link, and
 * dialContext opens TCP or UDP flows over that stack. A stack comes from create, and start then
 * installs the callback that tells the device there is something to read. Callbacks run from the
 * loop and check a weak reference to alive_, which close resets; after close, read and write
 * return -1 and dials fail.
 */
#include "zavo/engine/vpn_stack.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <cstring>

#include "zavo/engine/connections.hpp"

namespace zavo::engine {

namespace {
constexpr std::size_t kLinkQueue = 1024;
}

netstack::Address toStackAddress(const net::IPAddress& address) {
    netstack::Address out;
    out.v6 = address.v6;
    out.bytes = address.bytes;
    return out;
}

net::IPAddress fromStackAddress(const netstack::Address& address) {
    net::IPAddress out;
    out.v6 = address.v6;
    out.bytes = address.bytes;
    return out;
}

netstack::Address toStackAddress(const asio::ip::address& address) {
    netstack::Address out;
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        std::memcpy(out.bytes.data(), b.data(), 4);
    } else {
        out.v6 = true;
        const auto b = address.to_v6().to_bytes();
        std::memcpy(out.bytes.data(), b.data(), 16);
    }
    return out;
}

VPNStack::VPNStack(asio::io_context& loop, std::size_t mtu) : loop_(loop), mtu_(mtu) {}

VPNStack::Created VPNStack::create(asio::io_context& loop, const std::vector<net::IPAddress>& addresses,
                                   std::size_t mtu) {
    std::unique_ptr<VPNStack> vpn(new VPNStack(loop, mtu));
    netstack::StackOptions options;
    options.icmp = true;
    options.localDelivery = true;
    vpn->stack_ = std::make_unique<netstack::Stack>(options);
    vpn->link_ = std::make_unique<netstack::LinkEndpoint>(kLinkQueue, mtu);
    if (!vpn->stack_->createNIC(1, *vpn->link_)) {
        vpn->close();
        return {nullptr, kErrorVPNNIC};
    }
    for (const auto& address : addresses) {
        // The prefix is the full address length, so each entry names a single host; one failure
        // gives up the whole stack.
        if (!vpn->stack_->addAddress(1, toStackAddress(address), address.v6 ? 128 : 32)) {
            vpn->close();
            return {nullptr, kErrorVPNAddress};
        }
    }
    netstack::Route v4;
    netstack::Route v6;
    v6.destination.v6 = true;
    vpn->stack_->setRouteTable({v4, v6});
    vpn->stack_->setSACKEnabled(true);
    // Built last because it keeps working on the stack, which must exist first.
    vpn->driver_ = std::make_unique<netstack::StackDriver>(loop.get_executor(), *vpn->stack_);
    return {std::move(vpn), {}};
}

VPNStack::~VPNStack() { close(); }

void VPNStack::start(std::function<void()> readable, std::function<void()> up) {
    readable_ = std::move(readable);
    link_->setOutboundNotify([this] { scheduleReadable(); });
    // The device sees the interface come up once, from the loop.
    asio::post(loop_, [alive = std::weak_ptr<bool>(alive_), up = std::move(up)] {
        if (alive.lock() && up) up();
    });
    // Packets queued before the notification was installed raised none, so they are picked up
    // here.
    if (link_->outboundQueued() > 0) scheduleReadable();
}

void VPNStack::scheduleReadable() {
    // One posted callback at a time is enough, so a burst of notifications collapses into a single
    // wake-up.
    if (readablePosted_ || closed_) return;
    readablePosted_ = true;
    asio::post(loop_, [this, alive = std::weak_ptr<bool>(alive_)] {
        // This must come before any member is touched, since the object may be gone by now.
        if (!alive.lock()) return;
        // Cleared before the callback runs, so that packets arriving during it can post the next
        // wake-up.
        readablePosted_ = false;
        if (closed_ || !readable_) return;
        readable_();
        // The device reads a bounded number of packets per call; the queue
        // only notifies on becoming non-empty, so keep going until drained.
        if (link_->outboundQueued() > 0) scheduleReadable();
    });
}

int VPNStack::read(std::span<awg::MutableByteView> buffers, std::span<std::size_t> sizes, std::size_t offset) {
    if (closed_) return -1;
    // As many as the device offers room for: it encrypts them as one batch
    // and sends them with one system call.
    const std::size_t room = std::min(buffers.size(), sizes.size());
    std::size_t count = 0;
    while (count < room) {
        const netstack::Packet* packet = link_->peekOutbound();
        if (packet == nullptr) break;
        // The size is compared with the offset first because the unsigned subtraction would wrap.
        // With offset 16, a 1400-byte packet needs a buffer of 1416.
        if (buffers[count].size() >= offset && buffers[count].size() - offset >= packet->size()) {
            std::memcpy(buffers[count].data() + offset, packet->data(), packet->size());
            sizes[count++] = packet->size();
        } else {
            ++droppedTooLarge_;  // kErrorVPNBufferTooSmall: the device offered no room
        }
        // Removed only after the copy, and also when dropped, or the loop would peek at the same
        // packet forever.
        link_->readOutbound();
    }
    return static_cast<int>(count);
}

int VPNStack::write(std::span<const awg::MutableByteView> packets, std::size_t offset) {
    if (closed_) return -1;
    for (const auto& buffer : packets) {
        if (buffer.size() <= offset) continue;
        // The high four bits of an IP header's first byte are its version: 0x45 gives 4, 0x60
        // gives 6.
        const uint8_t version = buffer[offset] >> 4;
        uint16_t protocol = 0;
        if (version == 4) {
            protocol = netstack::kProtocolIPv4;
        } else if (version == 6) {
            protocol = netstack::kProtocolIPv6;
        } else {
            continue;
        }
        link_->injectInbound(protocol, netstack::Packet(buffer.begin() + static_cast<std::ptrdiff_t>(offset), buffer.end()));
    }
    // Skipped packets are counted too, so the result is the number offered, not the number
    // injected.
    return static_cast<int>(packets.size());
}

void VPNStack::close() {
    // The destructor calls this again after an explicit close or a failed create, so a second call
    // does nothing.
    if (closed_) return;
    closed_ = true;
    alive_.reset();  // posted callbacks see it and do nothing
    // The members may be null when create failed early. The driver stops before the stack it
    // drives is closed.
    if (driver_) driver_->stop();
    if (stack_) stack_->close();
    if (link_) link_->close();
}

asio::awaitable<DialOutcome> VPNStack::dialContext(std::string_view network, asio::ip::address address, uint16_t port,
                                                   SteadyTime deadline) {
    if (closed_) co_return DialOutcome{nullptr, "VPN stack closed"};
    const netstack::FullAddress remote{toStackAddress(address), port};
    if (network == "tcp") {
        auto [ec, stream] = co_await netstack::dialTCP(loop_.get_executor(), *stack_, remote, deadline);
        if (ec || !stream) co_return DialOutcome{nullptr, ec ? ec.message() : "dial failed"};
        co_return DialOutcome{wrapStream(std::move(stream)), {}};
    }
    if (network == "udp") {
        // There is no handshake to wait for, so the deadline is not used here.
        auto [ec, datagram] = netstack::dialUDP(loop_.get_executor(), *stack_, remote);
        if (ec || !datagram) co_return DialOutcome{nullptr, ec ? ec.message() : "dial failed"};
        co_return DialOutcome{wrapDatagram(std::move(datagram)), {}};
    }
    co_return DialOutcome{nullptr, kErrorUnsupportedTransport};
}

}  // namespace zavo::engine
