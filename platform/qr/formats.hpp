// One reader per picture format: its header and its pixels.
#pragma once

#include "zavo/qr/image_reader.hpp"

namespace zavo::qr::detail {

using Bytes = std::span<const std::uint8_t>;

std::optional<ImageHeader> pngHeader(Bytes bytes);
std::optional<LuminanceImage> pngLuminance(Bytes bytes);
std::optional<ImageHeader> jpegHeader(Bytes bytes);
std::optional<LuminanceImage> jpegLuminance(Bytes bytes);
std::optional<ImageHeader> tiffHeader(Bytes bytes);
std::optional<LuminanceImage> tiffLuminance(Bytes bytes);
std::optional<ImageHeader> heicHeader(Bytes bytes);
std::optional<LuminanceImage> heicLuminance(Bytes bytes);

// ITU-R BT.601 luma of an 8-bit RGB pixel.
inline std::uint8_t luma(unsigned r, unsigned g, unsigned b) {
    return static_cast<std::uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

}  // namespace zavo::qr::detail
