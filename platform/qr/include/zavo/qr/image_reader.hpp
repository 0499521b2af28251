// Pictures that may hold a QR code: the header is read first (format and
// pixel size, without decoding pixels), so callers can refuse oversized
// pictures before any decoding work; then the pixels are decoded to 8-bit
// luminance and searched for QR codes.
//
// Formats: PNG (libpng), JPEG (libjpeg), TIFF (libtiff) and HEIC (libheif,
// only when the installed libheif has an HEVC decoder). Input is untrusted:
// every failure is a result, never a crash.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zavo::qr {

enum class ImageFormat { unknown, png, jpeg, tiff, heic };

// By the leading bytes, whatever the file name says.
ImageFormat sniffFormat(std::span<const std::uint8_t> bytes);

struct ImageHeader {
    ImageFormat format = ImageFormat::unknown;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

enum class HeaderError {
    unreadable,           // not a picture we can open, or no size in its header
    unsupportedFormat,    // HEIC without a decoder on this machine
};

struct HeaderResult {
    std::optional<ImageHeader> header;
    std::optional<HeaderError> error;
};

// The first image's format and pixel size, read from its header only.
HeaderResult readHeader(std::span<const std::uint8_t> bytes);

struct LuminanceImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * height, row by row
};

// Decodes the first image to luminance. Nothing when the pixels cannot be
// decoded. Call only after the header's size was accepted.
std::optional<LuminanceImage> decodeLuminance(std::span<const std::uint8_t> bytes);

// The text of every QR code found, in detection order (duplicates kept).
// Codes without a text payload are skipped.
std::vector<std::string> detectQRCodes(const LuminanceImage& image);

// Whether this build can decode HEIC pictures.
bool canDecodeHEIC();

}  // namespace zavo::qr
