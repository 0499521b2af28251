#include "zavo/engine/ip_class.hpp"

#include <algorithm>

namespace zavo::engine {

namespace {

bool isMappedIPv4(const net::IPAddress& ip) {
    return ip.v6 && std::all_of(ip.bytes.begin(), ip.bytes.begin() + 10, [](uint8_t b) { return b == 0; }) &&
           ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
}

}  // namespace

net::IPAddress unmapIPv4(const net::IPAddress& ip) {
    if (!isMappedIPv4(ip)) return ip;
    // v6 keeps its default here, which has to mean IPv4 for the callers' branches to work.
    net::IPAddress v4;
    std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4.bytes.begin());
    return v4;
}

bool isLoopback(const net::IPAddress& address) {
    const net::IPAddress ip = unmapIPv4(address);
    if (!ip.v6) return ip.bytes[0] == 127;
    return std::all_of(ip.bytes.begin(), ip.bytes.begin() + 15, [](uint8_t b) { return b == 0; }) &&
           ip.bytes[15] == 1;
}

bool isPrivate(const net::IPAddress& address) {
    const net::IPAddress ip = unmapIPv4(address);
    const auto& b = ip.bytes;
    // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
    if (!ip.v6) return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
    // fc00::/7, so a first byte of 0xfc or 0xfd.
    return (b[0] & 0xfe) == 0xfc;
}

bool isGlobalUnicast(const net::IPAddress& address) {
    const net::IPAddress ip = unmapIPv4(address);
    const auto& b = ip.bytes;
    if (!ip.v6) {
        const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
        return b[0] != 0 && b[0] != 127 && !(b[0] == 169 && b[1] == 254) && (b[0] & 0xf0) != 0xe0 && !broadcast;
    }
    const bool unspecified = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
    // fe80::/10: the second byte may run from 0x80 to 0xbf.
    const bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    return !unspecified && !isLoopback(ip) && b[0] != 0xff && !linkLocal;
}

}  // namespace zavo::engine
