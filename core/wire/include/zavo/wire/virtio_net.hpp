// The virtio network header a TUN opened with IFF_VNET_HDR puts in front of
// every packet (after the 4-byte packet information): whether the packet is
// a large segment the reader must cut (and at what size), and whether its
// transport checksum is left partial. Fields are little-endian, as the
// kernel's TUN uses on little-endian hosts unless told otherwise.
#pragma once

#include <cstdint>
#include <optional>

#include "zavo/wire/bytes.hpp"

namespace zavo::wire {

inline constexpr std::size_t kVirtioNetHeaderSize = 10;

namespace virtio {
// flags
inline constexpr uint8_t kNeedsChecksum = 0x01;  // checksum at csumStart + csumOffset is partial
inline constexpr uint8_t kDataValid = 0x02;
// gsoType (low bits; kGsoECN may be or-ed in)
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTCPv4 = 1;
inline constexpr uint8_t kGsoUDP = 3;  // IP fragmentation offload: never enabled here
inline constexpr uint8_t kGsoTCPv6 = 4;
inline constexpr uint8_t kGsoUDPL4 = 5;  // UDP segmentation, either IP version
inline constexpr uint8_t kGsoECN = 0x80;
}  // namespace virtio

struct VirtioNetRepr {
    uint8_t flags = 0;
    uint8_t gsoType = virtio::kGsoNone;
    uint16_t headerLength = 0;  // IP + transport header bytes of a large segment
    uint16_t gsoSize = 0;       // payload bytes per cut segment
    uint16_t checksumStart = 0;
    uint16_t checksumOffset = 0;

    // Needs exactly kVirtioNetHeaderSize bytes or more; reads the first ten.
    static std::optional<VirtioNetRepr> parse(Bytes bytes);
    // Writes kVirtioNetHeaderSize bytes; false, writing nothing, when out is short.
    bool emit(MutableBytes out) const;

    bool operator==(const VirtioNetRepr&) const = default;
};

}  // namespace zavo::wire
