// Network-order loads and stores and the address types the wire layer uses.
// Callers index only inside ranges a view has already checked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zavo::netstack::wire {

using Bytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

using IPv4Address = std::array<uint8_t, 4>;
using IPv6Address = std::array<uint8_t, 16>;

inline uint16_t loadBE16(const uint8_t* p) {
    return static_cast<uint16_t>(static_cast<uint16_t>(p[0]) << 8 | p[1]);
}

inline uint32_t loadBE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

inline void storeBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void storeBE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// IANA protocol numbers the stack cares about.
namespace ipproto {
inline constexpr uint8_t kHopByHop = 0;
inline constexpr uint8_t kICMP = 1;
inline constexpr uint8_t kTCP = 6;
inline constexpr uint8_t kUDP = 17;
inline constexpr uint8_t kRouting = 43;
inline constexpr uint8_t kFragment = 44;
inline constexpr uint8_t kESP = 50;
inline constexpr uint8_t kAH = 51;
inline constexpr uint8_t kICMPv6 = 58;
inline constexpr uint8_t kNoNextHeader = 59;
inline constexpr uint8_t kDestinationOptions = 60;
}  // namespace ipproto

}  // namespace zavo::netstack::wire
