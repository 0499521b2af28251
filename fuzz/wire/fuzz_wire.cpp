// Arbitrary bytes as an IPv4 or IPv6 packet, down to TCP, UDP or ICMP echo.
// Whatever parses must emit bytes that parse back to the same value, and
// views must never reach outside the input (ASan watches that).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zavo/wire/icmp.hpp"
#include "zavo/wire/ipv4.hpp"
#include "zavo/wire/ipv6.hpp"
#include "zavo/wire/tcp.hpp"
#include "zavo/wire/udp.hpp"

namespace wire = zavo::wire;

namespace {

// Aborts instead of using assert, so the check also holds in builds with NDEBUG, and the fuzzer
// keeps the input as a crash.
void require(bool condition) {
    if (!condition) std::abort();
}

// Runs one transport payload through check, parse, emit and parse again, with the same pseudo
// header both times. Input refused by the first check or parse is a normal end. Once a repr
// exists, a failed step aborts. Other protocol numbers pass through unchecked.
void checkTransport(uint8_t protocol, wire::Bytes bytes, const wire::PseudoHeader& pseudo) {
    if (protocol == wire::ipproto::kTCP) {
        const auto header = wire::TCPHeader::check(bytes);
        if (!header) return;
        // The header length is read from the packet itself, so it has to be held against the real
        // size of the input.
        require(header->headerLength() <= bytes.size());
        const auto repr = wire::TCPRepr::parse(*header, pseudo);
        if (!repr) return;
        std::vector<uint8_t> out(repr->bufferLength());
        // Options parsed from at most 40 bytes always re-encode in at most 40.
        require(repr->emit(out, pseudo));
        const auto again = wire::TCPHeader::check(out);
        require(again.has_value());
        const auto reparsed = wire::TCPRepr::parse(*again, pseudo);
        // Values are compared, not bytes, so emit may lay the same segment out differently from
        // the input.
        require(reparsed && reparsed->sameAs(*repr));
    } else if (protocol == wire::ipproto::kUDP) {
        const auto header = wire::UDPHeader::check(bytes);
        if (!header) return;
        const auto repr = wire::UDPRepr::parse(*header, pseudo);
        if (!repr) return;
        std::vector<uint8_t> out(repr->bufferLength());
        require(repr->emit(out, pseudo));
        // Bytes 6 and 7 hold the UDP checksum. Zero there means "no checksum", so a sum that comes
        // out as zero has to be sent as 0xFFFF.
        require(wire::loadBE16(&out[6]) != 0);
        const auto reparsed = wire::UDPRepr::parse(*wire::UDPHeader::check(out), pseudo);
        require(reparsed && reparsed->sameAs(*repr));
    } else if (protocol == wire::ipproto::kICMP || protocol == wire::ipproto::kICMPv6) {
        const auto header = wire::ICMPHeader::check(bytes);
        if (!header) return;
        // The ICMPv6 checksum covers the pseudo header and the ICMPv4 one does not, hence the
        // different arguments below.
        const bool v6 = protocol == wire::ipproto::kICMPv6;
        const auto repr = v6 ? wire::ICMPEchoRepr::parseV6(*header, pseudo) : wire::ICMPEchoRepr::parseV4(*header);
        if (!repr) return;
        std::vector<uint8_t> out(repr->bufferLength());
        require(v6 ? repr->emitV6(out, pseudo) : repr->emitV4(out));
        const auto again = wire::ICMPHeader::check(out);
        const auto reparsed = v6 ? wire::ICMPEchoRepr::parseV6(*again, pseudo) : wire::ICMPEchoRepr::parseV4(*again);
        require(reparsed && reparsed->sameAs(*repr));
    }
}

void checkIPv4(wire::Bytes bytes) {
    const auto header = wire::IPv4Header::check(bytes);
    if (!header) return;
    // With a 20-byte header and a total length of 40, the payload must be 20 bytes, even if the
    // input goes on after it.
    require(header->headerLength() + header->payload().size() == header->totalLength());
    (void)header->options();
    const auto repr = wire::IPv4Repr::parse(*header);
    if (!repr) return;
    std::vector<uint8_t> out(repr->headerLength() + repr->payloadLength);
    require(repr->emit(out));
    const auto payload = header->payload();
    // emit gets no payload, so it is copied in behind the header. The copy fits only while
    // repr->payloadLength agrees with the size of the payload view.
    std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(repr->headerLength()));
    const auto again = wire::IPv4Header::check(out);
    require(again.has_value());
    // Both sides are optionals: a second parse that fails gives an empty one, which differs from
    // repr and aborts too.
    require(wire::IPv4Repr::parse(*again) == repr);
    // Only whole, first fragments carry a transport header.
    if (repr->moreFragments || repr->fragmentOffset != 0) return;
    checkTransport(repr->protocol, payload, wire::PseudoHeader::v4(repr->source, repr->destination));
}

void checkIPv6(wire::Bytes bytes) {
    const auto header = wire::IPv6Header::check(bytes);
    if (!header) return;
    const auto repr = wire::IPv6Repr::parse(*header);
    // Sized for the whole packet. Extension headers count as payload here, so the copy starts
    // right after the fixed header.
    std::vector<uint8_t> out(header->bytes().size());
    require(repr.emit(out));
    const auto payload = header->payload();
    std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(wire::kIPv6HeaderSize));
    const auto again = wire::IPv6Header::check(out);
    require(again.has_value());
    require(wire::IPv6Repr::parse(*again) == repr);

    const auto upper = wire::findUpperLayer(*header);
    if (!upper) return;
    require(upper->offset <= header->bytes().size());
    // Skipping extension headers may only cut from the front: the upper payload has to end exactly
    // where the packet ends.
    require(upper->payload.data() + upper->payload.size() == header->bytes().data() + header->bytes().size());
    // A fragment header with offset 0 and no more fragments describes a whole packet, so that one
    // still goes on to the transport check.
    if (upper->fragment && (upper->fragment->offset != 0 || upper->fragment->moreFragments)) return;
    checkTransport(upper->protocol, upper->payload, wire::PseudoHeader::v6(repr.source, repr.destination));
}

}  // namespace

// Both checks get the same bytes and return early on what they don't accept, so a plain packet can
// serve as a corpus entry without a selector byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const wire::Bytes bytes(data, size);
    checkIPv4(bytes);
    checkIPv6(bytes);
    return 0;
}
