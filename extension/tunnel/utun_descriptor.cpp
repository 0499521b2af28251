/*
 * Finds the process's TUN descriptor by probing, and reads the name of the interface behind a
 * descriptor. The scan filters each number twice: by its /proc/self/fd link, then by asking the
 * kernel with TUNGETIFF. Both exported functions share that second test, so TAP devices and
 * unattached descriptors are refused by both.
 */
#include "zavo/tunnel/utun_descriptor.h"

#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kHighestDescriptor = 1024;

bool isTunDevice(int descriptor) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    char target[32] = {};
    // readlink adds no terminator, and fails for a closed descriptor. Exactly 12 bytes must come
    // back, so a longer path with the same beginning is refused.
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n == static_cast<ssize_t>(std::strlen("/dev/net/tun")) && std::memcmp(target, "/dev/net/tun", n) == 0;
}

// The attached TUN interface of `descriptor`, into `request`.
bool tunInterface(int descriptor, ifreq& request) {
    std::memset(&request, 0, sizeof request);
    if (::ioctl(descriptor, TUNGETIFF, &request) != 0) return false;
    if ((request.ifr_flags & (IFF_TUN | IFF_TAP)) != IFF_TUN) return false;
    return request.ifr_name[0] != '\0';
}

}  // namespace

extern "C" int zavo_find_utun_fd(void) {
    const int savedErrno = errno;
    int result = -1;
    char unit[IFNAMSIZ] = {};
    for (int descriptor = 0; descriptor <= kHighestDescriptor; ++descriptor) {
        if (!isTunDevice(descriptor)) continue;
        ifreq request;
        if (!tunInterface(descriptor, request)) continue;
        // The scan goes upwards, so the first hit is the lowest: with copies at 5 and 200 the
        // result is 5.
        if (result >= 0) {
            if (std::strncmp(unit, request.ifr_name, IFNAMSIZ) != 0) return -1;  // two tunnel interfaces
            continue;                                                           // a duplicate of the same one
        }
        result = descriptor;
        std::memcpy(unit, request.ifr_name, IFNAMSIZ);
    }
    errno = savedErrno;
    return result;
}

extern "C" int zavo_utun_name(int descriptor, char* buffer, size_t length) {
    if (descriptor < 0 || buffer == nullptr || length == 0) return -1;
    // Also supplies the terminating zero, since only the name's own characters are copied below.
    std::memset(buffer, 0, length);
    ifreq request;
    if (!tunInterface(descriptor, request)) return -1;
    const size_t nameLength = strnlen(request.ifr_name, IFNAMSIZ);
    if (nameLength + 1 > length) {
        errno = ENOSPC;
        return -1;
    }
    std::memcpy(buffer, request.ifr_name, nameLength);
    return 0;
}
