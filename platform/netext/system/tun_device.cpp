#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "zavo/netext/system/system_applier.hpp"
#include "zavo/tun_flags.h"

namespace zavo::netext::system {

IPv6OnTun tunIPv6(const std::string& sysctl) {
    if (::access("/proc/sys/net/ipv6", F_OK) != 0) return IPv6OnTun::unsupported;
    // Read-only (the unit's protection of kernel tunables without an
    // exception for this path) or missing: we cannot know IPv6 is on.
    const int knob = ::open(sysctl.c_str(), O_RDWR | O_CLOEXEC);
    if (knob < 0) {
        const int readOnly = ::open(sysctl.c_str(), O_RDONLY | O_CLOEXEC);
        if (readOnly < 0) return IPv6OnTun::blocked;
        char value = '1';
        const bool on = ::read(readOnly, &value, 1) == 1 && value == '0';
        ::close(readOnly);
        return on ? IPv6OnTun::carried : IPv6OnTun::blocked;
    }
    char value = '1';
    IPv6OnTun result = IPv6OnTun::blocked;
    if (::read(knob, &value, 1) == 1) {
        result = value == '0' || ::pwrite(knob, "0\n", 2, 0) == 2 ? IPv6OnTun::carried : IPv6OnTun::blocked;
    }
    ::close(knob);
    return result;
}

std::optional<TunDevice> openTunDevice(const std::string& pattern, std::string& error) {
    if (pattern.empty() || pattern.size() >= IFNAMSIZ) {
        error = "invalid TUN name " + pattern;
        return std::nullopt;
    }
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
        return std::nullopt;
    }
    ifreq request{};
    // Without IFF_NO_PI: every packet carries the 4-byte packet information
    // header, which the routing core expects in front of each packet.
    // The routing core adopts only a TUN made with exactly these flags.
    request.ifr_flags = ZAVO_TUN_FLAGS;
    std::memcpy(request.ifr_name, pattern.data(), pattern.size());
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        error = std::string("cannot create the TUN device: ") + std::strerror(errno);
        ::close(fd);
        return std::nullopt;
    }
    TunDevice device;
    device.descriptor = fd;
    device.name.assign(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
    device.index = static_cast<int>(::if_nametoindex(device.name.c_str()));
    if (device.index == 0) {
        error = "the TUN device " + device.name + " has no index";
        ::close(fd);
        return std::nullopt;
    }
    const std::string sysctl = "/proc/sys/net/ipv6/conf/" + device.name + "/disable_ipv6";
    device.ipv6 = tunIPv6(sysctl);
    return device;
}

}  // namespace zavo::netext::system
