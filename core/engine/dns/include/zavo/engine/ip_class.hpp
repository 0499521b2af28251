// Address classes the DNS rewrite and the dial decide by. An IPv4-mapped IPv6
// address is classified as the IPv4 address it carries.
#pragma once

#include "zavo/common/ip_address.hpp"

namespace zavo::engine {

// ::ffff:a.b.c.d becomes a.b.c.d; anything else is returned as it is.
net::IPAddress unmapIPv4(const net::IPAddress& ip);

// Unicast that may be routed beyond the local link. IPv4: not 0.0.0.0/8, not
// 127.0.0.0/8, not 169.254.0.0/16, not multicast 224.0.0.0/4, not the
// broadcast address. IPv6: not ::, not ::1, not fe80::/10, not ff00::/8.
// Private ranges count as global unicast here; ask isPrivate as well.
bool isGlobalUnicast(const net::IPAddress& ip);

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and fc00::/7.
bool isPrivate(const net::IPAddress& ip);

// 127.0.0.0/8 and ::1.
bool isLoopback(const net::IPAddress& ip);

}  // namespace zavo::engine
