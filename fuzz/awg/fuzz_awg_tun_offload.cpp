// The TUN offload path on arbitrary input. Input: [mode][bytes...].
//   mode even: bytes = virtio header + packet, as read from the TUN; every
//     packet cut from it goes on to the joining side, and whatever that joins
//     must cut back into as many packets. With bit 2 set, large TCP segments
//     are kept whole, and one kept whole must carry valid checksums.
//   mode odd: bytes = records [len hi][len lo][packet], the packets a write
//     joins where it can; the same check on each joined frame.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zavo/awg/tun_offload.hpp"
#include "zavo/wire/checksum.hpp"

using namespace zavo::awg;
namespace wire = zavo::wire;

namespace {

void join(const std::vector<std::vector<uint8_t>>& packets) {
    std::vector<ByteView> views(packets.begin(), packets.end());
    OffloadWriter writer;
    std::size_t total = 0;
    writer.frames(views, [&](std::span<const uint8_t, kVirtioHeaderSize> header, ByteView bytes, std::size_t count) {
        total += count;
        if (count < 2) return true;
        const auto repr = wire::VirtioNetRepr::parse(header);
        const auto cut = repr ? wire::Segmenter::start(*repr, bytes) : std::nullopt;
        if (!cut || cut->count() != count) __builtin_trap();
        std::vector<uint8_t> out(cut->maxPacketSize());
        for (std::size_t i = 0; i < cut->count(); ++i) {
            if (cut->emit(i, out) == 0) __builtin_trap();
        }
        return true;
    });
    if (total != views.size()) __builtin_trap();
}

// A TCP packet as the reader hands it on: IP header checksum (IPv4) and TCP
// checksum over the pseudo-header must verify.
void checkTCP(const std::vector<uint8_t>& p) {
    using wire::Checksum;
    if (p.empty()) __builtin_trap();
    const bool v6 = (p[0] >> 4) == 6;
    const std::size_t ipHeader = v6 ? 40 : static_cast<std::size_t>(p[0] & 0x0F) * 4;
    if (p.size() < ipHeader + 20) __builtin_trap();
    if (!v6) {
        Checksum header;
        header.add(ByteView(p.data(), ipHeader));
        if (!wire::checksumValid(header)) __builtin_trap();
    }
    Checksum sum;
    sum.add(v6 ? ByteView(p.data() + 8, 32) : ByteView(p.data() + 12, 8));
    sum.add16(6);
    sum.add32(static_cast<uint32_t>(p.size() - ipHeader));
    sum.add(ByteView(p.data() + ipHeader, p.size() - ipHeader));
    if (!wire::checksumValid(sum)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const ByteView input(data + 1, size - 1);
    std::vector<std::vector<uint8_t>> packets;
    if ((data[0] & 1) == 0) {
        OffloadReader reader;
        const bool keepWhole = (data[0] & 4) != 0;
        reader.keepTCPWhole(keepWhole);
        if (!reader.take(input)) return 0;
        // Small buffers now and then, to reach the "does not fit" path.
        std::vector<uint8_t> buffer((data[0] & 2) ? 600 : 65536 + 64);
        while (reader.hasNext() && packets.size() < 2048) {
            const std::size_t n = reader.next(buffer);
            if (n > buffer.size()) __builtin_trap();
            if (n > 0) packets.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        }
        if (keepWhole && reader.largeSegments() == 1) {
            // Every TCP packet from a large segment, whole or cut, is complete.
            for (const auto& p : packets) {
                const bool v6 = !p.empty() && (p[0] >> 4) == 6;
                if (p.size() > 40 && p[v6 ? 6 : 9] == 6) checkTCP(p);
            }
        }
    } else {
        for (std::size_t at = 0; at + 2 <= input.size() && packets.size() < 256;) {
            const std::size_t n = std::min<std::size_t>((input[at] << 8) | input[at + 1], input.size() - at - 2);
            packets.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                 input.begin() + static_cast<std::ptrdiff_t>(at + 2 + n));
            at += 2 + n;
        }
    }
    join(packets);
    return 0;
}
