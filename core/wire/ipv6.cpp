/*
 * Validates and copies the fixed IPv6 header, writes fixed and fragment headers, and walks the
 * extension chain to the upper-layer protocol. A view from check() ends exactly at the payload
 * length, and findUpperLayer() relies on that to measure what remains at each step. There is no
 * header checksum in IPv6, so parse() cannot fail once check() has passed.
 */
#include "zavo/wire/ipv6.hpp"

#include <algorithm>

namespace zavo::wire {

namespace {

// More than any legitimate chain has (RFC 8200 §4.1 allows each at most
// twice); bounds the work a crafted packet can cause.
constexpr int kMaxExtensionHeaders = 16;

}  // namespace

std::optional<IPv6Header> IPv6Header::check(Bytes packet) {
    if (packet.size() < kIPv6HeaderSize) return std::nullopt;
    if ((packet[0] >> 4) != 6) return std::nullopt;
    // The length field excludes the fixed header, so the total can reach 40 + 65535 = 65575, more
    // than 16 bits hold.
    const std::size_t total = kIPv6HeaderSize + loadBE16(&packet[4]);
    if (total > packet.size()) return std::nullopt;
    return IPv6Header(packet.first(total));
}

IPv6Address IPv6Header::source() const {
    IPv6Address a;
    std::copy_n(&bytes_[8], 16, a.begin());
    return a;
}

IPv6Address IPv6Header::destination() const {
    IPv6Address a;
    std::copy_n(&bytes_[24], 16, a.begin());
    return a;
}

IPv6Repr IPv6Repr::parse(const IPv6Header& header) {
    IPv6Repr r;
    r.source = header.source();
    r.destination = header.destination();
    r.nextHeader = header.nextHeader();
    r.hopLimit = header.hopLimit();
    r.trafficClass = header.trafficClass();
    r.flowLabel = header.flowLabel();
    r.payloadLength = header.payloadLength();
    return r;
}

bool IPv6Repr::emit(MutableBytes out) const {
    if (out.size() < kIPv6HeaderSize || flowLabel > 0xFFFFF) return false;
    uint8_t* p = out.data();
    // Class 0xB8 with label 0x12345 gives 0x6B812345; a label over 20 bits would run into the
    // class, hence the test above.
    storeBE32(p, 6u << 28 | static_cast<uint32_t>(trafficClass) << 20 | flowLabel);
    storeBE16(p + 4, payloadLength);
    p[6] = nextHeader;
    p[7] = hopLimit;
    std::copy(source.begin(), source.end(), p + 8);
    std::copy(destination.begin(), destination.end(), p + 24);
    return true;
}

bool IPv6Fragment::emit(MutableBytes out, uint8_t nextHeader) const {
    if (out.size() < kIPv6FragmentHeaderSize || offset > 0x1FFF) return false;
    uint8_t* p = out.data();
    p[0] = nextHeader;
    p[1] = 0;
    // The offset sits above three low bits, the last being the more-fragments flag: offset 185
    // with more to come is 1480 | 1 = 0x05C9.
    storeBE16(p + 2, static_cast<uint16_t>(offset << 3 | (moreFragments ? 1 : 0)));
    storeBE32(p + 4, identification);
    return true;
}

std::optional<IPv6UpperLayer> findUpperLayer(const IPv6Header& header) {
    const Bytes packet = header.bytes();
    uint8_t next = header.nextHeader();
    std::size_t offset = kIPv6HeaderSize;
    IPv6UpperLayer result;
    // Up to 16 headers can be crossed, the extra pass being there to recognise what follows them.
    // On every pass offset <= packet.size(), so the subtraction below cannot wrap.
    for (int count = 0; count <= kMaxExtensionHeaders; ++count) {
        const std::size_t remaining = packet.size() - offset;
        std::size_t length = 0;
        switch (next) {
            case ipproto::kHopByHop:
                // Only valid directly after the fixed header.
                if (count != 0) return std::nullopt;
                [[fallthrough]];
            case ipproto::kRouting:
            case ipproto::kDestinationOptions:
                if (remaining < 8) return std::nullopt;
                // Counts 8-byte units beyond the first: 0 means 8 bytes, 2 means 24.
                length = (static_cast<std::size_t>(packet[offset + 1]) + 1) * 8;
                break;
            case ipproto::kAH:
                if (remaining < 8) return std::nullopt;
                // AH counts 4-byte units less two, so 4 means 24 bytes.
                length = (static_cast<std::size_t>(packet[offset + 1]) + 2) * 4;
                break;
            case ipproto::kFragment: {
                if (remaining < 8) return std::nullopt;
                // A second fragment header in one packet is malformed.
                if (result.fragment) return std::nullopt;
                const uint16_t offsetFlags = loadBE16(&packet[offset + 2]);
                IPv6Fragment fragment;
                fragment.offset = static_cast<uint16_t>(offsetFlags >> 3);
                fragment.moreFragments = (offsetFlags & 1) != 0;
                fragment.identification = loadBE32(&packet[offset + 4]);
                result.fragment = fragment;
                result.fragmentNextHeader = packet[offset];
                result.fragmentData = packet.subspan(offset + kIPv6FragmentHeaderSize);
                length = kIPv6FragmentHeaderSize;
                // Only a fragment at offset 0 begins with the next header, so the walk goes on for
                // that one alone; if its chain is cut short, the result is nullopt.
                if (fragment.offset != 0) {
                    result.protocol = packet[offset];
                    result.offset = offset + length;
                    result.payload = packet.subspan(result.offset);
                    return result;
                }
                break;
            }
            case ipproto::kNoNextHeader:
                result.protocol = next;
                result.offset = offset;
                // An empty view at the packet's end: bytes after the last header are ignored,
                // though offset still marks where they start.
                result.payload = packet.subspan(packet.size());
                return result;
            default:
                // Any number without a case above ends the walk, ESP included. The payload may be
                // empty or too short for its protocol; callers check that.
                result.protocol = next;
                result.offset = offset;
                result.payload = packet.subspan(offset);
                return result;
        }
        // Must come before the advance, as it keeps offset inside the packet for the next pass.
        if (length > remaining) return std::nullopt;
        next = packet[offset];
        offset += length;
    }
    return std::nullopt;
}

}  // namespace zavo::wire
