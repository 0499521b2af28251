#include "zavo/awg/linux_tun.hpp"

#include <asio/post.hpp>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_ether.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zavo::awg {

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
    ifr.ifr_flags = IFF_TUN;  // with the 4-byte packet information header
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        error = std::string("cannot create TUN ") + name + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<LinuxTun>(new LinuxTun(loop, fd, ifr.ifr_name));
}

std::unique_ptr<LinuxTun> LinuxTun::adopt(asio::io_context& loop, int fd, std::string& error) {
    ifreq ifr{};
    if (::ioctl(fd, TUNGETIFF, &ifr) != 0) {
        error = "descriptor is not a TUN device";
        return nullptr;
    }
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        error = std::string("cannot duplicate descriptor: ") + std::strerror(errno);
        return nullptr;
    }
    ::fcntl(own, F_SETFL, ::fcntl(own, F_GETFL) | O_NONBLOCK);
    return std::unique_ptr<LinuxTun>(new LinuxTun(loop, own, ifr.ifr_name));
}

int LinuxTun::read(std::span<MutableByteView> buffers, std::span<std::size_t> sizes, std::size_t offset) {
    if (fd_ < 0) return -1;
    if (offset < kTunHeaderSize) return -1;
    int count = 0;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        uint8_t* start = buffers[i].data() + offset - kTunHeaderSize;
        const ssize_t n = ::read(fd_, start, buffers[i].size() - offset + kTunHeaderSize);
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
    if (fd_ < 0 || offset < kTunHeaderSize) return -1;
    int written = 0;
    for (const MutableByteView& p : packets) {
        if (p.size() <= offset) continue;
        uint8_t* header = p.data() + offset - kTunHeaderSize;
        const uint16_t protocol = (p[offset] >> 4) == 6 ? ETH_P_IPV6 : ETH_P_IP;
        header[0] = 0;
        header[1] = 0;
        header[2] = static_cast<uint8_t>(protocol >> 8);
        header[3] = static_cast<uint8_t>(protocol);
        const std::size_t length = p.size() - offset + kTunHeaderSize;
        const ssize_t n = ::write(fd_, header, length);
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EINVAL) return written > 0 ? written : -1;
        ++written;
    }
    return written;
}

std::size_t LinuxTun::mtu() const {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 1420;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name_.data(), std::min(name_.size(), sizeof ifr.ifr_name - 1));
    const int rc = ::ioctl(s, SIOCGIFMTU, &ifr);
    ::close(s);
    return rc == 0 && ifr.ifr_mtu > 0 ? static_cast<std::size_t>(ifr.ifr_mtu) : 1420;
}

void LinuxTun::start(std::function<void()> readable, std::function<void()> up) {
    readable_ = std::move(readable);
    watcher_ = std::make_unique<asio::posix::stream_descriptor>(loop_, ::dup(fd_));
    arm();
    if (up) asio::post(loop_, std::move(up));
}

void LinuxTun::arm() {
    std::weak_ptr<bool> alive = alive_;
    watcher_->async_wait(asio::posix::stream_descriptor::wait_read, [this, alive](std::error_code ec) {
        if (ec || alive.expired()) return;
        if (readable_) readable_();
        if (!alive.expired() && watcher_) arm();
    });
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
