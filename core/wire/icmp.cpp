/*
 * Reads and writes echo messages for both IP versions. On input, ICMPHeader::check() secures the
 * eight header bytes that the accessors index, then the parse functions test type and code before
 * summing the message. On output, the emit functions check the buffer, let writeEcho() lay out the
 * message and store the checksum last.
 */
#include "zavo/wire/icmp.hpp"

#include <algorithm>
#include <cstring>

namespace zavo::wire {

namespace {

void writeEcho(const ICMPEchoRepr& repr, MutableBytes out, uint8_t type) {
    uint8_t* p = out.data();
    p[0] = type;
    p[1] = 0;
    // The field must be zero while the message is summed; the emitters fill it afterwards.
    storeBE16(p + 2, 0);
    storeBE16(p + 4, repr.identifier);
    storeBE16(p + 6, repr.sequenceNumber);
    // memmove allows a payload already in place in out; the test avoids passing on an empty span's
    // null pointer.
    if (!repr.payload.empty()) std::memmove(p + kICMPEchoHeaderSize, repr.payload.data(), repr.payload.size());
}

}  // namespace

std::optional<ICMPHeader> ICMPHeader::check(Bytes message) {
    if (message.size() < kICMPEchoHeaderSize) return std::nullopt;
    return ICMPHeader(message);
}

bool ICMPHeader::checksumValidV4() const {
    Checksum sum;
    sum.add(bytes_);
    return wire::checksumValid(sum);
}

bool ICMPHeader::checksumValidV6(const PseudoHeader& pseudo) const {
    if (bytes_.size() > 0xFFFFFFFFu) return false;
    Checksum sum = pseudo.sum(ipproto::kICMPv6, static_cast<uint32_t>(bytes_.size()));
    sum.add(bytes_);
    return wire::checksumValid(sum);
}

std::optional<ICMPEchoRepr> ICMPEchoRepr::parseV4(const ICMPHeader& header) {
    const bool request = header.type() == icmptype::kV4EchoRequest;
    if ((!request && header.type() != icmptype::kV4EchoReply) || header.code() != 0) return std::nullopt;
    if (!header.checksumValidV4()) return std::nullopt;
    // Only the two echo types get here, so not a request means a reply. The payload still points
    // into the received message.
    return ICMPEchoRepr{!request, header.identifier(), header.sequenceNumber(), header.payload()};
}

std::optional<ICMPEchoRepr> ICMPEchoRepr::parseV6(const ICMPHeader& header, const PseudoHeader& pseudo) {
    const bool request = header.type() == icmptype::kV6EchoRequest;
    if ((!request && header.type() != icmptype::kV6EchoReply) || header.code() != 0) return std::nullopt;
    if (!header.checksumValidV6(pseudo)) return std::nullopt;
    return ICMPEchoRepr{!request, header.identifier(), header.sequenceNumber(), header.payload()};
}

bool ICMPEchoRepr::emitV4(MutableBytes out) const {
    const std::size_t total = bufferLength();
    if (out.size() < total) return false;
    writeEcho(*this, out, reply ? icmptype::kV4EchoReply : icmptype::kV4EchoRequest);
    // Sums only the message, since out may be longer. A request with identifier 1, sequence number
    // 2 and no payload sums to 0x0803 and stores 0xF7FC.
    storeBE16(out.data() + 2, internetChecksum(out.first(total)));
    return true;
}

bool ICMPEchoRepr::emitV6(MutableBytes out, const PseudoHeader& pseudo) const {
    const std::size_t total = bufferLength();
    if (out.size() < total || total > 0xFFFFFFFFu) return false;
    writeEcho(*this, out, reply ? icmptype::kV6EchoReply : icmptype::kV6EchoRequest);
    Checksum sum = pseudo.sum(ipproto::kICMPv6, static_cast<uint32_t>(total));
    sum.add(out.first(total));
    storeBE16(out.data() + 2, sum.finish());
    return true;
}

// Compares payload contents, not pointers; the four-iterator std::equal also makes different
// lengths unequal.
bool ICMPEchoRepr::sameAs(const ICMPEchoRepr& other) const {
    return reply == other.reply && identifier == other.identifier && sequenceNumber == other.sequenceNumber &&
           std::equal(payload.begin(), payload.end(), other.payload.begin(), other.payload.end());
}

}  // namespace zavo::wire
