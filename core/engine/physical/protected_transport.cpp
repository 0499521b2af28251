/*
 * Wraps another UDP transport so that datagrams go out only after each of its sockets has passed
 * the protection callback. open holds mu_ exclusively until ready_ is set, while sends share the
 * lock and fail unless ready_ is true. The callback must therefore not call open, send or close on
 * this object.
 */
#include "zavo/engine/protected_transport.hpp"

#include <mutex>

namespace zavo::engine {

std::optional<awg::UDPTransport::Opened> ProtectedTransport::open(uint16_t port,
                                                                  std::function<void(std::size_t)> readable) {
    std::unique_lock lock(mu_);
    ready_ = false;
    lastError_.clear();
    auto opened = inner_->open(port, std::move(readable));
    if (!opened) {
        lastError_ = "cannot open UDP transport";
        return std::nullopt;
    }
    int counted = 0;
    for (int fd : {inner_->ipv4Descriptor(), inner_->ipv6Descriptor()}) {
        if (fd < 0) continue;
        // One refusal closes both families, so no half-protected transport remains.
        if (!protect_(fd)) {
            inner_->close();
            lastError_ = "Android refused transport network binding";
            return std::nullopt;
        }
        ++counted;
    }
    // Descriptors of -1 and -1 give a count of 0, meaning nothing was protected; 7 and -1 give 1,
    // which is enough.
    if (counted == 0) {
        inner_->close();
        lastError_ = "no protected transport socket";
        return std::nullopt;
    }
    ready_ = true;
    return opened;
}

bool ProtectedTransport::send(std::span<const awg::ByteView> datagrams, const net::Endpoint& to) {
    std::shared_lock lock(mu_);
    if (!ready_) return false;  // use of closed network connection
    return inner_->send(datagrams, to);
}

bool ProtectedTransport::sendSegmentable(std::span<const awg::ByteView> datagrams, const net::Endpoint& to) {
    std::shared_lock lock(mu_);
    if (!ready_) return false;
    return inner_->sendSegmentable(datagrams, to);
}

void ProtectedTransport::close() {
    // Waits for running sends to finish, so the inner transport is not closed underneath them.
    std::unique_lock lock(mu_);
    ready_ = false;
    inner_->close();
}

}  // namespace zavo::engine
