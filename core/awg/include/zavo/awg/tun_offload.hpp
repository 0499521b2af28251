// The TUN's offload framing, without I/O. A TUN opened with IFF_VNET_HDR and
// offloads on (TUNSETOFFLOAD) reads as "virtio header + packet", where the
// packet may be a large TCP/UDP segment with a partial checksum, and accepts
// the same framing on write.
//
//   read:  frame --OffloadReader::take--> next() ... next(): MTU-sized packets
//   write: packets --OffloadWriter::frames--> (virtio header, bytes) per write
//
// Bad frames are dropped and counted, never trusted: the header comes from the
// kernel, but the packet from whatever program wrote into the tunnel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "zavo/awg/crypto.hpp"
#include "zavo/wire/offload.hpp"

namespace zavo::awg {

inline constexpr std::size_t kVirtioHeaderSize = wire::kVirtioNetHeaderSize;

class OffloadReader {
public:
    // Takes one frame as read after the packet information; the frame must
    // stay untouched until hasNext() turns false. False, counted, when the
    // frame is refused.
    bool take(ByteView frame);
    // A temporary would be gone before next() reads it.
    bool take(std::vector<uint8_t>&&) = delete;
    bool hasNext() const { return segmenter_ && next_ < segmenter_->count(); }
    // Writes the next packet to out and returns its size; 0 (the packet
    // skipped and counted) when out is too small.
    std::size_t next(MutableByteView out);
    // Large TCP segments come out whole (checksums complete) when out can
    // hold them: for a reader that terminates TCP itself.
    void keepTCPWhole(bool on) { keepTCPWhole_ = on; }
    // The last packet next() wrote was such a whole segment: the kernel handed
    // it over from a local socket with no checksum of its own, and the one
    // written was computed here, so a receiver need not verify it again.
    bool lastWasWhole() const { return lastWasWhole_; }

    uint64_t dropped() const { return dropped_; }
    uint64_t largeSegments() const { return largeSegments_; }

private:
    std::optional<wire::Segmenter> segmenter_;
    std::size_t next_ = 0;
    uint64_t dropped_ = 0;
    uint64_t largeSegments_ = 0;
    bool keepTCPWhole_ = false;
    bool lastWasWhole_ = false;
};

class OffloadWriter {
public:
    // What to write for some of the packets: the virtio header and the bytes
    // after it (a joined segment in the writer's buffer, or one packet as it
    // was given), and how many input packets that write carries.
    using Write = std::function<bool(std::span<const uint8_t, kVirtioHeaderSize> header, ByteView bytes,
                                     std::size_t packets)>;
    // Joins in-order TCP segments of a flow; everything else goes one by one.
    // Stops when write returns false; returns the input packets written.
    std::size_t frames(std::span<const ByteView> packets, const Write& write);

    uint64_t joined() const { return joined_; }

private:
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65536 + 64);
    uint64_t joined_ = 0;
};

}  // namespace zavo::awg
