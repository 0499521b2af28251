/*
 * Validates, decodes and writes UDP datagrams. UDPHeader::check trims the buffer to the datagram's
 * own length, so checksum and payload exclude trailing bytes. UDPRepr::parse takes such a header
 * and refuses a bad checksum, and emit does the reverse.
 */
#include "zavo/wire/udp.hpp"

#include <algorithm>
#include <cstring>

namespace zavo::wire {

std::optional<UDPHeader> UDPHeader::check(Bytes datagram) {
    if (datagram.size() < kUDPHeaderSize) return std::nullopt;
    const std::size_t length = loadBE16(&datagram[4]);
    if (length < kUDPHeaderSize || length > datagram.size()) return std::nullopt;
    return UDPHeader(datagram.first(length));
}

bool UDPHeader::checksumValid(const PseudoHeader& pseudo) const {
    // Settled before summing, since a zero field carries no sum to compare.
    if (checksum() == 0) return !pseudo.isIPv6();
    Checksum sum = pseudo.sum(ipproto::kUDP, length());
    sum.add(bytes_);
    return wire::checksumValid(sum);
}

std::optional<UDPRepr> UDPRepr::parse(const UDPHeader& header, const PseudoHeader& pseudo) {
    if (!header.checksumValid(pseudo)) return std::nullopt;
    return UDPRepr{header.sourcePort(), header.destinationPort(), header.payload()};
}

bool UDPRepr::emit(MutableBytes out, const PseudoHeader& pseudo) const {
    const std::size_t total = bufferLength();
    // The length field has 16 bits, so at most 65527 payload bytes fit. Refusing here leaves out
    // untouched.
    if (out.size() < total || total > 0xFFFF) return false;
    uint8_t* p = out.data();
    storeBE16(p, sourcePort);
    storeBE16(p + 2, destinationPort);
    storeBE16(p + 4, static_cast<uint16_t>(total));
    // The sum below covers this field too, so it must be zero first.
    storeBE16(p + 6, 0);
    // memmove allows a payload that already lies in out, past the header.
    if (!payload.empty()) std::memmove(p + kUDPHeaderSize, payload.data(), payload.size());
    Checksum sum = pseudo.sum(ipproto::kUDP, static_cast<uint32_t>(total));
    sum.add(out.first(total));
    const uint16_t checksum = sum.finish();
    // Zero on the wire means "no checksum"; all ones is the same sum.
    storeBE16(p + 6, checksum == 0 ? 0xFFFF : checksum);
    return true;
}

bool UDPRepr::sameAs(const UDPRepr& other) const {
    return sourcePort == other.sourcePort && destinationPort == other.destinationPort &&
           std::equal(payload.begin(), payload.end(), other.payload.begin(), other.payload.end());
}

}  // namespace zavo::wire
