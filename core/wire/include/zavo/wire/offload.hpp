// Segmentation and coalescing for a TUN with offloads (virtio_net.hpp).
//
// Outbound: the kernel hands over one large TCP or UDP segment (up to 64 KiB)
// with a virtio header instead of many MTU-sized packets. Segmenter checks it
// once and writes the packets it stands for, one at a time, each with its own
// IP length, IPv4 identification, TCP sequence number or UDP length, and a
// complete transport checksum; TCP's FIN and PSH stay on the last one, CWR
// (when the kernel marks the segment ECN) on the first.
//
// Inbound: coalesceTCP joins a run of in-order full-sized TCP segments of one
// flow into one large segment the kernel takes with a single write, the
// virtio header telling it how to cut it again should it forward it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "zavo/wire/bytes.hpp"
#include "zavo/wire/virtio_net.hpp"

namespace zavo::wire {

class Segmenter {
public:
    // Nullopt for anything the header and the packet do not describe
    // consistently (unknown GSO type, size 0, wrong IP version or protocol,
    // IPv4 fragments, IPv6 extension headers, a checksum position outside
    // the packet, no payload to cut): the caller drops and counts it. The
    // view borrows packet, which must outlive it.
    static std::optional<Segmenter> start(const VirtioNetRepr& header, Bytes packet);

    std::size_t count() const { return count_; }
    // Bytes of the largest packet emit() writes.
    std::size_t maxPacketSize() const;
    // Writes packet `index` (< count()) to out; its size, 0 when out is short.
    std::size_t emit(std::size_t index, MutableBytes out) const;

    bool isTCP() const { return kind_ == Kind::tcp; }
    // The whole TCP segment as one packet, for a receiver that is itself the
    // TCP endpoint and has no MTU to respect: IP length and header checksum
    // for the whole, the TCP checksum complete. Its size; 0 when this is not
    // a TCP segment or out is short.
    std::size_t emitUncut(MutableBytes out) const;

private:
    enum class Kind : uint8_t { whole, tcp, udp };

    Segmenter() = default;
    std::size_t emitWhole(MutableBytes out) const;

    Bytes packet_;  // exactly the IP packet (IP length, not the read size)
    Kind kind_ = Kind::whole;
    bool ipv6_ = false;
    bool ecn_ = false;
    std::size_t ipHeaderLength_ = 0;
    std::size_t transportHeaderLength_ = 0;
    std::size_t segmentSize_ = 0;  // payload bytes per packet (last may be fewer)
    std::size_t count_ = 1;
    // A single packet with a partial checksum: where the sum starts and where it goes.
    std::optional<std::size_t> checksumStart_;
    std::size_t checksumField_ = 0;
};

struct Coalesced {
    std::size_t packets = 0;  // how many of the input packets the result holds
    std::size_t size = 0;     // bytes written to out; 0 when packets == 1 (send it as it is)
    VirtioNetRepr header;     // for the bytes in out, or all zero for a packet sent as it is
};

// Looks at packets[0] and the packets directly after it. When two or more form
// one in-order run of a TCP flow (same addresses, ports, acknowledgment,
// window, options; ACK with PSH at most on the last; every segment but the last
// the size of the first; checksums valid), writes the joined packet to out and
// returns how many it took. Otherwise returns packets = 1 and writes nothing.
// An empty input returns packets = 0. out should hold 65535 bytes.
Coalesced coalesceTCP(std::span<const Bytes> packets, MutableBytes out);

}  // namespace zavo::wire
