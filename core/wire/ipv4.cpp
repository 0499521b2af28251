/*
 * Bounds-checks raw bytes into an IPv4 view, copies that view into a plain value, and writes such
 * a value back as a header. check() has to succeed before anything else, because the address
 * readers index the buffer without testing its length; parse() additionally demands a valid header
 * checksum. Options are not carried into the value and emit() writes a fixed 20-byte header, so a
 * round trip loses them.
 */
#include "zavo/wire/ipv4.hpp"

#include <algorithm>

#include "zavo/wire/checksum.hpp"

namespace zavo::wire {

std::optional<IPv4Header> IPv4Header::check(Bytes packet) {
    if (packet.size() < kIPv4MinHeaderSize) return std::nullopt;
    if ((packet[0] >> 4) != 4) return std::nullopt;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    const std::size_t ihl = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    if (ihl < kIPv4MinHeaderSize || ihl > packet.size()) return std::nullopt;
    const std::size_t total = loadBE16(&packet[2]);
    if (total < ihl || total > packet.size()) return std::nullopt;
    return IPv4Header(packet.first(total));
}

IPv4Address IPv4Header::source() const {
    IPv4Address a;
    std::copy_n(&bytes_[12], 4, a.begin());
    return a;
}

IPv4Address IPv4Header::destination() const {
    IPv4Address a;
    std::copy_n(&bytes_[16], 4, a.begin());
    return a;
}

bool IPv4Header::checksumValid() const {
    Checksum sum;
    sum.add(header());
    // Qualified because the member of the same name hides the free function.
    return wire::checksumValid(sum);
}

std::optional<IPv4Repr> IPv4Repr::parse(const IPv4Header& header) {
    if (!header.checksumValid()) return std::nullopt;
    IPv4Repr r;
    r.source = header.source();
    r.destination = header.destination();
    r.protocol = header.protocol();
    r.ttl = header.ttl();
    r.typeOfService = header.typeOfService();
    r.payloadLength = static_cast<uint16_t>(header.payload().size());
    r.identification = header.identification();
    r.dontFragment = header.dontFragment();
    r.moreFragments = header.moreFragments();
    r.fragmentOffset = header.fragmentOffset();
    return r;
}

bool IPv4Repr::emit(MutableBytes out) const {
    if (out.size() < kIPv4MinHeaderSize) return false;
    // Keeps 20 + payloadLength within 16 bits (65515 at most) and the offset out of the flag bits
    // above it.
    if (payloadLength > 0xFFFF - kIPv4MinHeaderSize || fragmentOffset > 0x1FFF) return false;
    uint8_t* p = out.data();
    p[0] = 0x45;
    p[1] = typeOfService;
    storeBE16(p + 2, static_cast<uint16_t>(kIPv4MinHeaderSize + payloadLength));
    storeBE16(p + 4, identification);
    const uint16_t flags = static_cast<uint16_t>((dontFragment ? 0x4000 : 0) | (moreFragments ? 0x2000 : 0));
    storeBE16(p + 6, static_cast<uint16_t>(flags | fragmentOffset));
    p[8] = ttl;
    p[9] = protocol;
    // The sum must see zero here, and out may hold old bytes.
    storeBE16(p + 10, 0);
    std::copy(source.begin(), source.end(), p + 12);
    std::copy(destination.begin(), destination.end(), p + 16);
    storeBE16(p + 10, internetChecksum(out.first(kIPv4MinHeaderSize)));
    return true;
}

}  // namespace zavo::wire
