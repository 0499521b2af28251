#include "zavo/awg/linux_tun.hpp"

#include <asio/post.hpp>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "zavo/tun_flags.h"

namespace zavo::awg {

namespace {

// Calls f(type, attribute) for each well-formed netlink attribute in [data, data + size).
template <typename F>
void forEachAttribute(const char* data, std::size_t size, F&& f) {
    for (std::size_t at = 0; at + sizeof(rtattr) <= size;) {
        const auto* a = reinterpret_cast<const rtattr*>(data + at);
        if (a->rta_len < sizeof(rtattr) || at + a->rta_len > size) return;
        f(a->rta_type, data + at);
        at += RTA_ALIGN(a->rta_len);
    }
}

// The TUN's flags as the kernel keeps them (IFF_TUN or IFF_TAP, IFF_NO_PI,
// IFF_VNET_HDR), from rtnetlink's link information. TUNGETIFF cannot tell
// IFF_NO_PI: it sets IFF_NOFILTER, the same bit, whenever no socket filter is
// attached, which for a TUN is always.
std::optional<int> kernelTunFlags(const char* name) {
    const unsigned index = ::if_nametoindex(name);
    if (index == 0) return std::nullopt;
    const int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        ifinfomsg link;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.link.ifi_family = AF_UNSPEC;
    request.link.ifi_index = static_cast<int>(index);
    alignas(nlmsghdr) char buffer[32768];
    ssize_t n = -1;
    if (::send(s, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
        n = ::recv(s, buffer, sizeof buffer, 0);
    }
    ::close(s);
    if (n <= 0) return std::nullopt;

    std::optional<int> type, pi, vnet;
    const auto payload = [](const char* attribute) { return attribute + RTA_ALIGN(sizeof(rtattr)); };
    const auto length = [](const char* attribute) {
        return reinterpret_cast<const rtattr*>(attribute)->rta_len - RTA_ALIGN(sizeof(rtattr));
    };
    const std::size_t size = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
        const auto* h = reinterpret_cast<const nlmsghdr*>(buffer + at);
        if (h->nlmsg_len < sizeof(nlmsghdr) || at + h->nlmsg_len > size) break;
        const char* body = buffer + at + NLMSG_ALIGN(sizeof(nlmsghdr));
        const std::size_t bodySize = h->nlmsg_len - NLMSG_ALIGN(sizeof(nlmsghdr));
        at += NLMSG_ALIGN(h->nlmsg_len);
        if (h->nlmsg_type != RTM_NEWLINK || bodySize < sizeof(ifinfomsg)) continue;
        if (reinterpret_cast<const ifinfomsg*>(body)->ifi_index != static_cast<int>(index)) continue;
        // Link attributes > IFLA_LINKINFO > IFLA_INFO_DATA > IFLA_TUN_*.
        forEachAttribute(body + NLMSG_ALIGN(sizeof(ifinfomsg)), bodySize - NLMSG_ALIGN(sizeof(ifinfomsg)),
                         [&](uint16_t kind, const char* a) {
            if (kind != IFLA_LINKINFO) return;
            forEachAttribute(payload(a), length(a), [&](uint16_t infoKind, const char* info) {
                if ((infoKind & NLA_TYPE_MASK) != IFLA_INFO_DATA) return;
                forEachAttribute(payload(info), length(info), [&](uint16_t dataKind, const char* d) {
                    if (length(d) < 1) return;
                    const int value = static_cast<uint8_t>(*payload(d));
                    if (dataKind == IFLA_TUN_TYPE) type = value;
                    if (dataKind == IFLA_TUN_PI) pi = value;
                    if (dataKind == IFLA_TUN_VNET_HDR) vnet = value;
                });
            });
        });
    }
    if (!type || !pi) return std::nullopt;
    return *type | (*pi ? 0 : IFF_NO_PI) | (vnet.value_or(0) ? IFF_VNET_HDR : 0);
}

// Offload bits newer than some system headers.
constexpr unsigned kTunUSO4 = 0x20;
constexpr unsigned kTunUSO6 = 0x40;

// Turns on as many offloads as the kernel takes, largest set first. Without
// any the frames still carry the virtio header (always "no offload").
unsigned enableOffloads(int fd) {
    const unsigned tries[] = {TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN | kTunUSO4 | kTunUSO6,
                              TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN, TUN_F_CSUM, 0};
    for (unsigned offloads : tries) {
        if (::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(offloads)) == 0) return offloads;
    }
    return 0;
}

// The packet information header: no flags, the packet's ethertype.
std::array<uint8_t, kTunHeaderSize> packetInformation(ByteView packet) {
    const uint16_t protocol = !packet.empty() && (packet[0] >> 4) == 6 ? ETH_P_IPV6 : ETH_P_IP;
    return {0, 0, static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol)};
}

}  // namespace

LinuxTun::LinuxTun(asio::io_context& loop, int fd, std::string name, bool vnet)
    : loop_(loop), fd_(fd), name_(std::move(name)), vnet_(vnet) {
    if (vnet_) {
        offloads_ = enableOffloads(fd_);
        frame_.resize(kTunHeaderSize + kVirtioHeaderSize + 65536 + 64);
    }
}

std::unique_ptr<LinuxTun> LinuxTun::create(asio::io_context& loop, const std::string& name, std::string& error) {
    if (name.size() >= IFNAMSIZ) {
        error = "interface name too long";
        return nullptr;
    }
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
        return nullptr;
    }
    ifreq ifr{};
    ifr.ifr_flags = ZAVO_TUN_FLAGS;  // with the 4-byte packet information header
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        error = std::string("cannot create TUN ") + name + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    const bool vnet = (ifr.ifr_flags & IFF_VNET_HDR) != 0;
    return std::unique_ptr<LinuxTun>(new LinuxTun(loop, fd, ifr.ifr_name, vnet));
}

std::unique_ptr<LinuxTun> LinuxTun::adopt(asio::io_context& loop, int fd, std::string& error) {
    ifreq ifr{};
    if (::ioctl(fd, TUNGETIFF, &ifr) != 0) {
        error = "descriptor is not a TUN device";
        return nullptr;
    }
    // A TAP, or a TUN without packet information, would accept the start and
    // then mangle every packet (its first 4 bytes read as the header).
    const auto flags = kernelTunFlags(ifr.ifr_name);
    if (!flags || (ifr.ifr_flags & (IFF_TUN | IFF_TAP)) != (*flags & (IFF_TUN | IFF_TAP)) ||
        !zavo_tun_flags_acceptable(*flags)) {
        error = "descriptor is not a TUN device with packet information";
        return nullptr;
    }
    // The duplicate shares the caller's open-file description, so its status
    // flags are the caller's too: O_NONBLOCK is left alone (reads and writes
    // ask for "no wait" per call, and the loop watches the descriptor through
    // an epoll instance of our own, never the descriptor itself).
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        error = std::string("cannot duplicate descriptor: ") + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<LinuxTun>(new LinuxTun(loop, own, ifr.ifr_name, (*flags & IFF_VNET_HDR) != 0));
}

// One packet without waiting, whatever the descriptor's O_NONBLOCK says.
// Recent kernels honour RWF_NOWAIT on a TUN; where one does not, a zero-time poll
// tells whether a read would wait.
ssize_t LinuxTun::readOne(uint8_t* data, std::size_t size) {
    if (noWait_) {
        iovec v{data, size};
        const ssize_t n = ::preadv2(fd_, &v, 1, -1, RWF_NOWAIT);
        if (n >= 0 || errno != EOPNOTSUPP) return n;
        noWait_ = false;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0) return -1;
    if (ready == 0) {
        errno = EAGAIN;
        return -1;
    }
    return ::read(fd_, data, size);  // readable, or an error the read reports at once
}

ssize_t LinuxTun::writeFrame(iovec* parts, int count) {
    if (noWait_) {
        const ssize_t n = ::pwritev2(fd_, parts, count, -1, RWF_NOWAIT);
        if (n >= 0 || errno != EOPNOTSUPP) return n;
        noWait_ = false;
    }
    // A TUN write does not wait for room (its send buffer is unlimited).
    return ::writev(fd_, parts, count);
}

int LinuxTun::read(std::span<MutableByteView> buffers, std::span<std::size_t> sizes, std::size_t offset) {
    return read(buffers, sizes, offset, {});
}

int LinuxTun::read(std::span<MutableByteView> buffers, std::span<std::size_t> sizes, std::size_t offset,
                   std::span<bool> checksumComputed) {
    if (fd_ < 0) return -1;
    if (vnet_) return readFrames(buffers, sizes, offset, checksumComputed);
    for (bool& c : checksumComputed) c = false;
    if (offset < kTunHeaderSize) return -1;
    int count = 0;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        uint8_t* start = buffers[i].data() + offset - kTunHeaderSize;
        const ssize_t n = readOne(start, buffers[i].size() - offset + kTunHeaderSize);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            return count > 0 ? count : -1;
        }
        if (static_cast<std::size_t>(n) <= kTunHeaderSize) continue;
        sizes[static_cast<std::size_t>(count)] = static_cast<std::size_t>(n) - kTunHeaderSize;
        if (static_cast<std::size_t>(count) != i) {
            // Keep packets contiguous in the caller's arrays.
            std::memmove(buffers[static_cast<std::size_t>(count)].data() + offset, start + kTunHeaderSize,
                         sizes[static_cast<std::size_t>(count)]);
        }
        ++count;
    }
    return count;
}

int LinuxTun::write(std::span<const MutableByteView> packets, std::size_t offset) {
    if (fd_ < 0) return -1;
    if (vnet_) return writeFrames(packets, offset);
    int written = 0;
    for (const MutableByteView& p : packets) {
        if (p.size() <= offset) continue;
        const ByteView packet = ByteView(p).subspan(offset);
        auto header = packetInformation(packet);
        iovec parts[2] = {{header.data(), header.size()}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
        const ssize_t n = writeFrame(parts, 2);
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EINVAL) return written > 0 ? written : -1;
        ++written;
    }
    return written;
}

// Frames with a virtio header: large segments are cut into the caller's
// buffers; what does not fit stays in the reader for the next call.
int LinuxTun::readFrames(std::span<MutableByteView> buffers, std::span<std::size_t> sizes, std::size_t offset,
                         std::span<bool> checksumComputed) {
    std::size_t count = 0;
    while (count < buffers.size() && count < sizes.size()) {
        if (reader_.hasNext()) {
            if (buffers[count].size() <= offset) return -1;
            const std::size_t n = reader_.next(buffers[count].subspan(offset));
            if (n == 0) continue;
            if (count < checksumComputed.size()) checksumComputed[count] = reader_.lastWasWhole();
            sizes[count++] = n;
            continue;
        }
        const ssize_t n = readOne(frame_.data(), frame_.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            return count > 0 ? static_cast<int>(count) : -1;
        }
        if (static_cast<std::size_t>(n) <= kTunHeaderSize) continue;
        reader_.take(ByteView(frame_.data() + kTunHeaderSize, static_cast<std::size_t>(n) - kTunHeaderSize));
    }
    return static_cast<int>(count);
}

int LinuxTun::writeFrames(std::span<const MutableByteView> packets, std::size_t offset) {
    writeViews_.clear();
    for (const MutableByteView& p : packets) {
        if (p.size() > offset) writeViews_.push_back(ByteView(p).subspan(offset));
    }
    static constexpr std::array<uint8_t, kVirtioHeaderSize> kPlain{};
    const auto writeOne = [this](std::span<const uint8_t, kVirtioHeaderSize> virtio, ByteView bytes) {
        auto header = packetInformation(bytes);
        iovec parts[3] = {{header.data(), header.size()},
                          {const_cast<uint8_t*>(virtio.data()), virtio.size()},
                          {const_cast<uint8_t*>(bytes.data()), bytes.size()}};
        return writeFrame(parts, 3);
    };
    bool failed = false;
    std::size_t written = 0;
    writer_.frames(writeViews_, [&](std::span<const uint8_t, kVirtioHeaderSize> virtio, ByteView bytes,
                                    std::size_t count) {
        ssize_t n = writeOne(virtio, bytes);
        if (n < 0 && errno == EINVAL && count > 1) {
            // The kernel refused the joined segment: its packets one by one,
            // so at most the bad one is lost, as without joining.
            for (std::size_t k = written; k < written + count; ++k) {
                n = writeOne(kPlain, writeViews_[k]);
                if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EINVAL) break;
            }
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EINVAL) {
            failed = true;
            return false;
        }
        written += count;
        return true;
    });
    return failed && written == 0 ? -1 : static_cast<int>(written);
}

std::size_t LinuxTun::mtu() const {
    // The smallest MTU IPv6 allows: what the tunnel uses when the interface's
    // own MTU cannot be read or is smaller (a larger guess would black-hole
    // large packets on a 1280 link).
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return kMinimumMTU;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name_.data(), std::min(name_.size(), sizeof ifr.ifr_name - 1));
    const int rc = ::ioctl(s, SIOCGIFMTU, &ifr);
    ::close(s);
    if (rc != 0 || ifr.ifr_mtu < static_cast<int>(kMinimumMTU)) return kMinimumMTU;
    return static_cast<std::size_t>(ifr.ifr_mtu);
}

void LinuxTun::start(std::function<void()> readable, std::function<void()> up) {
    readable_ = std::move(readable);
    // asio would switch a watched descriptor to O_NONBLOCK, which on a
    // duplicate changes the caller's descriptor too. It watches an epoll
    // instance instead, which is readable whenever the TUN is (or has failed).
    const int watch = ::epoll_create1(EPOLL_CLOEXEC);
    if (watch >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd_;
        if (::epoll_ctl(watch, EPOLL_CTL_ADD, fd_, &event) == 0) {
            watcher_ = std::make_unique<asio::posix::stream_descriptor>(loop_, watch);
        } else {
            ::close(watch);
        }
    }
    if (watcher_) arm();
    if (up) asio::post(loop_, std::move(up));
}

void LinuxTun::arm() {
    std::weak_ptr<bool> alive = alive_;
    // Packets cut from a large segment and not read yet: the descriptor may
    // never turn readable again for them, so come back at once.
    if (reader_.hasNext()) {
        asio::post(loop_, [this, alive] {
            if (!alive.expired()) onReadable();
        });
        return;
    }
    watcher_->async_wait(asio::posix::stream_descriptor::wait_read, [this, alive](std::error_code ec) {
        if (ec || alive.expired()) return;
        onReadable();
    });
}

void LinuxTun::onReadable() {
    std::weak_ptr<bool> alive = alive_;
    if (readable_) readable_();
    if (!alive.expired() && watcher_) arm();
}

void LinuxTun::close() {
    alive_.reset();
    if (watcher_) {
        std::error_code ignored;
        watcher_->cancel(ignored);
        watcher_->close(ignored);
        watcher_.reset();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace zavo::awg
