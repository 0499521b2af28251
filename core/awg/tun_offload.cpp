/*
 * Converts between TUN frames with a virtio header and plain IP packets. On reading, take parses a
 * frame and sets up a segmenter over it, then next hands out its packets until hasNext is false,
 * so the frame's memory must stay valid until then. On writing, frames joins runs of TCP packets
 * in one reused buffer and passes the others on unchanged.
 */
#include "zavo/awg/tun_offload.hpp"

#include <array>

namespace zavo::awg {


bool OffloadReader::take(ByteView frame) {
    segmenter_.reset();
    next_ = 0;
    const auto header = wire::VirtioNetRepr::parse(frame);
    if (header) segmenter_ = wire::Segmenter::start(*header, frame.subspan(kVirtioHeaderSize));
    if (!segmenter_) {
        ++dropped_;
        return false;
    }
    if (segmenter_->count() > 1) ++largeSegments_;
    return true;
}

std::size_t OffloadReader::next(MutableByteView out) {
    lastWasWhole_ = false;
    if (!hasNext()) return 0;
    if (keepTCPWhole_ && next_ == 0 && segmenter_->count() > 1 && segmenter_->isTCP()) {
        if (const std::size_t n = segmenter_->emitUncut(out)) {
            next_ = segmenter_->count();
            lastWasWhole_ = true;
            return n;
        }
        // Too small a buffer for the whole: cut as usual.
    }
    const std::size_t n = segmenter_->emit(next_++, out);
    // The index has already moved on, so a packet that does not fit is lost, not retried.
    if (n == 0) ++dropped_;
    return n;
}

std::size_t OffloadWriter::frames(std::span<const ByteView> packets, const Write& write) {
    // A plain packet: no offload, checksum already complete.
    static constexpr std::array<uint8_t, kVirtioHeaderSize> kPlain{};
    std::size_t done = 0;
    while (done < packets.size()) {
        const auto joined = wire::coalesceTCP(packets.subspan(done), buffer_);
        if (joined.packets >= 2) {
            std::array<uint8_t, kVirtioHeaderSize> header{};
            joined.header.emit(header);
            if (!write(header, ByteView(buffer_.data(), joined.size), joined.packets)) break;
            joined_ += joined.packets;
            done += joined.packets;
        } else {
            if (!write(kPlain, packets[done], 1)) break;
            ++done;
        }
    }
    // Counts only packets whose write succeeded, so the caller knows where the batch stopped.
    return done;
}

}  // namespace zavo::awg
