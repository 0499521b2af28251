// The TUN device the core adopts: which descriptors it accepts, the MTU it
// reports, and that adopting leaves the caller's descriptor as it was. Every
// test creates its own TUN interface and skips when the process may not.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstring>
#include <string>

#include "zavo/awg/linux_tun.hpp"
#include "zavo/tun_flags.h"

using namespace zavo;

namespace {

// A TUN/TAP interface with these flags (and MTU, when > 0); -1 when not permitted.
int openDevice(const char* name, short flags, int mtu = 0, bool nonBlocking = false) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0));
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = flags;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        ::close(fd);
        return -1;
    }
    if (mtu > 0) {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifr.ifr_mtu = mtu;
        ::ioctl(s, SIOCSIFMTU, &ifr);
        ::close(s);
    }
    return fd;
}

bool renameInterface(const char* from, const char* to) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, from, IFNAMSIZ - 1);
    std::strncpy(ifr.ifr_newname, to, IFNAMSIZ - 1);
    const bool ok = ::ioctl(s, SIOCSIFNAME, &ifr) == 0;
    ::close(s);
    return ok;
}

#define REQUIRE_TUN(fd) \
    if ((fd) < 0) GTEST_SKIP() << "cannot create a TUN device here (needs root)"

}  // namespace

TEST(LinuxTun, MTUBelowTheMinimumOrUnreadableIs1280) {
    asio::io_context loop;
    std::string error;

    const int small = openDevice("zavomtu0", IFF_TUN, 1000);
    REQUIRE_TUN(small);
    auto tun = awg::LinuxTun::adopt(loop, small, error);
    ASSERT_TRUE(tun) << error;
    EXPECT_EQ(tun->mtu(), 1280u);  // reported 1000
    tun.reset();
    ::close(small);

    const int normal = openDevice("zavomtu1", IFF_TUN, 1400);
    REQUIRE_TUN(normal);
    tun = awg::LinuxTun::adopt(loop, normal, error);
    ASSERT_TRUE(tun) << error;
    EXPECT_EQ(tun->mtu(), 1400u);
    // Renamed behind the device's back: the MTU cannot be read any more.
    ASSERT_TRUE(renameInterface("zavomtu1", "zavomtu2"));
    EXPECT_EQ(tun->mtu(), 1280u);
    tun.reset();
    ::close(normal);
}

TEST(LinuxTun, AdoptsOnlyATunWithPacketInformation) {
    asio::io_context loop;
    struct Case {
        const char* name;
        short flags;
        bool accepted;
    } cases[] = {
        {"zavoflg0", IFF_TUN, true},
        {"zavoflg1", IFF_TUN | IFF_VNET_HDR, true},  // for the offload work
        {"zavoflg2", IFF_TUN | IFF_NO_PI, false},    // packets would lose their first 4 bytes
        {"zavoflg3", IFF_TAP, false},
        {"zavoflg4", IFF_TAP | IFF_NO_PI, false},
    };
    for (const auto& c : cases) {
        const int fd = openDevice(c.name, c.flags);
        REQUIRE_TUN(fd);
        std::string error;
        auto tun = awg::LinuxTun::adopt(loop, fd, error);
        EXPECT_EQ(tun != nullptr, c.accepted) << c.name;
        EXPECT_EQ(zavo_tun_flags_acceptable(c.flags) != 0, c.accepted) << c.name;
        tun.reset();
        ::close(fd);
    }
    // The flags the service creates its TUN with are the accepted ones.
    EXPECT_NE(zavo_tun_flags_acceptable(ZAVO_TUN_FLAGS), 0);
    std::string error;
    EXPECT_FALSE(awg::LinuxTun::adopt(loop, 0, error));  // not a TUN at all
}

TEST(LinuxTun, AdoptingLeavesTheCallersDescriptorAsItWas) {
    asio::io_context loop;
    for (bool nonBlocking : {false, true}) {
        const int fd = openDevice("zavonb0", ZAVO_TUN_FLAGS, 0, nonBlocking);
        REQUIRE_TUN(fd);
        const int before = ::fcntl(fd, F_GETFL);
        std::string error;
        auto tun = awg::LinuxTun::adopt(loop, fd, error);
        ASSERT_TRUE(tun) << error;
        tun->start([] {}, [] {});
        loop.restart();
        loop.run_for(std::chrono::milliseconds(20));
        // Nothing queued: a read returns at once, even on a blocking descriptor.
        std::vector<uint8_t> buffer(2000);
        awg::MutableByteView view(buffer.data(), buffer.size());
        std::size_t size = 0;
        EXPECT_EQ(tun->read(std::span<awg::MutableByteView>(&view, 1), std::span<std::size_t>(&size, 1), 4), 0);
        EXPECT_EQ(::fcntl(fd, F_GETFL), before) << "non-blocking " << nonBlocking;
        tun.reset();
        EXPECT_EQ(::fcntl(fd, F_GETFL), before) << "non-blocking " << nonBlocking;
        ::close(fd);
    }
}
