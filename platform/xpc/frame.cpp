/*
 * Converts between message bodies and a byte stream in which a four-byte length precedes each
 * body. The decoder collects arbitrary pieces through feed(), which checks the announced lengths,
 * and next() then hands out one complete body per call. consumed_ marks how far next() has got in
 * buffer_. Once failed_ is set, the decoder accepts and returns nothing more.
 */
#include "zavo/xpc/frame.hpp"

namespace zavo::xpc {

Bytes encodeFrame(std::span<const std::uint8_t> body) {
    // The size must fit in 32 bits; a body of 300 bytes gets the header 0, 0, 1, 44.
    const auto length = static_cast<std::uint32_t>(body.size());
    Bytes frame;
    frame.reserve(frameHeaderSize + body.size());
    frame.push_back(static_cast<std::uint8_t>(length >> 24));
    frame.push_back(static_cast<std::uint8_t>(length >> 16));
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.push_back(static_cast<std::uint8_t>(length));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

std::uint32_t frameLength(std::span<const std::uint8_t, frameHeaderSize> header) {
    // Each byte is widened first, since a shift by 24 on a promoted int could reach the sign bit.
    return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
           (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
}

bool FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
    if (failed_) {
        return false;
    }
    compact();
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    // Check every complete header now, so an oversized announcement fails at
    // once instead of after the sender has pushed its bytes at us.
    std::size_t at = consumed_;
    while (buffer_.size() - at >= frameHeaderSize) {
        const auto length = frameLength(std::span<const std::uint8_t, frameHeaderSize>(buffer_.data() + at, frameHeaderSize));
        if (length > maxBody_) {
            failed_ = true;
            // Complete frames not yet taken by next() are discarded too.
            buffer_.clear();
            consumed_ = 0;
            return false;
        }
        // Subtracting keeps a large length from overflowing the sum. The loop condition ensures
        // the left side does not go below zero.
        if (buffer_.size() - at - frameHeaderSize < length) {
            break;
        }
        at += frameHeaderSize + length;
    }
    return true;
}

std::optional<Bytes> FrameDecoder::next() {
    if (failed_ || buffered() < frameHeaderSize) {
        return std::nullopt;
    }
    const auto length = frameLength(std::span<const std::uint8_t, frameHeaderSize>(buffer_.data() + consumed_, frameHeaderSize));
    // A length of zero passes and gives an empty body, which is distinct from nullopt.
    if (buffered() - frameHeaderSize < length) {
        return std::nullopt;
    }
    const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_ + frameHeaderSize);
    Bytes body(begin, begin + static_cast<std::ptrdiff_t>(length));
    // Only the mark moves; the next feed() erases the used bytes in one go instead of once per
    // frame.
    consumed_ += frameHeaderSize + length;
    return body;
}

void FrameDecoder::compact() {
    if (consumed_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
}

}  // namespace zavo::xpc
