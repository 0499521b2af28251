/*
 * Validates, decodes and encodes TCP segments. A received segment passes the bounds tests in check
 * first; TCPRepr::parse then optionally verifies the checksum, decodes the options and copies the
 * fields out. Emitting runs the other way: all size limits are tested before the first write, then
 * come header, options and payload, and the checksum last, because it covers everything before it.
 * One layout routine both measures and writes options, so the size announced and the bytes
 * produced agree.
 */
#include "zavo/wire/tcp.hpp"

#include <algorithm>
#include <cstring>

namespace zavo::wire {

namespace {

enum OptionKind : uint8_t {
    kEOL = 0,
    kNOP = 1,
    kMSS = 2,
    kWindowScale = 3,
    kSackPermitted = 4,
    kSack = 5,
    kTimestamps = 8,
};

}  // namespace

std::optional<TCPHeader> TCPHeader::check(Bytes segment) {
    if (segment.size() < kTCPMinHeaderSize) return std::nullopt;
    // The upper four bits count 32-bit words: 0x50 gives 5 * 4 = 20 bytes, and the largest value,
    // 15, gives 60.
    const std::size_t headerLength = static_cast<std::size_t>(segment[12] >> 4) * 4;
    if (headerLength < kTCPMinHeaderSize || headerLength > segment.size()) return std::nullopt;
    return TCPHeader(segment);
}

bool TCPHeader::checksumValid(const PseudoHeader& pseudo) const {
    // An IPv4 packet's total length is a 16-bit field, so a longer segment cannot have arrived in
    // one. IPv6 has no such refusal here, as its pseudo-header carries a 32-bit length.
    if (!pseudo.isIPv6() && bytes_.size() > 0xFFFF) return false;
    Checksum sum = pseudo.sum(ipproto::kTCP, static_cast<uint32_t>(bytes_.size()));
    sum.add(bytes_);
    return wire::checksumValid(sum);
}

std::optional<TCPOptions> TCPOptions::parse(Bytes options) {
    TCPOptions result;
    std::size_t i = 0;
    while (i < options.size()) {
        const uint8_t kind = options[i];
        if (kind == kEOL) break;
        if (kind == kNOP) {
            ++i;
            continue;
        }
        // Kinds other than the two single-byte ones carry a length byte, so one cut off after its
        // kind is malformed.
        if (i + 1 >= options.size()) return std::nullopt;
        const std::size_t length = options[i + 1];
        // The length counts the kind and length bytes themselves. Refusing 0 and 1 keeps the loop
        // advancing, and comparing against the bytes left keeps body within the options; i is
        // below the size, so the subtraction cannot wrap.
        if (length < 2 || length > options.size() - i) return std::nullopt;
        const uint8_t* body = options.data() + i + 2;
        switch (kind) {
            case kMSS:
                if (length != 4) return std::nullopt;
                result.maxSegmentSize = loadBE16(body);
                break;
            case kWindowScale:
                if (length != 3) return std::nullopt;
                result.windowScale = body[0];
                break;
            case kSackPermitted:
                if (length != 2) return std::nullopt;
                result.sackPermitted = true;
                break;
            case kSack: {
                // Each block takes 8 bytes after the 2-byte prefix: length 18 means two blocks,
                // and 34, with four, is the longest accepted.
                if (length < 10 || (length - 2) % 8 != 0 || (length - 2) / 8 > 4) return std::nullopt;
                result.sackBlockCount = static_cast<uint8_t>((length - 2) / 8);
                for (std::size_t b = 0; b < result.sackBlockCount; ++b) {
                    result.sackBlocks[b] = SackBlock{loadBE32(body + 8 * b), loadBE32(body + 8 * b + 4)};
                }
                // If the option is repeated with fewer blocks, this clears what the earlier one
                // left beyond the new count.
                std::fill(result.sackBlocks.begin() + result.sackBlockCount, result.sackBlocks.end(), SackBlock{});
                break;
            }
            case kTimestamps:
                if (length != 10) return std::nullopt;
                result.timestamps = TCPTimestamps{loadBE32(body), loadBE32(body + 4)};
                break;
            // Unknown kinds are skipped by their length, so a new option does not invalidate the
            // segment.
            default:
                break;
        }
        i += length;
    }
    return result;
}

namespace {

// Writes the options (or, with p null, only measures them). The aligned
// layout NOP-pads each option to a 32-bit boundary, as common stacks do; the
// packed one is the fallback when alignment would overflow the 40 bytes.
std::size_t layoutOptions(const TCPOptions& o, bool aligned, uint8_t* p) {
    std::size_t n = 0;
    // n advances even when p is null, which is what makes a measuring pass count the same bytes as
    // a writing pass.
    auto put = [&](uint8_t byte) {
        if (p) p[n] = byte;
        ++n;
    };
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) put(static_cast<uint8_t>(v >> (24 - 8 * i)));
    };
    auto nops = [&](int count) {
        if (aligned)
            for (int i = 0; i < count; ++i) put(kNOP);
    };
    if (o.maxSegmentSize) {
        put(kMSS);
        put(4);
        put(static_cast<uint8_t>(*o.maxSegmentSize >> 8));
        put(static_cast<uint8_t>(*o.maxSegmentSize));
    }
    bool sackPermittedWritten = false;
    if (o.timestamps) {
        // SACK-permitted is exactly two bytes long, so it takes the place of the two NOPs and the
        // pair still fills 12 bytes.
        if (o.sackPermitted) {
            put(kSackPermitted);
            put(2);
            sackPermittedWritten = true;
        } else {
            nops(2);
        }
        put(kTimestamps);
        put(10);
        put32(o.timestamps->value);
        put32(o.timestamps->echoReply);
    }
    if (o.windowScale) {
        nops(1);
        put(kWindowScale);
        put(3);
        put(*o.windowScale);
    }
    if (o.sackPermitted && !sackPermittedWritten) {
        nops(2);
        put(kSackPermitted);
        put(2);
    }
    if (o.sackBlockCount > 0) {
        // The clamp bounds the reads from sackBlocks for a count above 4; both emit methods refuse
        // such a count outright.
        const std::size_t count = std::min<std::size_t>(o.sackBlockCount, 4);
        nops(2);
        put(kSack);
        put(static_cast<uint8_t>(2 + 8 * count));
        for (std::size_t b = 0; b < count; ++b) {
            put32(o.sackBlocks[b].left);
            put32(o.sackBlocks[b].right);
        }
    }
    while (n % 4 != 0) put(kEOL);
    return n;
}

// Timestamps, window scale and three SACK blocks take 12 + 4 + 28 = 44 bytes aligned, which is too
// many. Packed they take 10 + 3 + 26 = 39, padded to 40, which fits.
bool useAligned(const TCPOptions& o) { return layoutOptions(o, true, nullptr) <= kTCPMaxOptionsSize; }

}  // namespace

std::size_t TCPOptions::size() const { return layoutOptions(*this, useAligned(*this), nullptr); }

bool TCPOptions::emit(MutableBytes out) const {
    const bool aligned = useAligned(*this);
    const std::size_t total = layoutOptions(*this, aligned, nullptr);
    // Everything is tested before the writing pass, so a refusal leaves out untouched.
    if (total > kTCPMaxOptionsSize || out.size() < total || sackBlockCount > 4) return false;
    layoutOptions(*this, aligned, out.data());
    return true;
}

std::optional<TCPRepr> TCPRepr::parse(const TCPHeader& header, const PseudoHeader& pseudo, bool verifyChecksum) {
    // With verifyChecksum false a segment with a wrong checksum is accepted, but malformed options
    // are still refused.
    if (verifyChecksum && !header.checksumValid(pseudo)) return std::nullopt;
    auto options = TCPOptions::parse(header.options());
    if (!options) return std::nullopt;
    TCPRepr r;
    r.sourcePort = header.sourcePort();
    r.destinationPort = header.destinationPort();
    r.sequenceNumber = header.sequenceNumber();
    r.ackNumber = header.ackNumber();
    r.flags = header.flags();
    r.windowSize = header.windowSize();
    r.urgentPointer = header.urgentPointer();
    r.options = *options;
    r.payload = header.payload();
    return r;
}

bool TCPRepr::emit(MutableBytes out, const PseudoHeader& pseudo) const {
    if (options.size() > kTCPMaxOptionsSize || options.sackBlockCount > 4) return false;
    const std::size_t header = headerLength();
    const std::size_t total = header + payload.size();
    // The buffer may be larger than needed; only the first total bytes belong to the segment.
    if (out.size() < total || (!pseudo.isIPv6() && total > 0xFFFF)) return false;
    uint8_t* p = out.data();
    storeBE16(p, sourcePort);
    storeBE16(p + 2, destinationPort);
    storeBE32(p + 4, sequenceNumber);
    storeBE32(p + 8, ackNumber);
    // The inverse of the decoding in check: a 32-byte header gives 8 words, stored as 0x80.
    p[12] = static_cast<uint8_t>((header / 4) << 4);
    p[13] = flags;
    storeBE16(p + 14, windowSize);
    // The checksum field must count as zero while the segment is summed; the result replaces it at
    // the end.
    storeBE16(p + 16, 0);
    storeBE16(p + 18, urgentPointer);
    options.emit(out.subspan(kTCPMinHeaderSize, header - kTCPMinHeaderSize));
    // memmove: the payload may already sit in out, as when re-emitting in place.
    if (!payload.empty()) std::memmove(p + header, payload.data(), payload.size());
    Checksum sum = pseudo.sum(ipproto::kTCP, static_cast<uint32_t>(total));
    sum.add(out.first(total));
    storeBE16(p + 16, sum.finish());
    return true;
}

// Payloads are compared by content and length, so equal bytes in different buffers match.
bool TCPRepr::sameAs(const TCPRepr& other) const {
    return sourcePort == other.sourcePort && destinationPort == other.destinationPort &&
           sequenceNumber == other.sequenceNumber && ackNumber == other.ackNumber && flags == other.flags &&
           windowSize == other.windowSize && urgentPointer == other.urgentPointer && options == other.options &&
           std::equal(payload.begin(), payload.end(), other.payload.begin(), other.payload.end());
}

}  // namespace zavo::wire
