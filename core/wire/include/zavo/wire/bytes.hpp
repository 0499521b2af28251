// Network-order loads and stores and the address types the wire layer uses.
// Callers index only inside ranges a view has already checked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "zavo/common/endian.hpp"

namespace zavo::wire {

using Bytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

using IPv4Address = std::array<uint8_t, 4>;
using IPv6Address = std::array<uint8_t, 16>;

using endian::loadBE16;
using endian::loadBE32;
using endian::storeBE16;
using endian::storeBE32;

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

}  // namespace zavo::wire
