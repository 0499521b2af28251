/*
 * Carries datagrams over an IPv4 socket and, where the host has IPv6, a second socket on the same
 * port, driven by an asio loop. Opening binds the pair, hands back one batch receive function per
 * socket and starts a watcher on each; a watcher reports readiness by socket index and then arms
 * itself again. Receiving and sending work in batches and let the kernel join or cut runs of
 * datagrams where it can. A shared token, replaced at each open and dropped at close, tells
 * pending handlers that their sockets are gone.
 */
#include "zavo/awg/linux_udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// System headers may predate these two options; the fallback numbers are the ones Linux itself
// assigns, so the kernel decides at run time whether they work.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zavo::awg {

namespace {

// Returns a bound non-blocking socket, or -1 with nothing left open. Only socket() and bind() can
// fail the call: the options in between are best effort and their results are ignored. The port
// really in use goes to bound in host byte order.
int openSocket(int family, uint16_t port, uint32_t mark, uint16_t& bound) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    // Without this the IPv6 wildcard socket would also claim the IPv4 side of the port, and its
    // bind would collide with the IPv4 socket already holding it.
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // Large buffers absorb bursts between two loop turns.
    const int buffer = 7 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    // Zero is the kernel's default mark, so a fresh socket needs no call for it.
    if (mark != 0) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    // Joined datagrams from one source arrive in one read (and a segmented
    // send over a local path is never cut at all). Refused by old kernels: fine.
    ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
    // The zeroed address is the wildcard of either family, so only the family and port need
    // filling in.
    sockaddr_storage addr{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
        ::close(fd);
        return -1;
    }
    // When port is 0 the kernel chooses one during bind, and asking the socket is how to learn
    // which.
    sockaddr_storage actual{};
    socklen_t actualLength = sizeof actual;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&actual), &actualLength);
    bound = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&actual)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&actual)->sin6_port);
    return fd;
}

}  // namespace

// Closes whatever was open before, so it can be called again. The new token is made after that
// close, which keeps handlers of the old sockets from acting on the new ones.
std::optional<UDPTransport::Opened> LinuxUDPTransport::open(uint16_t port, std::function<void(std::size_t)> readable) {
    close();
    alive_ = std::make_shared<bool>(true);
    // With port 0 the IPv4 socket picks the port and IPv6 must get the same;
    // retry a few times when another program holds it for IPv6.
    for (int attempt = 0; attempt < 10; ++attempt) {
        uint16_t bound4 = 0;
        uint16_t bound6 = 0;
        fd4_ = openSocket(AF_INET, port, mark_, bound4);
        if (fd4_ < 0) return std::nullopt;
        // IPv6 asks for the port IPv4 was given: with port 0, if IPv4 lands on 40000, this call
        // requests 40000 too.
        fd6_ = openSocket(AF_INET6, bound4, mark_, bound6);
        if (fd6_ < 0 && errno == EAFNOSUPPORT) break;  // no IPv6 on this host: IPv4 alone
        // Only a port chosen by the kernel is worth another round, since a fixed one would be the
        // same next time. The IPv4 socket is released first so that the next round can draw a new
        // port.
        if (fd6_ >= 0 || port != 0) break;
        ::close(fd4_);
        fd4_ = -1;
    }
    if (fd4_ < 0) return std::nullopt;
    uint16_t actual = 0;
    {
        sockaddr_storage addr{};
        socklen_t length = sizeof addr;
        ::getsockname(fd4_, reinterpret_cast<sockaddr*>(&addr), &length);
        actual = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    }
    if (port != 0 && fd6_ < 0 && errno != EAFNOSUPPORT) {
        // Releases the IPv4 socket as well, so a failed open leaves nothing bound.
        close();
        return std::nullopt;
    }
    readable_ = std::move(readable);
    Opened opened;
    opened.port = actual;
    std::size_t index = 0;
    // The index counts open sockets only, and is the same in receivers, in watchers_ and in the
    // readable callback: IPv4 is 0 and IPv6, if present, is 1.
    for (int fd : {fd4_, fd6_}) {
        if (fd < 0) continue;
        // The receiver holds the raw descriptor number and this object, so it must not be called
        // once close() has run.
        opened.receivers.push_back([this, fd](std::span<ReceivedDatagram> batch) { return receive(fd, batch); });
        watch(index++, fd);
    }
    return opened;
}

void LinuxUDPTransport::watch(std::size_t index, int fd) {
    // The stream_descriptor only waits for readiness on its own duplicate.
    watchers_.push_back(std::make_unique<asio::posix::stream_descriptor>(loop_, ::dup(fd)));
    arm(index);
}

// One wait gives one callback, so the handler arms again after each. The token is tested a second
// time because readable_ may close the transport, after which watchers_[index] no longer exists.
void LinuxUDPTransport::arm(std::size_t index) {
    std::weak_ptr<bool> alive = alive_;
    watchers_[index]->async_wait(asio::posix::stream_descriptor::wait_read, [this, index, alive](std::error_code ec) {
        if (ec || alive.expired()) return;
        if (readable_) readable_(index);
        if (!alive.expired()) arm(index);
    });
}

// Fills up to kBatchSize entries without waiting and returns how many were filled: 0 when nothing
// is pending, -1 on a real error. Entries past the result are untouched.
int LinuxUDPTransport::receive(int fd, std::span<ReceivedDatagram> batch) {
    const std::size_t n = std::min(batch.size(), kBatchSize);
    mmsghdr messages[kBatchSize];
    iovec vectors[kBatchSize];
    sockaddr_storage addresses[kBatchSize];
    alignas(cmsghdr) char control[kBatchSize][CMSG_SPACE(sizeof(int))];
    for (std::size_t i = 0; i < n; ++i) {
        vectors[i] = {batch[i].buffer.data(), batch[i].buffer.size()};
        std::memset(&messages[i], 0, sizeof messages[i]);
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &addresses[i];
        messages[i].msg_hdr.msg_namelen = sizeof addresses[i];
        messages[i].msg_hdr.msg_control = control[i];
        messages[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    const int got = ::recvmmsg(fd, messages, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (got < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    for (int i = 0; i < got; ++i) {
        ReceivedDatagram& d = batch[static_cast<std::size_t>(i)];
        d.size = messages[i].msg_len;
        d.source = net::Endpoint::fromSockaddr(addresses[i]);
        d.segmentSize = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&messages[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&messages[i].msg_hdr, c)) {
            if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
            int segment = 0;
            std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
            // A segment size is reported only when the read holds several datagrams. Joined
            // datagrams of 1200, 1200 and 700 bytes give size 3100 and segmentSize 1200; a lone
            // one keeps segmentSize 0.
            if (segment > 0 && static_cast<std::size_t>(segment) < d.size) d.segmentSize = static_cast<std::size_t>(segment);
        }
        // A truncated datagram is larger than any message we accept: drop it.
        if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) batch[static_cast<std::size_t>(i)].size = 0;
    }
    return got;
}

// Sends in order through the socket of the destination's family. False means that not everything
// was sent, though earlier datagrams may already have left.
bool LinuxUDPTransport::sendBatch(std::span<const ByteView> datagrams, const net::Endpoint& to,
                                  bool segment) {
    const int fd = to.address.v6 ? fd6_ : fd4_;
    if (fd < 0) return false;
    sockaddr_storage addr{};
    const socklen_t length = to.toSockaddr(addr);
    std::size_t done = 0;
    while (done < datagrams.size()) {
        // One message per datagram, or with segmentation offload one message
        // per run of equal-sized datagrams (the last may be shorter), which
        // the kernel cuts back into exactly those datagrams.
        mmsghdr messages[kBatchSize];
        iovec vectors[kBatchSize];
        std::size_t segments[kBatchSize];
        alignas(cmsghdr) char control[kBatchSize][CMSG_SPACE(sizeof(uint16_t))];
        std::size_t taken = 0;
        unsigned count = 0;
        bool segmented = false;
        while (done + taken < datagrams.size() && taken < kBatchSize) {
            const std::size_t first = done + taken;
            const std::size_t size = datagrams[first].size();
            std::size_t run = 1;
            std::size_t bytes = size;
            if (segment && size > 0) {
                // Grows the run while sizes allow it. Sizes 1200, 1200, 700, 1200 give a run of
                // three, closed by the shorter 700, and the last starts a new message. An empty
                // datagram is never joined, and the bound on taken + run keeps vectors from
                // overflowing.
                while (first + run < datagrams.size() && taken + run < kBatchSize && run < kMaxSegments) {
                    const std::size_t next = datagrams[first + run].size();
                    if (next == 0 || next > size || bytes + next > kMaxSegmentedBytes) break;
                    bytes += next;
                    ++run;
                    if (next < size) break;
                }
            }
            for (std::size_t k = 0; k < run; ++k) {
                const ByteView d = datagrams[first + k];
                vectors[taken + k] = {const_cast<uint8_t*>(d.data()), d.size()};
            }
            mmsghdr& m = messages[count];
            std::memset(&m, 0, sizeof m);
            m.msg_hdr.msg_iov = &vectors[taken];
            m.msg_hdr.msg_iovlen = run;
            m.msg_hdr.msg_name = &addr;
            m.msg_hdr.msg_namelen = length;
            if (run > 1) {
                m.msg_hdr.msg_control = control[count];
                m.msg_hdr.msg_controllen = sizeof control[count];
                cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                // The kernel cuts the message every segmentSize bytes, which is why the first
                // datagram of a run sets the size and only the last may be shorter.
                const auto segmentSize = static_cast<uint16_t>(size);
                std::memcpy(CMSG_DATA(c), &segmentSize, sizeof segmentSize);
                segmented = true;
            }
            segments[count++] = run;
            taken += run;
        }
        const int sent = ::sendmmsg(fd, messages, count, 0);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The socket buffer is full: wait for room rather than drop a
                // whole batch (a short blocking poll keeps order intact).
                fd_set set;
                FD_ZERO(&set);
                FD_SET(fd, &set);
                timeval timeout{0, 100000};
                if (::select(fd + 1, nullptr, &set, nullptr, &timeout) <= 0) return false;
                // A failed call sent nothing, so the batch is rebuilt from the same done.
                continue;
            }
            if (segmented && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT)) {
                // This path or kernel cannot segment: datagram by datagram from now on.
                gso_ = false;
                segment = false;
                continue;
            }
            return false;
        }
        // The kernel may accept only some messages. If they hold 3 and 1 datagrams and one was
        // sent, done grows by 3 and the next round starts at the fourth.
        for (int i = 0; i < sent; ++i) done += segments[i];
    }
    return true;
}

// Can be repeated, as the descriptors are reset to -1. The token goes first, so handlers still
// queued in the loop return without touching this object.
void LinuxUDPTransport::close() {
    if (alive_) *alive_ = false;
    alive_.reset();
    for (auto& w : watchers_) {
        std::error_code ignored;
        w->cancel(ignored);
        w->close(ignored);
    }
    watchers_.clear();
    if (fd4_ >= 0) ::close(fd4_);
    if (fd6_ >= 0) ::close(fd6_);
    fd4_ = fd6_ = -1;
}

// Stores the mark for later opens and applies it to the sockets open now; with none open it
// succeeds. Unlike openSocket, it also applies 0, which clears an earlier mark.
bool LinuxUDPTransport::setMark(uint32_t mark) {
    mark_ = mark;
    bool ok = true;
    for (int fd : {fd4_, fd6_}) {
        if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) ok = false;
    }
    return ok;
}

}  // namespace zavo::awg
