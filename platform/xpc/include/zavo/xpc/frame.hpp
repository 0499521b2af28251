// Length-prefixed frames: a 4-byte big-endian body length, then the body.
// The body is opaque here; the layers above give it meaning. The decoder is
// sans-I/O so the socket code and the fuzz target drive the same logic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zavo::xpc {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t frameHeaderSize = 4;

// Header plus body. The caller checks the body against its own cap first.
Bytes encodeFrame(std::span<const std::uint8_t> body);

// The body length announced by a 4-byte header.
std::uint32_t frameLength(std::span<const std::uint8_t, frameHeaderSize> header);

// Splits a byte stream into frames. Once a header announces more than
// `maxBody` bytes the decoder fails for good: a stream that lied about one
// length cannot be resynchronised.
class FrameDecoder {
public:
    explicit FrameDecoder(std::size_t maxBody) : maxBody_(maxBody) {}

    // Appends bytes from the stream; false once the stream is malformed.
    bool feed(std::span<const std::uint8_t> bytes);
    // The next complete body, if one is buffered.
    std::optional<Bytes> next();

    bool failed() const { return failed_; }
    std::size_t buffered() const { return buffer_.size() - consumed_; }

private:
    void compact();

    std::size_t maxBody_;
    Bytes buffer_;
    std::size_t consumed_ = 0;
    bool failed_ = false;
};

}  // namespace zavo::xpc
